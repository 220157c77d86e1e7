/*
 * Locks the output folder for one watch, through a lock file in it that is given the process id.
 * At most one of held, refused and unlocked is set here: the lock taken, another holder found, or
 * no lock possible. Without an output folder none is set.
 */
#include "utils/Tovimar/watch_lock.h"

#include <cctype>

#include "utils/common/os/folders.h"
#include "utils/common/os/locks.h"
#include "utils/common/os/system_error.h"

namespace xrit {

namespace {

// The process id in what a holder wrote: its digits.
std::string processIdIn(const std::string& written) {
  // Only the first line counts: "4711\n" gives "4711", and a line without digits gives an empty
  // string.
  std::string digits;
  for (char c : written) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    if (c == '\n') break;
  }
  return digits;
}

}  // namespace

WatchLocks lockOutputFolder(const BatchRequest& request) {
  WatchLocks locks;
  if (request.outputFolder.empty()) return locks;
  const std::string folder = withoutTrailingSeparators(request.outputFolder);
  SystemError error;
  if (!makeFolders(folder, &error)) {
    locks.unlocked = cannotMakeFolderReason(folder, error);
    return locks;
  }
  LockTry attempt = lockFile(joinPath(folder, kWatchLockName), std::to_string(processId()) + "\n");
  switch (attempt.outcome) {
    case LockTry::Outcome::taken:
      locks.held = std::move(attempt.file);
      break;
    case LockTry::Outcome::held:
      locks.refused = WatchLocks::Refusal{folder, processIdIn(attempt.holder)};
      break;
    case LockTry::Outcome::failed:
      locks.unlocked = pathAndReason(joinPath(folder, kWatchLockName), attempt.error);
      break;
  }
  return locks;
}

}  // namespace xrit
