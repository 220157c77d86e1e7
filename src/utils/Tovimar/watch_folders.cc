#include "utils/Tovimar/watch_folders.h"

#include <algorithm>

#include "utils/common/os/folders.h"

namespace xrit {

std::optional<WatchedFolders::Failure> WatchedFolders::start() {
  std::optional<FileIdentity> output;
  if (!request_.outputFolder.empty()) output = folderIdentity(request_.outputFolder);
  for (const std::string& path : request_.paths) {
    Root root{path, FolderFile::of(path), output && folderIdentity(path) == output};
    if (!isFolder(path) && !leadsToFolder(path)) return Failure{path, "no folder there"};
    roots_.push_back(root);
    WatchStatus added = addTree(path, roots_.size() - 1, "");
    if (!added.ok) return Failure{path, added.reason};
  }
  return std::nullopt;
}

std::optional<std::string> WatchedFolders::outputFolderOf(const std::string& folder) const {
  auto watched = folders_.find(folder);
  if (watched == folders_.end()) return std::nullopt;
  if (request_.outputFolder.empty() || roots_[watched->second.root].beside) return "";
  return joinPath(request_.outputFolder, watched->second.relative);
}

std::vector<std::string> WatchedFolders::roots() const {
  std::vector<std::string> there;
  for (const Root& root : roots_) {
    if (!root.gone) there.push_back(root.path);
  }
  return there;
}

bool WatchedFolders::isOutputFolder(const std::string& folder) const {
  if (request_.outputFolder.empty()) return false;
  std::optional<FileIdentity> output = folderIdentity(request_.outputFolder);
  return output && folderIdentity(folder) == output;
}

// Watches `folder` and, with recursive, the folders below it, as the walk
// would go into them: no links, not the output folder. False when `folder`
// itself cannot be watched.
WatchStatus WatchedFolders::addTree(const std::string& folder, size_t root,
                                    const std::string& relative) {
  WatchStatus added = watch_.add(folder);
  if (!added.ok) {
    if (!relative.empty()) notify_(WatchNotice::Kind::cannotWatch, folder, added.reason);
    return added;
  }
  folders_[folder] = {root, relative};
  if (!request_.recursive) return added;
  std::optional<std::vector<FolderEntry>> entries = listFolder(folder);
  if (!entries) return added;  // its walk reports why
  for (const FolderEntry& entry : *entries) {
    if (entry.type != FolderEntry::Type::folder) continue;
    std::string path = joinPath(folder, entry.name);
    if (!roots_[root].beside && isOutputFolder(path)) continue;
    // Known ones too: after lost events, new folders may be anywhere below.
    addTree(path, root, relative + entry.name + kPathSeparator);
  }
  return added;
}

// Stops watching `folder` unless it is watched for another reason.
void WatchedFolders::release(const std::string& folder) {
  if (folders_.count(folder) != 0 || parents_.count(folder) != 0) return;
  if (isTableFolder_(folder)) return;
  watch_.remove(folder);
}

// A subfolder (with recursive) is watched and walked; a folder named that
// comes back is watched again.
void WatchedFolders::appeared(const FolderFile& folder, WatchBurst& burst) {
  if (parents_.count(folder.folder) != 0) {
    for (size_t i = 0; i < roots_.size(); ++i) {
      if (roots_[i].gone && roots_[i].place == folder) rootBack(i, burst);
    }
  }
  auto found = folders_.find(folder.folder);
  if (found == folders_.end() || !request_.recursive) return;
  std::string path = folder.path();
  Watched parent = found->second;
  if (folders_.count(path) != 0 || (!roots_[parent.root].beside && isOutputFolder(path))) return;
  if (addTree(path, parent.root, parent.relative + folder.name + kPathSeparator).ok)
    burst.walks.push_back(path);
}

// A watched folder gone: it and the folders below it are watched no more;
// a folder named is watched for in its parent.
void WatchedFolders::gone(const std::string& folder, WatchBurst& burst) {
  auto found = folders_.find(folder);
  if (found == folders_.end()) return;
  size_t root = found->second.root;
  bool isRoot = found->second.relative.empty();
  std::string below = joinPath(folder, "");
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != folder && !it->first.starts_with(below)) {
      ++it;
      continue;
    }
    std::string left = it->first;
    it = folders_.erase(it);
    release(left);
  }
  if (!isRoot) return;
  roots_[root].gone = true;
  const std::string& parent = roots_[root].place.folder;
  WatchStatus added = watch_.add(parent);
  if (!added.ok) {
    notify_(WatchNotice::Kind::cannotWatch, parent, added.reason);
    return;
  }
  parents_.insert(parent);
  notify_(WatchNotice::Kind::folderGone, roots_[root].path, "");
  // Made again before its parent was watched: no event will tell.
  if (isFolder(roots_[root].path)) rootBack(root, burst);
}

void WatchedFolders::rootBack(size_t root, WatchBurst& burst) {
  if (!addTree(roots_[root].path, root, "").ok) return;
  roots_[root].gone = false;
  burst.walks.push_back(roots_[root].path);
  notify_(WatchNotice::Kind::folderBack, roots_[root].path, "");
  const std::string& parent = roots_[root].place.folder;
  bool stillWanted = std::any_of(roots_.begin(), roots_.end(), [&](const Root& other) {
    return other.gone && other.place.folder == parent;
  });
  if (stillWanted) return;
  parents_.erase(parent);
  release(parent);
}

// Events were lost: of `folder`, or of every folder when it is "".
void WatchedFolders::lost(const std::string& folder, WatchBurst& burst) {
  notify_(WatchNotice::Kind::eventsLost, folder, "");
  if (folder.empty() || isTableFolder_(folder)) burst.keys = true;
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (folder.empty() && !roots_[i].gone && addTree(roots_[i].path, i, "").ok) {
      burst.walks.push_back(roots_[i].path);
    }
  }
  auto found = folders_.find(folder);
  if (found == folders_.end()) return;
  Watched watched = found->second;
  if (addTree(folder, watched.root, watched.relative).ok) burst.walks.push_back(folder);
}

}  // namespace xrit
