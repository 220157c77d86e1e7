// One watch per output folder: a watch with -o holds a lock in that folder,
// a hidden file that holds its process id. A second watch into the same
// folder finds the lock held and is refused; a batch run takes no lock and
// runs beside a watch. The system lets the lock go when its watch ends,
// however it ends, so that a watch killed leaves nothing that blocks the
// next one. The walk passes the lock file over: it is neither an input nor
// an earlier output. A watch whose outputs go beside their inputs takes no
// lock: a file held open in a receive folder would keep that folder, once
// removed, from being seen gone (and on Windows from being removed at all).
#ifndef XRIT_TOVIMAR_WATCH_LOCK_H
#define XRIT_TOVIMAR_WATCH_LOCK_H

#include <optional>
#include <string>

#include "utils/Tovimar/batch/batch.h"
#include "utils/common/os/files.h"

namespace xrit {

// The lock file's name, kWatchLockName, is in batch.h, for the walk.

struct WatchLocks {
  FileHandle held;  // for as long as the watch runs
  // Another watch writes into `folder`: `holder` is its process id, as it
  // wrote it ("" when it wrote none).
  struct Refusal {
    std::string folder;
    std::string holder;
  };
  std::optional<Refusal> refused;
  // Why no lock could be made ("PATH: REASON"), where none could: the watch
  // goes on without one.
  std::string unlocked;
};

// Takes the lock in the -o folder of the watch of `request`, making the
// folder where it is missing; nothing without -o.
WatchLocks lockOutputFolder(const BatchRequest& request);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_LOCK_H
