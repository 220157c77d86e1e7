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
    rootWatched(roots_.size() - 1);
  }
  return std::nullopt;
}

// A root now watched: the folder it leads to, and whether that is through
// a link, whose switch its parent's watch tells.
void WatchedFolders::rootWatched(size_t root) {
  Root& watched = roots_[root];
  watched.identity = folderIdentity(watched.path);
  watched.link = !isFolder(watched.path);
  if (watched.link) watchParent(root);
}

// Watches the parent of a root for the root's name; false (with a notice)
// when it cannot be watched.
bool WatchedFolders::watchParent(size_t root) {
  const std::string& parent = roots_[root].place.folder;
  WatchStatus added = watch_.add(parent);
  if (!added.ok) {
    notify_(WatchNotice::Kind::cannotWatch, parent, added.reason);
    return false;
  }
  parents_.insert(parent);
  return true;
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
  if (!added.ok && added.limit && !relative.empty()) {
    // Walked until it can be watched: its files are found all the same.
    if (unwatched_.insert(folder).second) {
      notify_(WatchNotice::Kind::watchLimit, folder, added.reason);
    }
    folders_[folder] = {root, relative};
    return added;
  }
  if (!added.ok) {
    if (unwatched_.erase(folder) != 0) {
      folders_.erase(folder);  // removed while it waited: nothing to wait for
    } else if (!relative.empty()) {
      notify_(WatchNotice::Kind::cannotWatch, folder, added.reason);
    }
    return added;
  }
  if (unwatched_.erase(folder) != 0) notify_(WatchNotice::Kind::watchedNow, folder, "");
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
  entry(folder, burst);
  auto found = folders_.find(folder.folder);
  if (found == folders_.end() || !request_.recursive) return;
  std::string path = folder.path();
  Watched parent = found->second;
  if (folders_.count(path) != 0 || (!roots_[parent.root].beside && isOutputFolder(path))) return;
  WatchStatus added = addTree(path, parent.root, parent.relative + folder.name + kPathSeparator);
  if (added.ok || added.limit) burst.walks.push_back(path);
}

// A name made in a root's parent: a root gone is back (a folder, or a link
// to one, made at its name); a root whose name now leads to another folder
// (a link switched, a folder replaced by a link) is watched there.
void WatchedFolders::entry(const FolderFile& file, WatchBurst& burst) {
  if (parents_.count(file.folder) == 0) return;
  for (size_t i = 0; i < roots_.size(); ++i) {
    if (roots_[i].place != file) continue;
    if (roots_[i].gone) {
      if (leadsToFolder(roots_[i].path)) rootBack(i, burst);
    } else if (folderIdentity(roots_[i].path) != roots_[i].identity) {
      switched(i, burst);
    }
  }
}

// The folders at and below `folder` are watched no more.
void WatchedFolders::dropTree(const std::string& folder) {
  std::string below = joinPath(folder, "");
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->first != folder && !it->first.starts_with(below)) {
      ++it;
      continue;
    }
    std::string left = it->first;
    it = folders_.erase(it);
    unwatched_.erase(left);
    release(left);
  }
}

// A root that leads to another folder than the one watched: the old one is
// let go, the new one watched and walked; one that leads nowhere is gone.
void WatchedFolders::switched(size_t root, WatchBurst& burst) {
  const std::string path = roots_[root].path;
  dropTree(path);
  if (!addTree(path, root, "").ok) {
    roots_[root].gone = true;
    parents_.insert(roots_[root].place.folder);
    notify_(WatchNotice::Kind::folderGone, path, "");
    return;
  }
  rootWatched(root);
  burst.walks.push_back(path);
  notify_(WatchNotice::Kind::folderSwitched, path, "");
}

// A watched folder gone: it and the folders below it are watched no more;
// a folder named is watched for in its parent.
void WatchedFolders::gone(const std::string& folder, WatchBurst& burst) {
  auto found = folders_.find(folder);
  if (found == folders_.end()) return;
  size_t root = found->second.root;
  bool isRoot = found->second.relative.empty();
  dropTree(folder);
  if (!isRoot) return;
  roots_[root].gone = true;
  if (!watchParent(root)) return;
  notify_(WatchNotice::Kind::folderGone, roots_[root].path, "");
  // Made again before its parent was watched: no event will tell.
  if (leadsToFolder(roots_[root].path)) rootBack(root, burst);
}

void WatchedFolders::rootBack(size_t root, WatchBurst& burst) {
  if (!addTree(roots_[root].path, root, "").ok) return;
  roots_[root].gone = false;
  rootWatched(root);
  burst.walks.push_back(roots_[root].path);
  notify_(WatchNotice::Kind::folderBack, roots_[root].path, "");
  const std::string& parent = roots_[root].place.folder;
  bool stillWanted = std::any_of(roots_.begin(), roots_.end(), [&](const Root& other) {
    return (other.gone || other.link) && other.place.folder == parent;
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

void WatchedFolders::retry(WatchBurst& burst) {
  std::set<std::string> waiting = unwatched_;
  for (const std::string& folder : waiting) {
    auto found = folders_.find(folder);
    if (found == folders_.end()) continue;  // let go with a folder above it
    Watched watched = found->second;
    addTree(folder, watched.root, watched.relative);
    burst.walks.push_back(folder);
  }
}

}  // namespace xrit
