#include "utils/Tovimar/watch.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/worker_pool.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folder_watch.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/signals.h"

namespace xrit {

namespace {

using Clock = std::chrono::steady_clock;

// Files taken into one pass at most: a flood of events is taken in parts,
// so that a pass's memory stays bounded. A burst of a few thousand files is
// one pass, its groups decrypted and flushed overlapping as in a batch.
constexpr size_t kBurstFiles = 4096;
// While events go on coming, no more than this apart, they join one burst:
// files moved in one after the other share a pass, at the cost of this
// much to a file that comes alone.
constexpr std::chrono::milliseconds kGatherGap{2};
// Windows: how long a file must have stayed unchanged to be complete, at
// most (the settle time, when it is shorter).
constexpr std::chrono::milliseconds kQuietTime{1000};

// The folder that holds `path`, as a path to watch.
std::string folderOf(const std::string& path) {
  std::string plain = withoutTrailingSeparators(path);
  std::string folder = withoutTrailingSeparators(plain.substr(0, fileNameOffset(plain)));
  return folder.empty() ? "." : folder;
}

// The last part of `path`.
std::string nameOf(const std::string& path) {
  std::string plain = withoutTrailingSeparators(path);
  return plain.substr(fileNameOffset(plain));
}

// The key ring the watch decrypts with, read again when a table changes.
class KeyTables {
 public:
  explicit KeyTables(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  // Reads every table; on failure the ring read before stays.
  KeyRingResult load() {
    KeyRingResult loaded = loadKeyRing(paths_);
    if (loaded.ring) ring_ = std::move(loaded.ring);
    return loaded;
  }

  const KeyRing& ring() const { return *ring_; }

  // The folders to watch: a folder of key tables itself, a table's folder.
  std::vector<std::string> folders() const {
    std::vector<std::string> folders;
    for (const std::string& path : paths_) {
      folders.push_back(isFolder(path) ? withoutTrailingSeparators(path) : folderOf(path));
    }
    return folders;
  }

  bool isTableFolder(const std::string& folder) const {
    std::vector<std::string> all = folders();
    return std::find(all.begin(), all.end(), folder) != all.end();
  }

  // Whether `name` in the watched `folder` is a table, or in a folder of them.
  bool isTable(const std::string& folder, const std::string& name) const {
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& path) {
      if (folder == withoutTrailingSeparators(path)) return true;
      return folder == folderOf(path) && name == nameOf(path);
    });
  }

 private:
  std::vector<std::string> paths_;
  std::optional<KeyRing> ring_;
};

void addUp(BatchResult& total, const BatchResult& part) {
  total.taken += part.taken;
  total.decrypted += part.decrypted;
  total.failed += part.failed;
  for (const auto& [status, count] : part.failures) total.failures[status] += count;
  total.waiting += part.waiting;
  total.notEncrypted += part.notEncrypted;
  total.copied += part.copied;
  total.upToDate += part.upToDate;
  total.walked += part.walked;
}

// A folder named to be watched.
struct Root {
  std::string path;
  bool beside = false;  // the output folder itself: outputs go beside the inputs
  bool gone = false;    // removed: watched for in its parent
};

// A folder watched for its files: its root, and its path below the root.
struct Watched {
  size_t root = 0;
  std::string relative;  // "" for the root, else "sub/"
};

// What the events gathered at once ask for.
struct Burst {
  std::vector<std::pair<std::string, std::string>> files;  // folder, name
  std::vector<std::string> walks;                          // folders to walk again
  bool keys = false;    // a key table replaced, or events of its folder lost
  std::string keyPath;  // the table replaced, where an event named it
};

class Watcher {
 public:
  Watcher(const WatchRequest& request, const std::function<void(const FileResult&)>& onResult,
          const std::function<void(const WatchNotice&)>& onNotice)
      : request_(request),
        onResult_(onResult),
        onNotice_(onNotice),
        tables_(request.batch.keyTablePaths),
        settle_(std::chrono::seconds(std::max<int64_t>(0, request.batch.settleSeconds))),
        quiet_(std::min<std::chrono::milliseconds>(kQuietTime, settle_)) {
    request_.batch.onlyNew = true;
    for (std::string& path : request_.batch.paths) path = withoutTrailingSeparators(path);
  }

  WatchResult run();

