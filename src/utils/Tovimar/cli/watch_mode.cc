#include "utils/Tovimar/cli/watch_mode.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "utils/Tovimar/cli/file_hints.h"
#include "utils/Tovimar/cli/pictures.h"
#include "utils/Tovimar/cli/result_lines.h"
#include "utils/Tovimar/cli/service_state.h"
#include "utils/Tovimar/segment_headers.h"
#include "utils/Tovimar/station_status.h"
#include "utils/Tovimar/status.h"
#include "utils/Tovimar/watch.h"
#include "utils/Tovimar/watch_lock.h"
#include "utils/common/format/byte_order.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/console.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/system_facts.h"

namespace xrit::tovimar {
namespace {

// A table the watch may not read: the words point at the permission, which
// a service's user often lacks for a table made by another.
std::string unreadable(const WatchNotice& notice) {
  return "cannot be read: " + notice.reason + " (the watch runs as " + processUserName() +
         "; the table must be readable by it)";
}

// A key message not applied: the key message decryptor's words for it, and
// the reason where there is one.
std::string keyMessageRefusal(const WatchNotice& notice) {
  std::string text = std::string("key message not applied: ") + statusMessage(notice.status);
  return notice.reason.empty() ? text : text + " (" + notice.reason + ")";
}

// A note of the watch's own, for standard error.
std::string noticeText(const WatchNotice& notice) {
  using Kind = WatchNotice::Kind;
  std::string text;
  switch (notice.kind) {
    case Kind::firstPassDone:
      text = "watching for files that arrive";
      break;
    case Kind::keyTableLeftOut:
      text = notice.denied ? unreadable(notice) : "left out, not a key table: " + notice.reason;
      break;
    case Kind::keyTableRead:
      text = notice.path.empty() ? "key tables read again" : "key table replaced: read again";
      break;
    case Kind::keyTableKept:
      text = (notice.denied ? unreadable(notice) : notice.reason) +
             ": the key table read before stays in use";
      break;
    case Kind::cannotWatch:
      text = "cannot be watched: " + notice.reason;
      break;
    case Kind::folderGone:
      text = "folder gone: watching for its return";
      break;
    case Kind::folderBack:
      text = "folder back: watched again";
      break;
    case Kind::folderSwitched:
      text = "folder link switched: watching its new target";
      break;
    case Kind::eventsLost:
      text = "events were lost: the folders are walked again";
      break;
    case Kind::watchLimit:
      text = "cannot be watched yet: " + notice.reason + "; walked at each try until it is";
      break;
    case Kind::watchedNow:
      text = "watched now";
      break;
    case Kind::keyMessageApplied:
      text = "key message applied: its keys join the key tables";
      break;
    case Kind::keyMessageRefused:
      text = keyMessageRefusal(notice);
      break;
    case Kind::rescanning:
      text = (notice.reason.empty()
                  ? std::string()
                  : "changes made elsewhere on " + notice.reason + " raise no event: ") +
             "walked every " + std::to_string(notice.seconds) + " s";
      break;
  }
  return (notice.path.empty() ? "" : notice.path + ": ") + text;
}

// Another watch writes its outputs into the folder: this one ends before
// it reads or writes anything, as an output path refused ends a run.
int refuseSecondWatch(const Log& log, const WatchLocks::Refusal& refusal) {
  log.note(refusal.folder + ": " + "another watch writes its outputs here: process " +
           (refusal.holder.empty() ? "unknown" : refusal.holder));
  return statusCode(TovimarStatus::outputTaken);
}

int64_t millisecondsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes `text` whole over `path`: a temporary file beside it, renamed over
// it, so that a reader never sees it half written. The system's words, or "".
std::string replaceWhole(const std::string& path, const std::string& text) {
  OutputFile file(path, OutputKind::data, OutputPathSeen::file);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!file.isOpen() || !file.write(std::span(bytes, text.size())) || !file.commit()) {
    return file.error();
  }
  return "";
}

// The status files of --status and --status-prom: written at most once a
// second while the watch goes on, and at its end. A write that fails is
// told once until one works again.
class StatusFiles {
 public:
  StatusFiles(const Options& options, const Log& log)
      : jsonPath_(options.statusPath),
        promPath_(options.statusPromPath),
        log_(log),
        status_(millisecondsNow()) {}

