// The batch's first step, the walk: the inputs of a run, from the paths it
// names and the folders it walks, handed on as they are found. For the
// batch's own files and its unit tests; the rest include batch.h.
#ifndef XRIT_TOVIMAR_BATCH_WALK_H
#define XRIT_TOVIMAR_BATCH_WALK_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "utils/Tovimar/batch/batch.h"

namespace xrit {

class WorkerPool;

// An output of an earlier run, or the temporary file of one in progress
// (".<name>.XXXXXX").
bool isEarlierOutput(const std::string& name);

// A name that a file has only while it is written, to be renamed once it is
// whole: hidden (a leading '.'), ending as receivers, copiers and browsers
// end such names (kUnfinishedEndings, in any case), or matching one of the
// name patterns of `skip` (name_pattern.h).
bool isUnfinishedName(const std::string& name, const std::vector<std::string>& skip);

// The endings of unfinished names; no XRIT file, key table or picture ends so.
inline constexpr const char* kUnfinishedEndings[] = {".part",       ".partial",  ".tmp",
                                                     ".crdownload", ".filepart", "~"};

// What a walk makes of a file in a folder by its name alone, before it
// reads a byte of it: the one rule for the walk and the watch's events.
enum class WalkedName {
  candidate,      // taken on to its first bytes
  ownTemporary,   // a temporary file of this program's outputs
  earlierOutput,  // a ".dec" file, or of a temporary file's shape (isEarlierOutput)
  unfinished,     // still being written under another name
  watchLock,      // the lock a watch holds on its output folder: not counted
};
WalkedName walkedNameOf(const std::string& name, const std::vector<std::string>& skip);

// How many walked files may be kept open from the walk to their
// decryption at a time: a share of the open-file limit.
size_t keptOpenBudget();

// The inputs of a walk on a thread of its own, handed to the run as they are
// found, so that the first files are decrypted while the walk goes on.
class InputStream {
 public:
  // `passedOver`: paths taken already, left out of what is handed on (the
  // caller's, outliving the stream).
  explicit InputStream(const std::set<std::string>* passedOver = nullptr)
      : passedOver_(passedOver) {}

  // Hands on what `found` holds (and empties it), once the run has taken
  // all but a few groups of what was handed on before, so that memory holds
  // no more of a huge walk than that; false once the run wants no more.
  bool put(std::deque<BatchInput>& found) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return cancelled_ || inputs_.size() < kAhead; });
    for (BatchInput& input : found) {
      if (passedOver_ == nullptr || passedOver_->count(input.path) == 0) {
        inputs_.push_back(std::move(input));
      }
    }
    found.clear();
    arrived_.notify_all();
    return !cancelled_;
  }

  // The walk has ended, or failed with `failure`.
  void finish(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    done_ = true;
    failure_ = failure;
    arrived_.notify_all();
  }

  // Moves into `to` what the walk found since; waits while there is nothing
  // and the walk goes on, or, with `all`, until the walk is over. False once
  // it is over and nothing was left. Throws what failed the walk.
  bool take(std::deque<BatchInput>& to, bool all) {
    std::unique_lock lock(mutex_);
    bool any = false;
    do {
      arrived_.wait(lock, [&] { return done_ || !inputs_.empty(); });
      if (failure_) std::rethrow_exception(failure_);
      any = any || !inputs_.empty();
      for (BatchInput& input : inputs_) to.push_back(std::move(input));
      inputs_.clear();
      taken_.notify_all();
    } while (all && !done_);
    return any;
  }

  // The run stops early: the walk ends at its next block.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    taken_.notify_all();
  }

 private:
  // Inputs found and not yet taken, at most (and a block beyond).
  static constexpr size_t kAhead = 4096;

  const std::set<std::string>* passedOver_;
  std::mutex mutex_;
  std::condition_variable arrived_, taken_;
  std::deque<BatchInput> inputs_;
  bool done_ = false, cancelled_ = false;
  std::exception_ptr failure_;
};

// The walk, its inputs handed to `stream` as they are found when there is one.
void walkInto(const BatchRequest& request, WorkerPool& pool, WalkResult& found,
              InputStream* stream);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_WALK_H
