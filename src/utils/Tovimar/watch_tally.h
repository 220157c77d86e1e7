// The counts of a watch's summary, each file once in its last state.
#ifndef XRIT_TOVIMAR_WATCH_TALLY_H
#define XRIT_TOVIMAR_WATCH_TALLY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/status.h"

namespace xrit {

// The files without an output the summary remembers, to count each once in
// its last state.
inline constexpr size_t kTallyFiles = 100000;

// The watch's summary: each file once, in its last state. Only a file left
// without an output (failed, waiting, not encrypted and not copied) comes
// again unchanged, at a retry, an event or a walk: those are remembered, by
// a digest of their path, so that a long watch keeps nothing of the files it
// decrypted. Past kTallyFiles of them, those that come later are counted at
// each result.
class FileTally {
 public:
  void add(const FileResult& result) {
    State now{result.waiting, result.notEncrypted, result.status == TovimarStatus::ok,
              result.code()};
    size_t key = std::hash<std::string>{}(result.input);
    auto known = last_.find(key);
    if (known != last_.end()) {
      count(known->second, -1);
    } else {
      ++total_.taken;
    }
    count(now, +1);
    bool output = now.ok && !now.waiting;
    if (output) {
      if (known != last_.end()) last_.erase(known);
    } else if (known != last_.end()) {
      known->second = now;
    } else if (last_.size() < kTallyFiles) {
      last_.emplace(key, now);
    }
  }

  // The first walk's skipped files: each is counted there once.
  void skipped(const BatchResult& firstPass) {
    total_.upToDate = firstPass.upToDate;
    total_.failedEarlier = firstPass.failedEarlier;
    total_.walked = firstPass.walked;
  }

  const BatchResult& total() const { return total_; }

 private:
  struct State {
    bool waiting = false, notEncrypted = false, ok = false;
    int code = 0;
  };

  void count(const State& state, int step) {
    auto move = [&](size_t& field) {
      field = static_cast<size_t>(static_cast<int64_t>(field) + step);
    };
    if (state.waiting) {
      move(total_.waiting);
    } else if (state.notEncrypted) {
      move(total_.notEncrypted);
      if (state.ok) move(total_.copied);
    } else if (state.ok) {
      move(total_.decrypted);
    } else {
      move(total_.failed);
      move(total_.failures[state.code]);
      if (total_.failures[state.code] == 0) total_.failures.erase(state.code);
    }
  }

  std::unordered_map<size_t, State> last_;
  BatchResult total_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_TALLY_H
