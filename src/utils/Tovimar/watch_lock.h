// One watch per output folder: a watch holds a lock in each folder it
// writes its outputs into (the -o folder, or each folder named when the
// outputs go beside their inputs), a hidden file that holds its process id.
// A second watch into the same folder finds the lock held and is refused;
// a batch run takes no lock and runs beside a watch. The system lets the
// lock go when its watch ends, however it ends, so that a watch killed
// leaves nothing that blocks the next one. The walk passes the lock file
// over: it is neither an input nor an earlier output.
#ifndef XRIT_TOVIMAR_WATCH_LOCK_H
#define XRIT_TOVIMAR_WATCH_LOCK_H

#include <optional>
#include <string>
#include <vector>

#include "utils/Tovimar/batch/batch.h"
#include "utils/common/os/files.h"

namespace xrit {

// The lock file's name, kWatchLockName, is in batch.h, for the walk.

struct WatchLocks {
  std::vector<FileHandle> held;  // for as long as the watch runs
  // Another watch writes into `folder`: `holder` is its process id, as it
  // wrote it ("" when it wrote none).
  struct Refusal {
    std::string folder;
    std::string holder;
  };
  std::optional<Refusal> refused;
  // The folders in which no lock could be made, with the system's reason
  // ("FOLDER: REASON"): the watch goes on there without one.
  std::vector<std::string> unlocked;
};

// Takes the lock in each output folder of the watch of `request`, making
// the -o folder where it is missing. Stops at the first folder that another
// watch holds.
WatchLocks lockOutputFolders(const BatchRequest& request);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_LOCK_H
