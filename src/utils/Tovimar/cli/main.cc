// Tovimar: finds the key for one XRIT file in a key table, decrypts the
// file's data field and writes it next to the file; or reports what XRIT
// files, key tables and key messages hold.
#include <new>
#include <string>

#include "utils/Tovimar/cli/batch_mode.h"
#include "utils/Tovimar/cli/decrypt_mode.h"
#include "utils/Tovimar/cli/help.h"
#include "utils/Tovimar/cli/info_mode.h"
#include "utils/Tovimar/cli/log.h"
#include "utils/Tovimar/cli/options.h"
#include "utils/Tovimar/cli/watch_mode.h"
#include "utils/Tovimar/status.h"
#include "utils/common/os/console.h"
#include "utils/common/os/program_start.h"

namespace {

using xrit::tovimar::Log;
using xrit::tovimar::Options;

// A log that cannot be opened: the output the run was to write cannot be.
const int kLogFailed = xrit::statusCode(xrit::TovimarStatus::writeFailed);

// --log: both streams appended to the file from here on; false, with the
// reason on standard error as it was, when it cannot be opened.
bool logTo(const std::string& path, const Log& log) {
  if (path.empty()) return true;
  xrit::SystemError error;
  if (xrit::appendStandardStreamsTo(path, &error)) return true;
  log.note(xrit::pathAndReason(path, error) + ": the log cannot be opened");
  return false;
}

// The mode the options ask for; its exit status.
int runMode(const Options& options, const Log& log) {
  switch (options.mode) {
    case Options::Mode::help:
      xrit::printOutText(xrit::tovimar::kHelpText);
      return 0;
    case Options::Mode::version:
      xrit::printOutText(xrit::tovimar::versionText());
      return 0;
    case Options::Mode::info:
      return xrit::tovimar::runInfoMode(options, log);
    case Options::Mode::batch:
      return xrit::tovimar::runBatchMode(options, log);
    case Options::Mode::watch:
      return xrit::tovimar::runWatchMode(options, log);
    case Options::Mode::decrypt:
      break;
  }
  return xrit::tovimar::runDecryptMode(options, log);
}

}  // namespace

// The one place where the program ends: after the mode, after memory that
// ran out anywhere in it, and after standard output that cannot be written.
int main(int argc, char** argv) {
  xrit::ProgramStart start(argc, argv);
  Log log;  // lines of text, until a batch or a watch with --json begins
  bool batchForm = false;
  int status;
  try {
    Options options;
    std::string wrong = xrit::tovimar::parseOptions(argc, argv, options);
    if (!wrong.empty()) {
      status = xrit::tovimar::printUsage(log, wrong, options.hints);
    } else {
      batchForm = options.batchForm();
      log = Log(batchForm && options.json);
      status = logTo(options.logPath, log) ? runMode(options, log) : kLogFailed;
    }
  } catch (const std::bad_alloc&) {
    // Whatever the run had begun is undone on the way here: a temporary
    // file is removed, an earlier output kept. A batch's standard output
    // holds result lines only: its reason goes to standard error alone.
    if (!batchForm)
      xrit::tovimar::printLine(xrit::statusMessage(xrit::TovimarStatus::cannotReadXrit));
    log.note(batchForm ? "out of memory: the run stopped" : "out of memory");
    status = xrit::statusCode(xrit::TovimarStatus::cannotReadXrit);
  }
  if (!xrit::finishStandardOutput() && status == 0) {
    log.note("standard output could not be written");
    return xrit::statusCode(xrit::TovimarStatus::standardOutputFailed);
  }
  return status;
}