  bool wanted() const { return !jsonPath_.empty() || !promPath_.empty(); }
  void add(const FileResult& result) {
    // A decrypted file's product and channel by its headers' annotation
    // where they tell it (its name may be any), as its decryption read them.
    if (result.status == TovimarStatus::ok && !result.waiting && !result.notEncrypted) {
      const SegmentHeaders headers =
          result.segmentHeaders ? *result.segmentHeaders : readSegmentHeaders(result.input);
      if (headers.read) {
        status_.add(result, millisecondsNow(), &headers.info);
        dirty_ = true;
        return;
      }
    }
    status_.add(result, millisecondsNow());
    dirty_ = true;
  }
  // Before each wait of the watch: how long it may wait.
  std::optional<std::chrono::milliseconds> idle(const BatchResult& counts, const KeyRing& ring) {
    std::vector<int> indexes = keyIndexesOf(ring);
    if (indexes != keys_) {
      keys_ = indexes;
      status_.setKeyIndexes(std::move(indexes));
      status_.changed(millisecondsNow());
      dirty_ = true;
    }
    if (status_.setCounts(counts)) {
      status_.changed(millisecondsNow());
      dirty_ = true;
    }
    if (!dirty_) return std::nullopt;
    Clock::time_point now = Clock::now();
    if (written_ && now - *written_ < kEvery) {
      return std::chrono::ceil<std::chrono::milliseconds>(*written_ + kEvery - now);
    }
    write();
    return std::nullopt;
  }
  void finish(const BatchResult& counts) {
    status_.setCounts(counts);
    write();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{1};

  // The key indexes of the ring's entries, read alone: no key is copied.
  static std::vector<int> keyIndexesOf(const KeyRing& ring) {
    std::set<int> indexes;
    for (const KeyTableFile& table : ring.tables()) {
      std::span<const uint8_t> bytes = table.bytes.bytes();
      for (size_t entry = 0; entry < entriesToWalk(bytes); ++entry) {
        if (bytes.size() < keyEntryOffset(entry) + kKeyEntrySize) break;  // cut short
        std::optional<uint16_t> index = readBigEndian16(bytes, keyEntryOffset(entry));
        if (index) indexes.insert(static_cast<int16_t>(*index));
      }
    }
    return {indexes.begin(), indexes.end()};
  }
  void write() {
    written_ = Clock::now();
    dirty_ = false;
    if (!jsonPath_.empty()) put(jsonPath_, status_.json(), jsonFailed_);
    if (!promPath_.empty()) put(promPath_, status_.prometheus(), promFailed_);
  }
  void put(const std::string& path, const std::string& text, bool& failed) {
    std::string problem = replaceWhole(path, text);
    if (!problem.empty() && !failed) log_.note(path + ": " + "status not written: " + problem);
    failed = !problem.empty();
  }

  std::string jsonPath_, promPath_;
  const Log& log_;
  StationStatus status_;
  std::vector<int> keys_;
  bool dirty_ = true, jsonFailed_ = false, promFailed_ = false;
  std::optional<Clock::time_point> written_;
};

// A watch that could not start: its status, after its reason on standard
// error; nothing for one that ran until it was stopped.
std::optional<int> failedStart(const Log& log, const WatchResult& result) {
  switch (result.end) {
    case WatchResult::End::keyTableUnread:
      return keyTableUnread(log, result.path, result.reason);
    case WatchResult::End::cannotWatch:
      log.note(result.path + ": cannot be watched: " + result.reason);
      return statusCode(TovimarStatus::cannotReadXrit);
    case WatchResult::End::stationKeyRefused:
      log.note(result.path + ": station key file refused: " + result.reason);
      return statusCode(TovimarStatus::cannotReadKeyTable);
    case WatchResult::End::stopped:
      break;
  }
  return std::nullopt;
}

}  // namespace

// The watch: the first pass's summary, then a result line per file as it
// arrives, until a stop; then the summary of the whole watch. 0 after a stop.
int runWatchMode(const Options& options, const Log& log) {
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  bool hinted = false;
  StatusFiles status(options, log);
  auto onResult = [&](const FileResult& result) {
    if (status.wanted()) status.add(result);
    if (!hasLine(result)) return;
    // As in the batch form: a key message given for a key table fails
    // every file, and is told once, before the first line.
    if (!hinted) {
      for (const std::string& path : options.batch.keyTablePaths) keyTableMixUp(log, path);
    }
    hinted = true;
    printOutText(resultLine(result, options.json));
  };
  // With --assemble: each segment taken goes to its picture, whose lines go
  // out with the group's; the segments on the disk when the watch starts
  // (up to date, or decrypted by its first pass) come at their files'
  // modification times, those that arrive later at the clock's.
  std::optional<PictureFeed> pictures;
  if (options.assemble) pictures.emplace(options, [&](const std::string& text) { log.note(text); });
  bool firstPassDone = false;
  auto onFile = [&](const FileResult& result) {
    onResult(result);
    if (!pictures) return;
    printOutText(
        pictures->take(result, firstPassDone ? std::optional(millisecondsNow()) : std::nullopt));
  };
  // The lines of a group go out in one write once the group is on the
  // disk: each line stands for an output there, and a reader gets whole
  // lines.
  // Under a service manager: ready after the first pass, its counts, and
  // alive as long as the loop and the passes go on.
  ServiceState service;
  auto onReported = [&] {
    finishStandardOutput();
    service.progress();
  };
  auto onNotice = [&](const WatchNotice& notice) {
    finishStandardOutput();
    if (notice.kind == WatchNotice::Kind::firstPassDone) {
      firstPassDone = true;
      std::optional<PictureCounts> counts;
      if (pictures) {
        counts = pictures->counts();
        counts->waiting = pictures->picturesInFlight();
      }
      printErrText(summaryLine(notice.summary, options.batch, seconds(), log.jsonLines(),
                               counts ? &*counts : nullptr));
      service.ready(notice.summary);
    }
    log.note(noticeText(notice));
    if (!notice.hint.empty()) log.note(notice.hint);
  };
  // Before anything is read or written: one watch per output folder.
  WatchLocks lock = lockOutputFolder(options.batch);
  if (lock.refused) return refuseSecondWatch(log, *lock.refused);
  if (!lock.unlocked.empty()) log.note(lock.unlocked + ": no lock against a second watch");
  WatchRequest request{
      options.batch, options.rescanSeconds, options.keyMessageFolder, options.stationKeyFile, {}};
  if (status.wanted() || service.wanted()) {
    request.onIdle = [&](const BatchResult& counts, const KeyRing& ring) {
      std::optional<std::chrono::milliseconds> wait;
      if (status.wanted()) wait = status.idle(counts, ring);
      if (std::optional<std::chrono::milliseconds> next = service.idle(counts)) {
        wait = wait ? std::min(*wait, *next) : *next;
      }
      return wait;
    };
  }
  if (pictures) {
    // Before each wait: the pictures whose wait has passed are written, and
    // the watch wakes for the next one's.
    request.onIdle = [&, statusIdle = request.onIdle](const BatchResult& counts,
                                                      const KeyRing& ring) {
      std::optional<std::chrono::milliseconds> wait;
      if (statusIdle) wait = statusIdle(counts, ring);
      const int64_t now = millisecondsNow();
      std::string lines = pictures->expire(now);
      if (!lines.empty()) {
        printOutText(lines);
        finishStandardOutput();
      }
      if (std::optional<int64_t> deadline = pictures->nextDeadline()) {
        std::chrono::milliseconds until(std::max<int64_t>(*deadline - now, 0) + 1);
        if (!wait || until < *wait) wait = until;
      }
      return wait;
    };
    // The segments on the disk are taken by the first pass only: a later
    // walk (events lost, --rescan) finds those in flight up to date again.
    request.onUpToDate = [&](const FileResult& result) {
      if (!firstPassDone) printOutText(pictures->takeUpToDate(result, std::nullopt));
    };
  }
  WatchResult result = runWatch(request, onFile, onNotice, onReported);
  if (std::optional<int> failed = failedStart(log, result)) return *failed;
  service.stopping();
  finishStandardOutput();
  if (status.wanted()) status.finish(result.total);
  log.note("stopped");
  // Pictures still in flight are left: their segments are on the disk, and
  // the next start takes them.
  std::optional<PictureCounts> pictureCounts;
  if (pictures) {
    pictureCounts = pictures->counts();
    pictureCounts->waiting = pictures->picturesInFlight();
  }
  printErrText(summaryLine(result.total, options.batch, seconds(), log.jsonLines(),
                           pictureCounts ? &*pictureCounts : nullptr));
  return 0;
}

}  // namespace xrit::tovimar
