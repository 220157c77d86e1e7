#include "utils/Tovimar/watch_lock.h"

#include <cctype>
#include <set>

#include "utils/common/os/folders.h"
#include "utils/common/os/locks.h"
#include "utils/common/os/system_error.h"

namespace xrit {

namespace {

// The folders the outputs of the watch go into.
std::vector<std::string> outputFoldersOf(const BatchRequest& request) {
  if (!request.outputFolder.empty()) return {withoutTrailingSeparators(request.outputFolder)};
  std::vector<std::string> folders;
  for (const std::string& path : request.paths) {
    if (leadsToFolder(path)) folders.push_back(withoutTrailingSeparators(path));
  }
  return folders;
}

// The process id in what a holder wrote: its digits.
std::string processIdIn(const std::string& written) {
  std::string digits;
  for (char c : written) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    if (c == '\n') break;
  }
  return digits;
}

}  // namespace

WatchLocks lockOutputFolders(const BatchRequest& request) {
  WatchLocks locks;
  SystemError error;
  if (!request.outputFolder.empty() && !makeFolders(request.outputFolder, &error)) {
    locks.unlocked.push_back(cannotMakeFolderReason(request.outputFolder, error));
    return locks;
  }
  const std::string content = std::to_string(processId()) + "\n";
  // A folder named twice is locked once: a second lock of this process
  // would find the first one held.
  std::set<FileIdentity> locked;
  for (const std::string& folder : outputFoldersOf(request)) {
    std::optional<FileIdentity> identity = folderIdentity(folder);
    if (identity && !locked.insert(*identity).second) continue;
    LockTry attempt = lockFile(joinPath(folder, kWatchLockName), content);
    switch (attempt.outcome) {
      case LockTry::Outcome::taken:
        locks.held.push_back(std::move(attempt.file));
        break;
      case LockTry::Outcome::held:
        locks.refused = WatchLocks::Refusal{folder, processIdIn(attempt.holder)};
        return locks;
      case LockTry::Outcome::failed:
        locks.unlocked.push_back(pathAndReason(joinPath(folder, kWatchLockName), attempt.error));
        break;
    }
  }
  return locks;
}

}  // namespace xrit
