#include "utils/Tovimar/watch.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/Tovimar/batch/walk.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/watch_arrivals.h"
#include "utils/Tovimar/watch_folders.h"
#include "utils/Tovimar/watch_key_messages.h"
#include "utils/Tovimar/watch_key_tables.h"
#include "utils/Tovimar/watch_retries.h"
#include "utils/Tovimar/watch_tally.h"
#include "utils/Tovimar/worker_pool.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folder_watch.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_error.h"
#include "utils/common/os/system_facts.h"

namespace xrit {

namespace {

using Clock = std::chrono::steady_clock;

// The events gathered before a pass begins, at most (a group's worth, so that
// its decryption begins while the burst goes on). A burst of more goes on
// as one stream: the pass drains the events that follow as it goes, its
// groups decrypted and flushed overlapping as in a batch, up to
// kStreamFiles files (so that what it remembers of them stays bounded).
constexpr size_t kBurstFiles = 1024;
constexpr size_t kStreamFiles = 65536;
// A pass drains the events that follow in blocks of this many at least
// (or what came before a gap), so that their first bytes are read side by
// side on the engine's threads, not one by one.
constexpr size_t kStreamBlock = 256;
// While events go on coming, no more than this apart, they join one burst:
// files moved in one after the other share a pass. Events that come alone
// (no more than kLoneEvents by the time the first are read) are taken at
// once: a file that comes alone pays no gap.
constexpr std::chrono::milliseconds kGatherGap{2};
constexpr size_t kLoneEvents = 8;
// Windows: how long a file must have stayed unchanged to be complete, at
// most (the settle time, when it is shorter).
constexpr std::chrono::milliseconds kQuietTime{1000};
// Linux: how long a name made for a file waits for the file's close before
// it is taken as a file that arrived whole.
constexpr std::chrono::milliseconds kUnclosedTime{1000};
// The pauses between tries of the folders that the system's limit of
// watches keeps unwatched: growing from the first to the last.
constexpr std::chrono::seconds kFirstWatchRetry{2};
constexpr std::chrono::seconds kLastWatchRetry{300};
// A key table that appears under a new name (Linux: created, or linked in
// complete) is read this long after, unless its close comes first: a table
// being copied in is read once whole.
constexpr std::chrono::milliseconds kNewTableWait{300};

std::chrono::milliseconds settleTime(const BatchRequest& request) {
  return std::chrono::seconds(std::max<int64_t>(0, request.settleSeconds));
}

std::chrono::milliseconds quietTime(const BatchRequest& request) {
  return std::min<std::chrono::milliseconds>(kQuietTime, settleTime(request));
}

// The folders to walk, each once: one inside another that is walked with
// its subfolders is walked with that one.
std::vector<std::string> outermost(const std::vector<std::string>& folders, bool recursive) {
  auto inside = [&](const std::string& folder, const std::string& other) {
    return recursive && folder.size() > other.size() &&
           folder.compare(0, other.size(), other) == 0 &&
           (endsInSeparator(other) || endsInSeparator(folder.substr(0, other.size() + 1)));
  };
  std::vector<std::string> kept;
  for (const std::string& folder : folders) {
    bool within = std::any_of(folders.begin(), folders.end(),
                              [&](const std::string& other) { return inside(folder, other); });
    if (!within && std::find(kept.begin(), kept.end(), folder) == kept.end()) {
      kept.push_back(folder);
    }
  }
  return kept;
}

class Watcher {
 public:
  Watcher(const WatchRequest& request, const std::function<void(const FileResult&)>& onResult,
          const std::function<void(const WatchNotice&)>& onNotice,
          const std::function<void()>& onReported)
      : request_(request),
        onResult_(onResult),
        onNotice_(onNotice),
        onReported_(onReported),
        tables_(request.batch.keyTablePaths),
        folders_(
            watch_, request_.batch,
            [this](const std::string& folder) { return tables_.isTableFolder(folder); },
            [this](WatchNotice::Kind kind, const std::string& path, const std::string& reason) {
              notice(kind, path, reason);
            }),
        arrivals_(quietTime(request.batch), settleTime(request.batch), kUnclosedTime),
        keyMessages_(withoutTrailingSeparators(request.keyMessageFolder)) {
    request_.batch.onlyNew = true;
    request_.batch.refuseOtherNames = true;
    for (std::string& path : request_.batch.paths) path = withoutTrailingSeparators(path);
  }