 private:
  bool start(WatchResult& result);
  WatchStatus addTree(const std::string& folder, size_t root, const std::string& relative);
  bool isOutputFolder(const std::string& folder) const;
  void release(const std::string& folder);
  void firstPass();
  std::optional<std::chrono::milliseconds> timeout() const;
  std::vector<WatchEvent> gather();
  void take(const WatchEvent& event, Burst& burst);
  void folderAppeared(const WatchEvent& event, Burst& burst);
  void folderGone(const std::string& folder, Burst& burst);
  void rootBack(size_t root, Burst& burst);
  void rescan(const std::string& folder, Burst& burst);
  void settled(Burst& burst);
  void took(const FileResult& result);
  void handle(Burst burst);
  void reloadKeys(Burst& burst);
  WalkResult walk(const std::string& folder) const;
  WalkResult named(const Burst& burst) const;
  void pass(WalkResult found, BatchResult& summary);
  std::string outputFolderOf(const Watched& watched) const;
  void notice(WatchNotice::Kind kind, const std::string& path, const std::string& reason = "") {
    if (onNotice_) onNotice_({kind, path, reason, {}});
  }

  WatchRequest request_;
  std::function<void(const FileResult&)> onResult_;
  std::function<void(const WatchNotice&)> onNotice_;
  KeyTables tables_;
  // Its worker threads live as long as the watch. It decrypts with the ring
  // that tables_ holds, which a reload replaces in place between passes.
  std::unique_ptr<BatchEngine> engine_;
  std::chrono::milliseconds settle_, quiet_;
  FolderWatch watch_;
  std::vector<Root> roots_;
  std::map<std::string, Watched> folders_;  // by the path it is watched under
  std::set<std::string> parents_;           // watched for a root's return
  // Files to take later, by folder and name: on Windows those that changed,
  // once quiet; everywhere those still waiting, once their settle time is up.
  std::map<std::pair<std::string, std::string>, Clock::time_point> due_;
  BatchResult total_;
};

// The key table read, the folders watched: false (with why) when the watch
// cannot begin.
bool Watcher::start(WatchResult& result) {
  KeyRingResult loaded = tables_.load();
  for (const LeftOutFile& file : loaded.leftOut) {
    notice(WatchNotice::Kind::keyTableLeftOut, file.path, file.reason);
  }
  if (!loaded.ring) {
    result = {WatchResult::End::keyTableUnread, loaded.failedPath, loaded.reason, {}};
    return false;
  }
  engine_ = std::make_unique<BatchEngine>(request_.batch, tables_.ring());
  stopOnSignals(&FolderWatch::wakeFromSignal, watch_.wakeHandle());
  std::optional<FileIdentity> output;
  if (!request_.batch.outputFolder.empty()) output = folderIdentity(request_.batch.outputFolder);
  for (const std::string& path : request_.batch.paths) {
    Root root{path, output && folderIdentity(path) == output};
    if (!isFolder(path) && !leadsToFolder(path)) {
      result = {WatchResult::End::cannotWatch, path, "no folder there", {}};
      return false;
    }
    roots_.push_back(root);
    WatchStatus added = addTree(path, roots_.size() - 1, "");
    if (!added.ok) {
      result = {WatchResult::End::cannotWatch, path, added.reason, {}};
      return false;
    }
  }
  for (const std::string& folder : tables_.folders()) {
    WatchStatus keys = watch_.add(folder);
    if (!keys.ok) notice(WatchNotice::Kind::cannotWatch, folder, keys.reason);
  }
  return true;
}

bool Watcher::isOutputFolder(const std::string& folder) const {
  if (request_.batch.outputFolder.empty()) return false;
  std::optional<FileIdentity> output = folderIdentity(request_.batch.outputFolder);
  return output && folderIdentity(folder) == output;
}

// Watches `folder` and, with recursive, the folders below it, as the walk
// would go into them: no links, not the output folder. False when `folder`
// itself cannot be watched.
WatchStatus Watcher::addTree(const std::string& folder, size_t root, const std::string& relative) {
  WatchStatus added = watch_.add(folder);
  if (!added.ok) {
    if (!relative.empty()) notice(WatchNotice::Kind::cannotWatch, folder, added.reason);
    return added;
  }
  folders_[folder] = {root, relative};
  if (!request_.batch.recursive) return added;
  std::optional<std::vector<FolderEntry>> entries = listFolder(folder);
  if (!entries) return added;  // its walk reports why
  for (const FolderEntry& entry : *entries) {
    if (entry.type != FolderEntry::Type::folder) continue;
    std::string path = joinPath(folder, entry.name);
    if (!roots_[root].beside && isOutputFolder(path)) continue;
    // Known ones too: after lost events, new folders may be anywhere below.
    addTree(path, root, relative + entry.name + "/");
  }
  return added;
}

// Stops watching `folder` unless it is watched for another reason.
void Watcher::release(const std::string& folder) {
  if (folders_.count(folder) != 0 || parents_.count(folder) != 0) return;
  if (tables_.isTableFolder(folder)) return;
  watch_.remove(folder);
}

std::string Watcher::outputFolderOf(const Watched& watched) const {
  if (request_.batch.outputFolder.empty() || roots_[watched.root].beside) return "";
  return joinPath(request_.batch.outputFolder, watched.relative);
}

// A walk of one watched folder (with recursive, and its subfolders), as a
// batch with onlyNew walks it.
WalkResult Watcher::walk(const std::string& folder) const {
  auto watched = folders_.find(folder);
  if (watched == folders_.end()) return {};
  BatchRequest request = request_.batch;
  request.paths = {folder};
  request.outputFolder = outputFolderOf(watched->second);
  return findInputs(request, &engine_->pool());
}

// The files the events named, each taken as the walk would take it, their
// first bytes read side by side on the engine's threads. Outputs and other
// files seen in passing are no news: only the inputs count.
WalkResult Watcher::named(const Burst& burst) const {
  std::vector<std::pair<size_t, std::string>> wanted;  // the file, its output folder
  for (size_t i = 0; i < burst.files.size(); ++i) {
    auto watched = folders_.find(burst.files[i].first);
    if (watched != folders_.end()) wanted.emplace_back(i, outputFolderOf(watched->second));
  }
  std::vector<WalkResult> each(wanted.size());
  engine_->pool().run(wanted.size(), [&](size_t k) {
    const auto& [folder, name] = burst.files[wanted[k].first];
    takeFolderEntry(folder, name, wanted[k].second, each[k]);
  });
  WalkResult found;
  for (WalkResult& one : each) {
    std::move(one.inputs.begin(), one.inputs.end(), std::back_inserter(found.inputs));
  }
  return found;
}

// One pass of the engine over `found`; a stop ends it after the group
// under way.
void Watcher::pass(WalkResult found, BatchResult& summary) {
  addUp(summary, engine_->runPass(std::move(found),
                                  {.onResult = [&](const FileResult& result) { took(result); },
                                   .onProgress = {},
                                   .onReported = {}}));
}

// What a batch with onlyNew does over the folders named.
void Watcher::firstPass() {
  BatchResult summary;
  pass(findInputs(request_.batch, &engine_->pool()), summary);
  addUp(total_, summary);
  if (onNotice_) onNotice_({WatchNotice::Kind::firstPassDone, "", "", summary});
}

// Windows: until the earliest file that is settling has been quiet long
// enough. Otherwise none: while nothing arrives, nothing runs.
std::optional<std::chrono::milliseconds> Watcher::timeout() const {
  if (due_.empty()) return std::nullopt;
  Clock::time_point first = Clock::time_point::max();
  for (const auto& entry : due_) first = std::min(first, entry.second);
  auto due = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
  return std::max(due, std::chrono::milliseconds(0));
}

// The events of one burst: those of a wait, and those that follow them
// closely.
std::vector<WatchEvent> Watcher::gather() {
  std::vector<WatchEvent> events = watch_.wait(timeout());
  while (!events.empty() && events.size() < kBurstFiles && !stopRequested()) {
    std::vector<WatchEvent> more = watch_.wait(kGatherGap);
    if (more.empty()) break;
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

void Watcher::take(const WatchEvent& event, Burst& burst) {
  switch (event.kind) {
    case WatchEventKind::written:
    case WatchEventKind::movedIn:
    case WatchEventKind::changed:
      if (tables_.isTable(event.folder, event.name)) {
        burst.keys = true;
        burst.keyPath = joinPath(event.folder, event.name);
      }
      if (folders_.count(event.folder) == 0) break;
      if (event.kind == WatchEventKind::changed) {
        due_[{event.folder, event.name}] = Clock::now() + quiet_;
      } else {
        due_.erase({event.folder, event.name});
        burst.files.emplace_back(event.folder, event.name);
      }
      break;
    case WatchEventKind::folderAppeared:
      folderAppeared(event, burst);
      break;
    case WatchEventKind::folderGone:
      folderGone(event.folder, burst);
      break;
    case WatchEventKind::rescan:
      rescan(event.folder, burst);
      break;
  }
}

// A subfolder (with recursive) is watched and walked; a folder named that
// comes back is watched again.
void Watcher::folderAppeared(const WatchEvent& event, Burst& burst) {
  std::string path = joinPath(event.folder, event.name);
  if (parents_.count(event.folder) != 0) {
    for (size_t i = 0; i < roots_.size(); ++i) {
      const Root& root = roots_[i];
      if (root.gone && folderOf(root.path) == event.folder && nameOf(root.path) == event.name) {
        rootBack(i, burst);
      }
    }
  }
  auto found = folders_.find(event.folder);
  if (found == folders_.end() || !request_.batch.recursive || folders_.count(path) != 0) return;
  Watched parent = found->second;
  if (!roots_[parent.root].beside && isOutputFolder(path)) return;
  if (addTree(path, parent.root, parent.relative + event.name + "/").ok)
    burst.walks.push_back(path);
}

// A watched folder gone: it and the folders below it are watched no more;
// a folder named is watched for in its parent.
void Watcher::folderGone(const std::string& folder, Burst& burst) {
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
    std::string gone = it->first;
    it = folders_.erase(it);
    release(gone);
  }
  if (!isRoot) return;
  roots_[root].gone = true;
  std::string parent = folderOf(roots_[root].path);
  WatchStatus added = watch_.add(parent);
  if (!added.ok) {
    notice(WatchNotice::Kind::cannotWatch, parent, added.reason);
    return;
  }
  parents_.insert(parent);
  notice(WatchNotice::Kind::folderGone, roots_[root].path);
  // Made again before its parent was watched: no event will tell.
  if (isFolder(roots_[root].path)) rootBack(root, burst);
}

void Watcher::rootBack(size_t root, Burst& burst) {
  if (!addTree(roots_[root].path, root, "").ok) return;
  roots_[root].gone = false;
  burst.walks.push_back(roots_[root].path);
  notice(WatchNotice::Kind::folderBack, roots_[root].path);
  std::string parent = folderOf(roots_[root].path);
  bool stillWanted = std::any_of(roots_.begin(), roots_.end(), [&](const Root& other) {
    return other.gone && folderOf(other.path) == parent;
  });
  if (stillWanted) return;
  parents_.erase(parent);
  release(parent);
}

// Events were lost: of `folder`, or of every folder when it is "".
void Watcher::rescan(const std::string& folder, Burst& burst) {
  notice(WatchNotice::Kind::eventsLost, folder);
  if (folder.empty() || tables_.isTableFolder(folder)) burst.keys = true;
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

// The files whose time has come.
void Watcher::settled(Burst& burst) {
  Clock::time_point now = Clock::now();
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    burst.files.push_back(it->first);
    it = due_.erase(it);
  }
}

// A file's result: one still waiting is taken again once its settle time
// is up, unless an event brings it first.
void Watcher::took(const FileResult& result) {
  if (result.waiting) {
    std::string folder = folderOf(result.input);
    if (folders_.count(folder) != 0) {
      due_.try_emplace({folder, nameOf(result.input)}, Clock::now() + settle_);
    }
  }
  if (onResult_) onResult_(result);
}

void Watcher::reloadKeys(Burst& burst) {
  KeyRingResult loaded = tables_.load();
  for (const LeftOutFile& file : loaded.leftOut) {
    notice(WatchNotice::Kind::keyTableLeftOut, file.path, file.reason);
  }
  if (!loaded.ring) {
    notice(WatchNotice::Kind::keyTableKept, loaded.failedPath, loaded.reason);
    return;
  }
  notice(WatchNotice::Kind::keyTableRead, burst.keyPath);
  // Files that found no key before are tried with the new keys.
  for (const Root& root : roots_) {
    if (!root.gone) burst.walks.push_back(root.path);
  }
}

void Watcher::handle(Burst burst) {
  settled(burst);
  if (burst.keys) reloadKeys(burst);
  WalkResult found = named(burst);
  for (const std::string& folder : burst.walks) {
    WalkResult walked = walk(folder);
    found.counts += walked.counts;
    std::move(walked.inputs.begin(), walked.inputs.end(), std::back_inserter(found.inputs));
  }
  // A file both named by an event and found by a walk is taken once.
  if (!burst.walks.empty() && !burst.files.empty()) {
    std::set<std::string> seen;
    std::erase_if(found.inputs,
                  [&](const BatchInput& input) { return !seen.insert(input.path).second; });
  }
  if (!found.inputs.empty()) pass(std::move(found), total_);
}

WatchResult Watcher::run() {
  WatchResult result;
  if (!start(result)) return result;
  firstPass();
  while (!stopRequested()) {
    std::vector<WatchEvent> events = gather();
    // A stop leaves what has not begun for the next run.
    if (stopRequested()) break;
    Burst burst;
    for (const WatchEvent& event : events) take(event, burst);
    handle(std::move(burst));
  }
  result.total = total_;
  return result;
}

}  // namespace

WatchResult runWatch(const WatchRequest& request,
                     const std::function<void(const FileResult&)>& onResult,
                     const std::function<void(const WatchNotice&)>& onNotice) {
  return Watcher(request, onResult, onNotice).run();
}

}  // namespace xrit
