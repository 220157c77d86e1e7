#include "utils/Tovimar/cli/watch_mode.h"

#include <chrono>
#include <string>

#include "utils/Tovimar/cli/file_hints.h"
#include "utils/Tovimar/cli/result_lines.h"
#include "utils/Tovimar/status.h"
#include "utils/Tovimar/watch.h"
#include "utils/Tovimar/watch_lock.h"
#include "utils/common/os/console.h"
#include "utils/common/os/system_facts.h"

namespace xrit::tovimar {
namespace {

// A table the watch may not read: the words point at the permission, which
// a service's user often lacks for a table made by another.
std::string unreadable(const WatchNotice& notice) {
  return "cannot be read: " + notice.reason + " (the watch runs as " + processUserName() +
         "; the table must be readable by it)";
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

}  // namespace

// The watch: the first pass's summary, then a result line per file as it
// arrives, until a stop; then the summary of the whole watch. 0 after a stop.
int runWatchMode(const Options& options, const Log& log) {
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  bool hinted = false;
  auto onResult = [&](const FileResult& result) {
    if (!hasLine(result)) return;
    // As in the batch form: a key message given for a key table fails
    // every file, and is told once, before the first line.
    if (!hinted) {
      for (const std::string& path : options.batch.keyTablePaths) keyTableMixUp(log, path);
    }
    hinted = true;
    printOutText(resultLine(result, options.json));
  };
  // The lines of a group go out in one write once the group is on the
  // disk: each line stands for an output there, and a reader gets whole
  // lines.
  auto onReported = [] { finishStandardOutput(); };
  auto onNotice = [&](const WatchNotice& notice) {
    finishStandardOutput();
    if (notice.kind == WatchNotice::Kind::firstPassDone) {
      printErrText(summaryLine(notice.summary, options.batch, seconds(), log.jsonLines()));
    }
    log.note(noticeText(notice));
  };
  // Before anything is read or written: one watch per output folder.
  WatchLocks lock = lockOutputFolder(options.batch);
  if (lock.refused) return refuseSecondWatch(log, *lock.refused);
  if (!lock.unlocked.empty()) log.note(lock.unlocked + ": no lock against a second watch");
  WatchResult result =
      runWatch({options.batch, options.rescanSeconds}, onResult, onNotice, onReported);
  switch (result.end) {
    case WatchResult::End::keyTableUnread:
      return keyTableUnread(log, result.path, result.reason);
    case WatchResult::End::cannotWatch:
      log.note(result.path + ": cannot be watched: " + result.reason);
      return statusCode(TovimarStatus::cannotReadXrit);
    case WatchResult::End::stopped:
      break;
  }
  finishStandardOutput();
  log.note("stopped");
  printErrText(summaryLine(result.total, options.batch, seconds(), log.jsonLines()));
  return 0;
}

}  // namespace xrit::tovimar
