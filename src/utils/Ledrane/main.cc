// Ledrane: decrypts a key message under the station key and writes the clear
// keys as a key table next to it.
#include <new>
#include <string>

#include "utils/Ledrane/options.h"
#include "utils/Ledrane/run.h"
#include "utils/common/os/console.h"
#include "utils/common/os/program_start.h"
#include "utils/common/text/shown_text.h"

namespace {

using xrit::KeyMessageStatus;
using xrit::ledrane::Options;

// Standard output and the hints on standard error. A failure's message ends
// without a line end, as it always has; where both streams go to one
// terminal or one file, the hint after it starts a line of its own.
class Console {
 public:
  // Prints the message of `status` and returns its exit status.
  int status(KeyMessageStatus status) {
    const xrit::KeyMessageStatusRow& row = xrit::keyMessageStatusRow(status);
    const std::string message = row.message;
    xrit::printOut(message);
    if (!message.empty()) lineOpen_ = message.back() != '\n';
    return row.code;
  }

  void hint(const std::string& text) {
    if (lineOpen_ && xrit::standardStreamsShareOutput()) {
      // The message first; a failed write still shows when main finishes.
      static_cast<void>(xrit::finishStandardOutput());
      xrit::printErrText("\n");
    }
    lineOpen_ = false;
    xrit::printErrText("Ledrane: " + xrit::shownText(text) + "\n");
  }

  // The stderr line that names a path and the system's reason, where there is one.
  void systemReason(const std::string& path, const std::string& reason) {
    if (!reason.empty()) hint(path + ": " + reason);
  }

 private:
  bool lineOpen_ = false;
};

// Prints how the run ended, its messages in the order they have always
// come, and returns its exit status.
int report(Console& console, const xrit::KeyMessageRequest& request,
           const xrit::KeyMessageResult& result) {
  const int code = console.status(result.status);
  switch (result.status) {
    case KeyMessageStatus::refused:
      console.hint("the output path " + result.outputPath +
                   " is the key message: refused, nothing written");
      break;
    case KeyMessageStatus::cannotOpen:
    case KeyMessageStatus::tooShort:
      console.systemReason(request.messagePath, result.systemError);
      break;
    case KeyMessageStatus::cannotCreate:
    case KeyMessageStatus::cannotWrite:
      console.systemReason(result.outputPath, result.systemError);
      break;
    case KeyMessageStatus::cipherFailed:
      console.hint("libgcrypt: " + result.cipherError);
      break;
    case KeyMessageStatus::ok:
      xrit::printOut("Output File Path: " + result.outputPath + "\r\n");
      xrit::printOut("Done.\r\n");
      if (result.accessHint) console.hint(result.outputPath + ": " + *result.accessHint);
      break;
    case KeyMessageStatus::wrongArguments:
    case KeyMessageStatus::badStationKey:
    case KeyMessageStatus::wrongStationKey:
    case KeyMessageStatus::standardOutputFailed:
      break;
  }
  if (result.mixUpHint) console.hint(*result.mixUpHint);
  return code;
}

int run(Console& console, int argc, char** argv) {
  Options options;
  std::string wrong = xrit::ledrane::parseOptions(argc, argv, options);
  if (!wrong.empty()) {
    int code = console.status(KeyMessageStatus::wrongArguments);
    console.hint(wrong + " (Ledrane --help tells more)");
    for (const std::string& hint : options.hints) console.hint(hint);
    return code;
  }
  switch (options.mode) {
    case Options::Mode::help:
      xrit::printOutText(xrit::ledrane::kHelpText);
      return 0;
    case Options::Mode::version:
      xrit::printOutText(xrit::ledrane::versionText());
      return 0;
    case Options::Mode::run:
      break;
  }
  int code = report(console, options.request, xrit::decryptKeyMessageFile(options.request));
  if (code != 0) {
    for (const std::string& hint : options.hints) console.hint(hint);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  xrit::ProgramStart start(argc, argv);
  Console console;
  int code;
  try {
    code = run(console, argc, argv);
  } catch (const std::bad_alloc&) {
    // Every key, block and table the run held was wiped on the way here,
    // and a temporary file removed.
    code = console.status(KeyMessageStatus::cannotOpen);
    console.hint("out of memory");
  }
  // Standard output that cannot be written turns success into a failure of its own.
  if (!xrit::finishStandardOutput() && code == 0) {
    console.hint("standard output could not be written");
    return xrit::keyMessageStatusRow(KeyMessageStatus::standardOutputFailed).code;
  }
  return code;
}
