/*
 * Lists a folder by path, chaining the two system-specific steps: open, then list.
 */
#include "utils/common/os/folders.h"

namespace xrit {

std::optional<std::vector<FolderEntry>> listFolder(const std::string& path, SystemError* error) {
  // With false, a symbolic link in the last place is not refused.
  std::optional<OpenedFolder> folder = openFolderToList(path, false, error);
  if (!folder) return std::nullopt;
  return listOpenedFolder(std::move(*folder), error);
}

}  // namespace xrit