  WatchResult run();

 private:
  bool start(WatchResult& result);
  bool startKeyMessages(WatchResult& result);
  bool keyMessage(const std::string& path);
  void keyMessageEvent(const WatchEvent& event, WatchBurst& burst);
  void firstPass();
  std::optional<std::chrono::milliseconds> timeout() const;
  void startRescans();
  void timed(WatchBurst& burst);
  void scheduleWatchRetry();
  std::vector<WatchEvent> gather();
  void take(const WatchEvent& event, WatchBurst& burst);
  void fileEvent(const WatchEvent& event, WatchBurst& burst);
  void tableEvent(const WatchEvent& event, WatchBurst& burst);
  void took(const FileResult& result);
  void handle(WatchBurst burst, bool streamed);
  bool more(std::deque<BatchInput>& to, bool all);
  bool streamable(const WatchEvent& event) const;
  std::vector<FolderFile> due(WatchBurst& burst);
  void reloadKeys(WatchBurst& burst, std::vector<FolderFile>& files);
  void walkAll(WatchBurst& burst);
  void walk(const std::string& folder, const std::set<std::string>& taken);
  WalkResult named(const std::vector<FolderFile>& files);
  bool stampsAfterLook(const std::string& folder);
  BatchCallbacks callbacks();
  void notice(WatchNotice::Kind kind, const std::string& path, const std::string& reason = "",
              bool denied = false) {
    if (onNotice_)
      onNotice_({.kind = kind, .path = path, .reason = reason, .summary = {}, .denied = denied});
  }

