#include "utils/Tovimar/cli/batch_mode.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/cli/file_hints.h"
#include "utils/Tovimar/cli/pictures.h"
#include "utils/Tovimar/cli/result_lines.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/status.h"
#include "utils/common/os/console.h"
#include "utils/common/os/signals.h"

namespace xrit::tovimar {
namespace {

// The progress line on standard error, on a terminal: rewritten in place,
// and cleared before each line of standard output where both streams show
// on one terminal, so that no result line is printed onto it.
class Progress {
 public:
  // Shown only where it is `allowed` (not in a JSON log) and standard error is a terminal.
  explicit Progress(bool allowed) : terminal_(allowed && standardErrorIsTerminal()) {
    shared_ = terminal_ && standardStreamsShareOutput();
  }

  void show(size_t done, size_t total, size_t failed) {
    if (!terminal_) return;
    auto now = std::chrono::steady_clock::now();
    if (ever_ && done != total && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    ever_ = true;
    std::string text = "Tovimar: " + std::to_string(done) + " of " + std::to_string(total) +
                       " files, " + std::to_string(failed) + " failed";
    // Spaces over what is left of a longer line before.
    std::string line = "\r";
    line += text;
    if (shown_ > text.size()) line.append(shown_ - text.size(), ' ');
    printErr(line);
    shown_ = text.size();
  }

  // Whether the progress line shares a terminal with the result lines.
  bool sharesOutput() const { return shared_; }

  // Before a line of standard output.
  void beforeOutput() {
    if (shared_) clear();
  }

  void clear() {
    if (shown_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_, ' ');
    blank += '\r';
    printErr(blank);
    shown_ = 0;
  }

 private:
  bool terminal_, shared_ = false, ever_ = false;
  size_t shown_ = 0;  // the width of the line shown; 0 for none
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

// The batch form: a result line per file, in input order; a summary, and on
// a terminal a progress line (not in a JSON log), on standard error.
int runBatchMode(const Options& options, const Log& log) {
  const auto started = std::chrono::steady_clock::now();
  Progress progress(!log.jsonLines());
  bool hinted = false;
  auto onResult = [&](const FileResult& result) {
    if (!hasLine(result)) return;
    if (!hinted) {
      for (const std::string& path : options.batch.keyTablePaths) keyTableMixUp(log, path);
    }
    hinted = true;
    progress.beforeOutput();
    // Out as soon as the files committed with it are listed: a line stands
    // for an output on the disk, whatever ends the run next, and a log that
    // takes both streams gets whole lines. A progress line that shares the
    // terminal is cleared before each line, which then goes out at once.
    printOutText(resultLine(result, options.json));
    if (progress.sharesOutput()) finishStandardOutput();
  };
  // With --assemble, each segment taken goes to its picture; the lines of
  // what that finishes go out with the group's.
  std::optional<PictureFeed> pictures;
  if (options.assemble) pictures.emplace(options, [&](const std::string& text) { log.note(text); });
  auto printPictures = [&](const std::string& lines) {
    if (lines.empty()) return;
    progress.beforeOutput();
    printOutText(lines);
    if (progress.sharesOutput()) finishStandardOutput();
  };
  auto onFile = [&](const FileResult& result) {
    onResult(result);
    if (pictures) printPictures(pictures->take(result, std::nullopt));
  };
  auto onUpToDate = [&](const FileResult& result) {
    printPictures(pictures->takeUpToDate(result, std::nullopt));
  };
  auto onProgress = [&](size_t done, size_t total, size_t failed) {
    progress.show(done, total, failed);
  };
  auto onReported = [&] {
    // A stop held back while the group was put in place: the pictures'
    // threads see it too and leave what they write within a few lines, so
    // their lines go out with the group's before the stop ends the run.
    if (pictures && stopPending()) printPictures(pictures->settle());
    finishStandardOutput();
  };
  // The key tables, read once before any file: one that cannot be read stops the run.
  KeyRingResult loaded = loadKeyRing(options.batch.keyTablePaths);
  for (const LeftOutFile& file : loaded.leftOut) {
    log.note(file.path + ": left out, not a key table: " + file.reason);
  }
  if (!loaded.ring) return keyTableUnread(log, loaded.failedPath, loaded.reason);
  BatchCallbacks callbacks{.onResult = onFile, .onProgress = onProgress, .onReported = onReported};
  // With --assemble, the pictures that the batch's segments finish are
  // written and listed as the run's end, in one hold with the last group's
  // lines: a stop that comes while the pictures' threads write them is
  // seen by those threads, which leave each picture cut short unwritten;
  // its line says so before the stop ends the run.
  if (pictures) {
    callbacks.onUpToDate = onUpToDate;
    callbacks.onEnd = [&] {
      // Those whose newest segment came longer than the wait ago, with
      // their gaps; the others are for a later pass.
      printPictures(pictures->finishBatch(millisecondsSince1970()));
      finishStandardOutput();
    };
  }
  BatchResult summary = runBatch(options.batch, *loaded.ring, callbacks);
  if (pictures) {
    if (size_t waiting = pictures->counts().waiting; waiting != 0) {
      log.note(std::to_string(waiting) + (waiting == 1 ? " picture waits" : " pictures wait") +
               " for segments within --assemble-wait: a later pass with --new completes " +
               (waiting == 1 ? "it" : "them"));
    }
  }
  finishStandardOutput();
  progress.clear();
  const bool failed = summary.failed != 0 || (pictures && pictures->counts().failed != 0);
  if (failed) log.notes(options.hints);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printErrText(summaryLine(summary, options.batch, seconds, log.jsonLines(),
                           pictures ? &pictures->counts() : nullptr));
  return statusCode(failed ? TovimarStatus::someFilesFailed : TovimarStatus::ok);
}

}  // namespace xrit::tovimar
