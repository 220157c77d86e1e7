// Ledrane: decrypts a key message under the station key and writes the clear
// keys as a key table next to it.
#include <new>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "utils/Ledrane/run.h"
#include "utils/common/os/console.h"
#include "utils/common/os/program_start.h"
#include "utils/common/os/signals.h"
#include "utils/common/text/command_line.h"
#include "utils/common/text/shown_text.h"
#include "xrit_version.h"

namespace {

using xrit::KeyMessageStatus;

enum Option { kOutput, kHelp, kVersion };

constexpr xrit::KnownOption kOptions[] = {
    {kOutput, "output", 'o', true},
    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

constexpr const char* kHelpText =
    "Ledrane: decrypts a key message (550 bytes, 30 DES keys encrypted under the\n"
    "station key) with the station key, and writes the clear keys as a key table\n"
    "for Tovimar.\n"
    "\n"
    "Usage:\n"
    "  Ledrane [-o PATH] KEY_MESSAGE STATION_KEY\n"
    "  Ledrane --help | --version\n"
    "\n"
    "STATION_KEY is 12 hexadecimal digits.\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH  write the key table to PATH; into PATH when it is a folder\n"
    "                     or ends in a separator (a folder made when missing)\n"
    "  -h, --help         print this help\n"
    "      --version      print the version and the libgcrypt version in use\n"
    "  --                 end of options\n"
    "\n"
    "Options may stand before or after the arguments.\n"
    "\n"
    "Without -o the key table is the key message's path with \".dec\" appended. It\n"
    "is replaced only once complete, and only its owner can read it (on Windows,\n"
    "its owner and the system: an access list of its own, not its folder's).\n"
    "\n"
    "Exit status (on Windows, the negative number itself):\n"
    "    0        done\n"
    "    1        the station key is not the one the key message was made for\n"
    "   -1 (255)  wrong arguments or options, or an output path that is the input\n"
    "   -2 (254)  the key message cannot be opened, or memory ran out\n"
    "   -3 (253)  the key message is shorter than 550 bytes, or cannot be read\n"
    "   -4 (252)  the station key is not 12 hexadecimal digits\n"
    "   -5 (251)  the key table cannot be written\n"
    "   -6 (250)  the key table cannot be created\n"
    "   -8 (248)  the cipher library refuses DES (as in FIPS mode)\n"
    "   -9 (247)  standard output cannot be written; the key table is complete\n"
    "\n"
    "Example:\n"
    "  Ledrane EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2\n";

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

struct Options {
  enum class Mode { run, help, version } mode = Mode::run;
  xrit::KeyMessageRequest request;
  // What some arguments look like they were meant to be, shown when the
  // command line or the run does not work out.
  std::vector<std::string> hints;
};

// The command line as options, or the reason it is wrong.
std::string parseOptions(int argc, char** argv, Options& options) {
  xrit::CommandLine line = xrit::parseCommandLine(argc, argv, kOptions, kHelp);
  options.hints = line.hints;
  if (!line.error.empty()) return line.error;
  for (const xrit::ParsedOption& option : line.options) {
    if (option.id == kHelp) options.mode = Options::Mode::help;
    if (option.id == kVersion && options.mode != Options::Mode::help) {
      options.mode = Options::Mode::version;
    }
    if (option.id == kOutput) options.request.output = option.value;
  }
  if (options.mode != Options::Mode::run) return "";
  if (line.arguments.size() != 2) return "a key message and a station key are needed";
  options.request.messagePath = line.arguments[0];
  options.request.stationKey = line.arguments[1];
  return "";
}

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
  std::string wrong = parseOptions(argc, argv, options);
  if (!wrong.empty()) {
    int code = console.status(KeyMessageStatus::wrongArguments);
    console.hint(wrong + " (Ledrane --help tells more)");
    for (const std::string& hint : options.hints) console.hint(hint);
    return code;
  }
  switch (options.mode) {
    case Options::Mode::help:
      xrit::printOutText(kHelpText);
      return 0;
    case Options::Mode::version:
      xrit::printOutText(std::string("Ledrane ") + XRIT_VERSION + "\nlibgcrypt " +
                         DES::libraryVersion() + "\n");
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