  WatchRequest request_;
  std::function<void(const FileResult&)> onResult_;
  std::function<void(const WatchNotice&)> onNotice_;
  std::function<void()> onReported_;
  KeyTables tables_;
  // Its worker threads live as long as the watch. It decrypts with the ring
  // that tables_ holds, which a reload replaces in place between passes.
  std::unique_ptr<BatchEngine> engine_;
  FolderWatch watch_;
  WatchedFolders folders_;
  // Files named by events: on Windows those that changed wait until quiet;
  // everywhere those still waiting, until their settle time is up.
  Arrivals arrivals_;
  // The folders walked every rescanEvery_, and when next.
  std::vector<std::string> rescanned_;
  std::chrono::seconds rescanEvery_{0};
  std::optional<Clock::time_point> nextRescan_;
  // When the folders the limit of watches keeps out are tried next, and the
  // pause after that.
  std::optional<Clock::time_point> nextWatchRetry_;
  std::chrono::seconds watchRetryPause_ = kFirstWatchRetry;
  // Files that failed for a cause outside them, taken again on their own.
  Retries retries_;
  // When a key table that appeared is to be read, if its close has not come.
  std::optional<Clock::time_point> newTable_;
  FileTally tally_;
  // The folder of key messages applied, "" for none.
  std::string keyMessages_;
  std::optional<std::chrono::milliseconds> idle_;  // the wait onIdle allows
  // The files of this burst that the system told complete (closed after
  // writing, renamed in), read at once where their file system allows.
  std::set<FolderFile> toldComplete_;
  // By folder, whether its file system stamps each change after a look
  // with a time of its own (asked once a folder, until events are lost).
  std::map<std::string, bool> stampsAfterLook_;
  // A pass that drains the events as it goes: the files handed to it, and
  // whether it takes no more. What it leaves for after it: the events it
  // did not take, and what the events it took ask for (walks, a reading of
  // the keys).
  std::set<FolderFile> inPass_;
  bool streamEnded_ = false;
  std::vector<WatchEvent> pending_;
  WatchBurst carried_;
};

// The key table read, the folders watched: false (with why) when the watch
// cannot begin.
bool Watcher::start(WatchResult& result) {
  if (!startKeyMessages(result)) return false;
  KeyRingResult loaded = tables_.load();
  for (const LeftOutFile& file : loaded.leftOut) {
    notice(WatchNotice::Kind::keyTableLeftOut, file.path, file.reason, file.denied);
  }
  if (!loaded.ring) {
    result = {WatchResult::End::keyTableUnread, loaded.failedPath, loaded.reason, {}};
    return false;
  }
  engine_ = std::make_unique<BatchEngine>(request_.batch, tables_.ring());
  stopOnSignals(&FolderWatch::wakeFromSignal, watch_.wakeHandle());
  if (std::optional<WatchedFolders::Failure> failed = folders_.start()) {
    result = {WatchResult::End::cannotWatch, failed->path, failed->reason, {}};
    return false;
  }
  // A table is read again however it comes: linked in, renamed in, written,
  // or made readable.
  for (const std::string& folder : tables_.folders()) {
    WatchStatus keys = watch_.add(folder, WatchFiles::everyChange);
    if (!keys.ok) notice(WatchNotice::Kind::cannotWatch, folder, keys.reason);
  }
  startRescans();
  return true;
}

// The folder of key messages watched, the station key file found fit, and
// the key messages there applied: false (with why) when the watch cannot
// begin. The folder is watched before it is read, so that no message falls
// between the two.
bool Watcher::startKeyMessages(WatchResult& result) {
  if (keyMessages_.empty()) return true;
  StationKeyFileRead stationKey = readStationKeyFile(request_.stationKeyFile);
  if (!stationKey.key) {
    result = {WatchResult::End::stationKeyRefused, request_.stationKeyFile, stationKey.reason, {}};
    return false;
  }
  stationKey.key.reset();
  const std::vector<std::string>& roots = request_.batch.paths;
  if (tables_.isTableFolder(keyMessages_) ||
      std::find(roots.begin(), roots.end(), keyMessages_) != roots.end()) {
    result = {WatchResult::End::cannotWatch,
              keyMessages_,
              "holds key tables or files to decrypt: key messages need a folder of their own",
              {}};
    return false;
  }
  WatchStatus watched = watch_.add(keyMessages_, WatchFiles::complete);
  SystemError error;
  std::optional<std::vector<FolderEntry>> entries;
  if (watched.ok) entries = listFolder(keyMessages_, &error);
  if (!entries) {
    result = {
        WatchResult::End::cannotWatch, keyMessages_, watched.ok ? error.text : watched.reason, {}};
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& entry : *entries) {
    if (entry.type == FolderEntry::Type::file && entry.name.front() != '.') {
      keyMessage(joinPath(keyMessages_, entry.name));
    }
  }
  return true;
}

// Decrypts the key message at `path` and holds its keys for the ring, or
// tells why it cannot; whether its keys are held.
bool Watcher::keyMessage(const std::string& path) {
  KeyMessageApplied applied = applyKeyMessage(path, request_.stationKeyFile);
  if (!applied.table) {
    if (onNotice_) {
      WatchNotice refused{WatchNotice::Kind::keyMessageRefused, path, applied.reason, {}};
      refused.status = applied.status;
      refused.hint = applied.mixUpHint.value_or("");
      onNotice_(refused);
    }
    return false;
  }
  tables_.hold(std::move(*applied.table));
  notice(WatchNotice::Kind::keyMessageApplied, path);
  return true;
}

// A key message complete (closed after writing or renamed in; on Windows,
// changed): applied, the ring read again with its keys. Hidden names are
// messages in the making.
void Watcher::keyMessageEvent(const WatchEvent& event, WatchBurst& burst) {
  bool complete = event.kind == WatchEventKind::written || event.kind == WatchEventKind::movedIn ||
                  event.kind == WatchEventKind::changed;
  if (!complete || event.name.empty() || event.name.front() == '.') return;
  if (keyMessage(joinPath(keyMessages_, event.name))) burst.keys = true;
}

// The folders named that are walked every so often: all of them when the
// request says how often, else those on a file system without events.
void Watcher::startRescans() {
  rescanEvery_ = std::chrono::seconds(request_.rescanSeconds.value_or(kDefaultRescanSeconds));
  if (rescanEvery_.count() == 0) return;
  for (const std::string& root : folders_.roots()) {
    std::string withoutEvents = fileSystemWithoutEvents(root);
    if (!request_.rescanSeconds && withoutEvents.empty()) continue;
    rescanned_.push_back(root);
    if (onNotice_) {
      onNotice_({.kind = WatchNotice::Kind::rescanning,
                 .path = root,
                 .reason = withoutEvents,
                 .summary = {},
                 .seconds = rescanEvery_.count()});
    }
  }
  if (!rescanned_.empty()) nextRescan_ = Clock::now() + rescanEvery_;
}

// A walk of one watched folder (with recursive, and its subfolders), as a
// batch with onlyNew walks it, its files decrypted as they are found; the
// files of `taken` are passed over.
void Watcher::walk(const std::string& folder, const std::set<std::string>& taken) {
  std::optional<std::string> outputFolder = folders_.outputFolderOf(folder);
  if (!outputFolder) return;
  BatchRequest request = request_.batch;
  request.paths = {folder};
  request.outputFolder = *outputFolder;
  engine_->runWalkPass(request, callbacks(), taken);
}

// Whether the file system of `folder` stamps each change after a look with
// a time of its own; asked once.
bool Watcher::stampsAfterLook(const std::string& folder) {
  auto [known, added] = stampsAfterLook_.try_emplace(folder, false);
  if (added) known->second = fileSystemStampsChangesAfterLook(folder);
  return known->second;
}

// The files the events named, each taken as the walk would take it, their
// first bytes read side by side on the engine's threads (on this one for a
// file alone). Outputs and other files seen in passing are no news: only
// the inputs count. A file told complete is read at once after that look,
// where its file system allows.
WalkResult Watcher::named(const std::vector<FolderFile>& files) {
  struct Wanted {
    const FolderFile* file;
    std::string outputFolder;
    bool atOnce;
  };
  std::vector<Wanted> wanted;
  for (const FolderFile& file : files) {
    std::optional<std::string> outputFolder = folders_.outputFolderOf(file.folder);
    if (!outputFolder) continue;
    bool atOnce = toldComplete_.count(file) != 0 && stampsAfterLook(file.folder);
    wanted.push_back({&file, std::move(*outputFolder), atOnce});
  }
  std::vector<WalkResult> each(wanted.size());
  auto take = [&](size_t k) {
    const Wanted& one = wanted[k];
    takeFolderEntry(one.file->folder, one.file->name, one.outputFolder, request_.batch.skip,
                    each[k], true);
    for (BatchInput& input : each[k].inputs) input.readAtOnce = one.atOnce;
  };
  if (wanted.size() == 1) {
    take(0);
  } else {
    engine_->pool().run(wanted.size(), take);
  }
  WalkResult found;
  for (WalkResult& one : each) {
    std::move(one.inputs.begin(), one.inputs.end(), std::back_inserter(found.inputs));
  }
  return found;
}

// What a pass of the engine tells: each result, and the end of each group
// of them. A stop ends a pass after the group under way.
BatchCallbacks Watcher::callbacks() {
  return {.onResult = [this](const FileResult& result) { took(result); },
          .onProgress = {},
          .onReported = onReported_,
          .onUpToDate = request_.onUpToDate};
}

// What a batch with onlyNew does over the folders named, the walk streamed
// into the pass; the memory of a huge walk is given back after it.
void Watcher::firstPass() {
  BatchResult summary = engine_->runWalkPass(request_.batch, callbacks());
  giveBackFreeMemory();
  tally_.skipped(summary);
  if (onNotice_) onNotice_({WatchNotice::Kind::firstPassDone, "", "", summary});
}

// Until the earliest file that is settling has been quiet long enough (or,
// on Linux, a name made has waited for its close), or the next walk or try
// of a folder is due. Otherwise none: while nothing arrives, nothing runs.
std::optional<std::chrono::milliseconds> Watcher::timeout() const {
  Clock::time_point now = Clock::now();
  std::optional<std::chrono::milliseconds> first = arrivals_.timeout(now);
  auto sooner = [&](std::optional<std::chrono::milliseconds> other) {
    if (other && (!first || *other < *first)) first = other;
  };
  sooner(retries_.timeout(now));
  sooner(idle_);
  if (newTable_) {
    sooner(std::max(std::chrono::ceil<std::chrono::milliseconds>(*newTable_ - now),
                    std::chrono::milliseconds(0)));
  }
  for (const std::optional<Clock::time_point>& due : {nextRescan_, nextWatchRetry_}) {
    if (due) {
      sooner(std::max(std::chrono::ceil<std::chrono::milliseconds>(*due - now),
                      std::chrono::milliseconds(0)));
    }
  }
  return first;
}

// What is due by the clock: the walks of folders without events, the tries
// of folders the limit of watches keeps out.
void Watcher::timed(WatchBurst& burst) {
  Clock::time_point now = Clock::now();
  if (nextRescan_ && *nextRescan_ <= now) {
    std::vector<std::string> there = folders_.roots();
    for (const std::string& root : rescanned_) {
      if (std::find(there.begin(), there.end(), root) != there.end()) burst.walks.push_back(root);
    }
    nextRescan_ = now + rescanEvery_;
  }
  if (nextWatchRetry_ && *nextWatchRetry_ <= now) {
    folders_.retry(burst);
    watchRetryPause_ = std::min<std::chrono::seconds>(watchRetryPause_ * 2, kLastWatchRetry);
    nextWatchRetry_.reset();
  }
}

// The next try of the folders the limit of watches keeps out, while there
// are any; the pause grows from try to try, and starts again once all are
// watched.
void Watcher::scheduleWatchRetry() {
  if (!folders_.waitingForWatches()) {
    nextWatchRetry_.reset();
    watchRetryPause_ = kFirstWatchRetry;
  } else if (!nextWatchRetry_) {
    nextWatchRetry_ = Clock::now() + watchRetryPause_;
  }
}

// The events of one burst: those a pass left (at once), else those of a
// wait; those that have come by then, and, when they are more than a few,
// those that follow them closely.
std::vector<WatchEvent> Watcher::gather() {
  std::vector<WatchEvent> events = std::exchange(pending_, {});
  if (events.empty()) {
    bool news = !carried_.walks.empty() || carried_.keys;
    events = watch_.wait(news ? std::optional(std::chrono::milliseconds(0)) : timeout());
  }
  while (!events.empty() && events.size() < kBurstFiles && !stopRequested()) {
    std::vector<WatchEvent> more = watch_.wait(std::chrono::milliseconds(0));
    if (more.empty()) {
      if (events.size() <= kLoneEvents) break;
      more = watch_.wait(kGatherGap);
      if (more.empty()) break;
    }
    events.insert(events.end(), more.begin(), more.end());
  }
  return events;
}

void Watcher::take(const WatchEvent& event, WatchBurst& burst) {
  if (!keyMessages_.empty() && event.folder == keyMessages_) {
    keyMessageEvent(event, burst);
    return;
  }
  switch (event.kind) {
    case WatchEventKind::written:
    case WatchEventKind::movedIn:
    case WatchEventKind::changed:
      // A link made or renamed at a root's name switches the root.
      folders_.entry({event.folder, event.name}, burst);
      fileEvent(event, burst);
      break;
    case WatchEventKind::created:
      folders_.entry({event.folder, event.name}, burst);
      fileEvent(event, burst);
      tableEvent(event, burst);
      break;
    case WatchEventKind::attributesChanged:
      tableEvent(event, burst);
      break;
    case WatchEventKind::folderAppeared:
      folders_.appeared({event.folder, event.name}, burst);
      break;
    case WatchEventKind::folderGone:
      folders_.gone(event.folder, burst);
      break;
    case WatchEventKind::rescan:
      folders_.lost(event.folder, burst);
      break;
  }
}

// A file complete, or (Windows) changed: a key table's asks for the ring
// to be read again; a watched folder's is taken, now or once quiet. A name
// made for a file (Linux) is taken once no close has come for a while; in a
// folder of key tables it is most often a table still being written, whose
// close or rename asks for the reading.
void Watcher::fileEvent(const WatchEvent& event, WatchBurst& burst) {
  FolderFile file{event.folder, event.name};
  if (tables_.isTable(file) && event.kind != WatchEventKind::created) {
    burst.keys = true;
    burst.keyPath = file.path();
    newTable_.reset();
  }
  if (!folders_.watches(file.folder)) return;
  // Outputs, temporary files and unfinished names are passed over by their
  // name alone, as the walk passes over them.
  if (walkedNameOf(file.name, request_.batch.skip) != WalkedName::candidate) return;
  if (event.kind == WatchEventKind::changed) {
    arrivals_.changed(file, Clock::now());
  } else if (event.kind == WatchEventKind::created) {
    arrivals_.created(file, Clock::now());
  } else {
    arrivals_.complete(file);
    toldComplete_.insert(file);
  }
}

// A key table's other events (Linux): one made readable is read at once,
// one that appeared once it is whole. A data file's are no news: it is
// taken once it is closed or renamed in. Hidden names in a folder of
// tables are tables in the making, not read.
void Watcher::tableEvent(const WatchEvent& event, WatchBurst& burst) {
  FolderFile file{event.folder, event.name};
  if (!tables_.isTable(file) || (!tables_.isTableFile(file) && file.name.front() == '.')) return;
  if (event.kind == WatchEventKind::attributesChanged) {
    burst.keys = true;
    burst.keyPath = file.path();
    newTable_.reset();
  } else if (!newTable_) {
    newTable_ = Clock::now() + kNewTableWait;
  }
}

// A file's result: one still waiting is taken again once its settle time
// is up, unless an event brings it first; one that failed for a cause
// outside it, after its back-off. A failure just as the one before tells
// nothing new: it has no line of its own.
void Watcher::took(const FileResult& result) {
  // A result names its input by its path alone.
  FolderFile file = FolderFile::of(result.input);
  bool watched = folders_.watches(file.folder);
  if (result.waiting && watched) arrivals_.waiting(file, Clock::now());
  bool news = !watched || retries_.result(file, result.status, result.waiting, Clock::now());
  tally_.add(result);
  if (news && onResult_) onResult_(result);
}

// Reads the ring again; with new keys, the files that failed for want of
// one are tried again (all the watched files without an output, where
// some of them were too many to hold).
void Watcher::reloadKeys(WatchBurst& burst, std::vector<FolderFile>& files) {
  KeyRingResult loaded = tables_.load();
  for (const LeftOutFile& file : loaded.leftOut) {
    notice(WatchNotice::Kind::keyTableLeftOut, file.path, file.reason, file.denied);
  }
  if (!loaded.ring) {
    notice(WatchNotice::Kind::keyTableKept, loaded.failedPath, loaded.reason, loaded.denied);
    return;
  }
  notice(WatchNotice::Kind::keyTableRead, burst.keyPath);
  std::vector<FolderFile> wanting = retries_.takeWantingKeys();
  files.insert(files.end(), wanting.begin(), wanting.end());
  if (retries_.droppedWantingKeys()) walkAll(burst);
}

void Watcher::walkAll(WatchBurst& burst) {
  for (std::string& root : folders_.roots()) burst.walks.push_back(std::move(root));
  retries_.walked();
}

// The files due now: those the events named, those whose settle time or
// back-off is up; and the walk for the files too many to hold, when due.
std::vector<FolderFile> Watcher::due(WatchBurst& burst) {
  Clock::time_point now = Clock::now();
  std::vector<FolderFile> files = arrivals_.take(now);
  std::vector<FolderFile> again = retries_.take(now);
  files.insert(files.end(), again.begin(), again.end());
  if (newTable_ && *newTable_ <= now) {
    burst.keys = true;
    newTable_.reset();
  }
  if (burst.keys) reloadKeys(burst, files);
  if (retries_.walkDue(now)) walkAll(burst);
  std::set<FolderFile> seen;
  std::erase_if(files, [&](const FolderFile& file) { return !seen.insert(file).second; });
  return files;
}

// An event that a pass under way may take: a file's in a watched folder,
// neither a key table nor a key message. Any other waits for the pass's end.
bool Watcher::streamable(const WatchEvent& event) const {
  switch (event.kind) {
    case WatchEventKind::written:
    case WatchEventKind::movedIn:
    case WatchEventKind::created:
      break;
    default:
      return false;
  }
  if (!keyMessages_.empty() && event.folder == keyMessages_) return false;
  return !tables_.isTable({event.folder, event.name}) && folders_.watches(event.folder);
}

// The files that events name while a pass goes on, handed to it: the events
// that have come (or that come within the gap of a burst) taken as the loop
// takes them. The stream ends once none come, at an event it may not take,
// at a file it has taken already (taken again after it), once the events
// ask for a walk or the keys, once something else is due (a settle time, a
// retry, a walk by the clock), or after kStreamFiles files.
bool Watcher::more(std::deque<BatchInput>& to, bool all) {
  while (!streamEnded_ && !stopRequested()) {
    std::optional<std::chrono::milliseconds> next = timeout();
    if (next && next->count() == 0) {
      streamEnded_ = true;
      break;
    }
    std::vector<WatchEvent> events = watch_.wait(std::chrono::milliseconds(0));
    while (!all && events.size() < kStreamBlock && !stopRequested()) {
      std::vector<WatchEvent> later = watch_.wait(kGatherGap);
      if (later.empty()) break;
      events.insert(events.end(), later.begin(), later.end());
    }
    if (all || events.empty()) streamEnded_ = true;
    size_t k = 0;
    for (; k < events.size() && streamable(events[k]); ++k) {
      if (inPass_.count({events[k].folder, events[k].name}) != 0) break;
      take(events[k], carried_);
    }
    if (k < events.size()) {
      pending_.assign(events.begin() + static_cast<ptrdiff_t>(k), events.end());
      streamEnded_ = true;
    }
    if (!carried_.walks.empty() || carried_.keys || inPass_.size() >= kStreamFiles) {
      streamEnded_ = true;
    }
    std::vector<FolderFile> files = arrivals_.take(Clock::now());
    std::erase_if(files, [&](const FolderFile& file) {
      if (inPass_.insert(file).second) return false;
      arrivals_.complete(file);  // taken again after this pass
      streamEnded_ = true;
      return true;
    });
    WalkResult found = named(files);
    toldComplete_.clear();
    for (BatchInput& input : found.inputs) to.push_back(std::move(input));
    if (!to.empty()) return true;
  }
  return false;
}

// The files named first, in one pass (with `streamed`, going on with the
// events that follow); then each walk, its files decrypted as it finds
// them. A file both named by an event and found by a walk, or by two
// walks, is taken once.
void Watcher::handle(WatchBurst burst, bool streamed) {
  std::vector<FolderFile> files = due(burst);
  WalkResult found = named(files);
  std::vector<std::string> walks = outermost(burst.walks, request_.batch.recursive);
  std::set<std::string> taken;
  if (!walks.empty()) {
    for (const BatchInput& input : found.inputs) taken.insert(input.path);
  }
  if (!found.inputs.empty() && streamed && walks.empty() && !burst.keys) {
    inPass_ = std::set<FolderFile>(files.begin(), files.end());
    streamEnded_ = false;
    toldComplete_.clear();
    engine_->runPass(std::move(found), callbacks(),
                     [this](std::deque<BatchInput>& to, bool all) { return more(to, all); });
    inPass_.clear();
  } else if (!found.inputs.empty()) {
    engine_->runPass(std::move(found), callbacks());
  }
  for (const std::string& folder : walks) {
    if (stopRequested()) break;
    walk(folder, taken);
  }
  if (!walks.empty()) {
    giveBackFreeMemory();
    stampsAfterLook_.clear();  // a folder walked again may be on another file system now
  }
  // Files taken again that gave no result are gone, or no inputs now.
  retries_.forgetTaken();
  toldComplete_.clear();
}

WatchResult Watcher::run() {
  WatchResult result;
  if (!start(result)) return result;
  firstPass();
  while (!stopRequested()) {
    scheduleWatchRetry();
    if (request_.onIdle) idle_ = request_.onIdle(tally_.total(), tables_.ring());
    std::vector<WatchEvent> events = gather();
    // A stop leaves what has not begun for the next run.
    if (stopRequested()) break;
    WatchBurst burst = std::exchange(carried_, {});
    for (const WatchEvent& event : events) take(event, burst);
    timed(burst);
    handle(std::move(burst), events.size() > kLoneEvents);
  }
  result.total = tally_.total();
  return result;
}

}  // namespace

WatchResult runWatch(const WatchRequest& request,
                     const std::function<void(const FileResult&)>& onResult,
                     const std::function<void(const WatchNotice&)>& onNotice,
                     const std::function<void()>& onReported) {
  return Watcher(request, onResult, onNotice, onReported).run();
}

}  // namespace xrit
