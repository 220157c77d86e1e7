// Ledrane: decrypts a key message under the station key and writes the clear
// keys as a key table next to it.
#include <cstdio>
#include <string>

#include "cipher/des.h"
#include "utils/Ledrane/ledrane.h"
#include "utils/common/command_line.h"
#include "utils/common/file_guess.h"
#include "utils/common/file_io.h"
#include "utils/common/output_file.h"
#include "xrit_version.h"

namespace {

// Prints the message of a status code, with no line end, and returns the code.
int printStatus(int code) {
  const char* message = nullptr;
  switch (code) {
    case -1:
      message =
          "Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \r\n"
          "     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2";
      break;
    case -2:
      message = "Can not found input file path.";
      break;
    case -3:
      message = "Input data size must be 550 byte.";
      break;
    case -4:
      message = "Invalid input key.";
      break;
    case -5:
      message = "Can not write output file.";
      break;
    case -6:
      message = "Output file exists already.";
      break;
    case -8:
      message = "Can not set up the DES cipher.";
      break;
    case 1:
      message = "Decryption key is not correct.";
      break;
  }
  if (message != nullptr) xrit::printOut(message);
  return code;
}

// Standard output that cannot be written turns success into a failure of its own.
int finish(int code) {
  if (!xrit::finishStandardOutput() && code == 0) {
    xrit::printErr("Ledrane: standard output could not be written\n");
    return -9;
  }
  return code;
}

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
    "  -h, --help         print this help\n"
    "      --version      print the version and the libgcrypt version in use\n"
    "  --                 end of options\n"
    "\n"
    "Without -o the key table is the key message's path with \".dec\" appended. It\n"
    "is replaced only once complete, and is never readable by group or others.\n"
    "\n"
    "Exit status (on Windows, the negative number itself):\n"
    "    0        done\n"
    "    1        the station key is not the one the key message was made for\n"
    "   -1 (255)  wrong arguments or options, or an output path that is the input\n"
    "   -2 (254)  the key message cannot be opened\n"
    "   -3 (253)  the key message is shorter than 550 bytes, or cannot be read\n"
    "   -4 (252)  the station key is not 12 hexadecimal digits\n"
    "   -5 (251)  the key table cannot be written\n"
    "   -6 (250)  the key table cannot be created\n"
    "   -8 (248)  the cipher library refuses DES (as in FIPS mode)\n"
    "   -9 (247)  standard output cannot be written; the key table is complete\n"
    "\n"
    "Example:\n"
    "  Ledrane EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2\n";

void printHint(const std::string& text) { xrit::printErr("Ledrane: " + text + "\n"); }

void systemReason(const std::string& path, const std::string& reason) {
  if (!reason.empty()) printHint(path + ": " + reason);
}

void mixUpHint(const std::string& path) {
  if (std::optional<xrit::Guess> guess = xrit::guessFileAt(path)) {
    if (auto hint = xrit::mixUpHint(path, *guess, xrit::GivenAs::keyMessage)) printHint(*hint);
  }
}

struct Options {
  bool help = false, version = false;
  std::string output;  // "" for beside the key message
  std::string message, stationKey;
};

// The command line as options, or the reason it is wrong.
std::string parseOptions(int argc, char** argv, Options& options) {
  xrit::CommandLine line = xrit::parseCommandLine(argc, argv, kOptions, kHelp);
  if (!line.error.empty()) return line.error;
  for (const xrit::ParsedOption& option : line.options) {
    if (option.id == kHelp) options.help = true;
    if (option.id == kVersion) options.version = true;
    if (option.id == kOutput) options.output = option.value;
  }
  if (options.help || options.version) return "";
  if (line.arguments.size() != 2) return "a key message and a station key are needed";
  options.message = line.arguments[0];
  options.stationKey = line.arguments[1];
  return "";
}

// The key table's path: beside the key message, or as -o names it.
std::string outputPathOf(const Options& options) {
  std::string name = xrit::outputPathFor(options.message);
  if (options.output.empty()) return name;
  if (!xrit::leadsToFolder(options.output)) return options.output;
  return xrit::joinPath(options.output, name.substr(xrit::fileNameOffset(name)));
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  xrit::openStandardDescriptors();
  xrit::prepareStandardOutput();
  xrit::prepareSignals();
  return finish(run(argc, argv));
}

namespace {

int run(int argc, char** argv) {
  Options options;
  std::string wrong = parseOptions(argc, argv, options);
  if (!wrong.empty()) {
    printStatus(-1);
    printHint(wrong + " (Ledrane --help tells more)");
    return -1;
  }
  if (options.help) {
    xrit::printOut(kHelpText);
    return 0;
  }
  if (options.version) {
    xrit::printOut(std::string("Ledrane ") + XRIT_VERSION + "\nlibgcrypt " + DES::libraryVersion() +
                   "\n");
    return 0;
  }
  const std::string outputPath = outputPathOf(options);
  if (xrit::sameFile(outputPath, options.message)) {
    printHint("the output path " + outputPath + " is the key message: refused, nothing written");
    return -1;
  }

  uint8_t message[xrit::kKeyMessageSize];
  {
    xrit::SystemError error;
    xrit::FileHandle input = xrit::openForReading(options.message, &error);
    if (!input.isOpen()) {
      printStatus(-2);
      systemReason(options.message, error.text);
      return -2;
    }
    std::optional<size_t> n = xrit::readUpTo(input, message, sizeof message, nullptr, &error);
    if (n != sizeof message) {
      printStatus(-3);
      if (!n) systemReason(options.message, error.text);
      mixUpHint(options.message);
      return -3;
    }
  }

  std::optional<uint64_t> stationKey = xrit::stationKeyValue(options.stationKey.c_str());
  if (!stationKey) {
    xrit::wipe(message, sizeof message);
    return printStatus(-4);
  }

  // Every record is decrypted and tested before the output is touched, so a
  // wrong station key never truncates a good key table from an earlier run.
  xrit::KeyTableResult keys = xrit::buildKeyTable(xrit::KeyMessage(message), *stationKey);
  xrit::wipe(message, sizeof message);
  xrit::wipe(&*stationKey, sizeof *stationKey);
  if (keys.cipherFailed) {
    printStatus(-8);
    printHint(std::string("libgcrypt: ") + keys.cipherError);
    return -8;
  }
  if (keys.badRecord) {
    printStatus(1);
    mixUpHint(options.message);
    return 1;
  }

  // The table is written into a new private file beside the output and
  // renamed over it once complete: the output path never holds a partial
  // table, and a table that stood there is replaced, never written through.
  xrit::OutputFile output(outputPath, xrit::OutputKind::secret);
  if (!output.isOpen()) {
    xrit::wipe(keys.table.data(), keys.table.size());
    printStatus(-6);
    systemReason(outputPath, output.error());
    return -6;
  }
  bool stored = output.write(keys.table) && output.commit();
  xrit::wipe(keys.table.data(), keys.table.size());
  if (!stored) {
    printStatus(-5);
    systemReason(outputPath, output.error());
    return -5;
  }

  xrit::printOut("Output File Path: " + output.path() + "\r\n");
  xrit::printOut("Done.\r\n");
  return 0;
}

}  // namespace
