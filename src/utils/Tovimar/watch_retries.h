// The files a watch takes again on its own: those that failed for a cause
// outside them (a full disk or an output folder that cannot be written, a
// read error, a key that is not there yet), each after a back-off that
// doubles from two seconds to five minutes, until it succeeds or changes.
// A file that fails for a cause inside it (a damaged header) is not taken
// again until it changes, when its event brings it.
//
// At most kMaxRetries files are held. Past that, those that do not fit are
// not named: a walk of the watched folders, due on the same back-off, takes
// them again (as a batch with onlyNew walks them: every file without an
// output).
#ifndef XRIT_TOVIMAR_WATCH_RETRIES_H
#define XRIT_TOVIMAR_WATCH_RETRIES_H

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "utils/Tovimar/status.h"
#include "utils/Tovimar/watch_arrivals.h"

namespace xrit {

inline constexpr size_t kMaxRetries = 10000;
inline constexpr std::chrono::milliseconds kFirstRetry{2000};
inline constexpr std::chrono::milliseconds kLongestRetry{300000};

// Whether a file that failed with `status` may succeed unchanged.
bool failsFromOutside(TovimarStatus status);

class Retries {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Retries(size_t bound = kMaxRetries, std::chrono::milliseconds first = kFirstRetry,
                   std::chrono::milliseconds longest = kLongestRetry)
      : bound_(bound), first_(first), longest_(longest) {}

  // A file's result at `now`. Returns false when it failed as it had the
  // time before, with the same status: nothing new to tell.
  bool result(const FolderFile& file, TovimarStatus status, bool waiting, Clock::time_point now);

  // The files due at `now`, each once. They stay held until their result,
  // or until forgetTaken() after a pass that gave none.
  std::vector<FolderFile> take(Clock::time_point now);
  // The files that failed for want of a key, at once: a key table came.
  std::vector<FolderFile> takeWantingKeys();
  // Forgets the files taken that the pass left without a result (gone,
  // up to date, no longer an input).
  void forgetTaken();

  // Whether a walk of the watched folders is due at `now`, for the files
  // that did not fit.
  bool walkDue(Clock::time_point now) const { return walkDue_ && *walkDue_ <= now; }
  // The watched folders were walked: the files that did not fit were taken.
  void walked();

  // How long from `now` until the next file or walk is due; none while
  // none is.
  std::optional<std::chrono::milliseconds> timeout(Clock::time_point now) const;

  // Whether a file failed for want of a key and did not fit since the
  // last walk: a key table that comes then asks for a walk.
  bool droppedWantingKeys() const { return droppedWantingKeys_; }

  size_t size() const { return held_.size(); }

 private:
  struct Held {
    TovimarStatus status;
    unsigned failures = 0;  // in a row, which sets the back-off
    Clock::time_point due;
    bool taken = false;  // in a pass, its result awaited
  };
  std::chrono::milliseconds backOff(unsigned failures) const;

  size_t bound_;
  std::chrono::milliseconds first_, longest_;
  std::map<FolderFile, Held> held_;
  // The walk for the files that did not fit.
  std::optional<Clock::time_point> walkDue_;
  unsigned walks_ = 0;
  bool droppedWantingKeys_ = false;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_RETRIES_H
