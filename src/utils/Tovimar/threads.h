// Threads started where the system can give them: a run does with fewer
// threads, or on the calling one, when it cannot.
#ifndef XRIT_TOVIMAR_THREADS_H
#define XRIT_TOVIMAR_THREADS_H

#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/common/os/signals.h"

namespace xrit {

// `work` started on a thread of its own, with the signals that remove a
// temporary file held back in it (they are the main thread's to take); a
// thread that is not joinable where the system refuses one or has no memory
// for it, for the caller to do the work itself or with fewer threads. No
// exception leaves here, so that threads started before are never dropped
// unjoined.
template <typename Work>
std::thread threadIfPossible(Work&& work) {
  try {
    SignalsHeld held;
    return std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

}  // namespace xrit

#endif  // XRIT_TOVIMAR_THREADS_H
