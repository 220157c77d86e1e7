// The files a watch's events name, and when each is taken: a file complete
// (closed after writing, renamed in) at once; one that changed (Windows,
// where no close is told) once it has been quiet for a while; a name made
// for a file (Linux), which its close event takes at once when it is being
// written and which is otherwise a file that arrived whole (a hard link, a
// file linked in from an unnamed one), once a while has passed without its
// close; one a pass left waiting once its settle time is up, unless an event
// brings it first. Each file is taken once per burst, however many events
// named it.
#ifndef XRIT_TOVIMAR_WATCH_ARRIVALS_H
#define XRIT_TOVIMAR_WATCH_ARRIVALS_H

#include <chrono>
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xrit {

// A file of a watched folder: the folder as it is watched, and the name in it.
struct FolderFile {
  std::string folder;
  std::string name;

  // The folder and name of `path`: its last part in the folder before it
  // ("." for none).
  static FolderFile of(const std::string& path);
  std::string path() const;

  auto operator<=>(const FolderFile&) const = default;
};

class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;

  // `quiet`: how long a file that changed must stay unchanged; `settle`: how
  // long a file left waiting waits for an event before it is taken again;
  // `unclosed`: how long a file whose name was made waits for its close.
  Arrivals(std::chrono::milliseconds quiet, std::chrono::milliseconds settle,
           std::chrono::milliseconds unclosed = std::chrono::milliseconds(1000))
      : quiet_(quiet), settle_(settle), unclosed_(unclosed) {}

  // A file complete: taken in this burst.
  void complete(const FolderFile& file);
  // A file that changed: taken once it has been quiet, from `now`.
  void changed(const FolderFile& file, Clock::time_point now);
  // A name made for a file at `now`: taken at its close event, or else once
  // the time a close would have come in is up.
  void created(const FolderFile& file, Clock::time_point now);
  // A file a pass left waiting: taken once its settle time is up, unless an
  // event brings it first.
  void waiting(const FolderFile& file, Clock::time_point now);

  // The files to take at `now`: those complete since the last call, in the
  // order their events came, then those whose time has come. Each once.
  std::vector<FolderFile> take(Clock::time_point now);

  // How long from `now` until the next file is due (none while none is): 0
  // while a file complete waits to be taken.
  std::optional<std::chrono::milliseconds> timeout(Clock::time_point now) const;

 private:
  std::chrono::milliseconds quiet_, settle_, unclosed_;
  std::vector<FolderFile> complete_;
  std::map<FolderFile, Clock::time_point> due_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_ARRIVALS_H
