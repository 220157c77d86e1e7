/*
 * Turns Ledrane's command line into an Options and supplies the help and version texts. The shared
 * command line parser matches the arguments against a table of known options, and its result is
 * then reduced to a mode and a request. An empty string from the parse means success, and the
 * caller must test it before it acts on the mode. The request's two paths and key are complete
 * only in run mode.
 */
#include "utils/Ledrane/options.h"

#include "cipher/des.h"
#include "utils/common/text/command_line.h"
#include "xrit_version.h"

namespace xrit::ledrane {
namespace {

enum Option { kOutput, kHelp, kVersion };

// Each row gives the id, the long name, the short letter and whether a value follows; nullptr or 0
// marks a name the option lacks. Two rows share kHelp, so -? needs no case of its own.
constexpr KnownOption kOptions[] = {
    {kOutput, "output", 'o', true},
    {kHelp, "help", 'h', false},
    {kHelp, nullptr, '?', false},  // -? as many programs of both systems take it
    {kVersion, "version", 0, false},
};

}  // namespace

// Keep this in step with kOptions and the status codes. The number in brackets is the code's low 8
// bits: -5 shows as 256 - 5 = 251.
const char* const kHelpText =
    "Ledrane: decrypts a key message (550 bytes, 30 DES keys encrypted under the\n"
    "station key) with the station key, and writes the clear keys as a key table\n"
    "for Tovimar.\n"
    "\n"
    "Usage:\n"
    "  Ledrane [-o PATH] KEY_MESSAGE STATION_KEY\n"
    "  Ledrane --help | -? | --version\n"
    "\n"
    "STATION_KEY is 12 hexadecimal digits.\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH  write the key table to PATH; into PATH when it is a folder\n"
    "                     or ends in a separator (a folder made when missing)\n"
    "  -h, -?, --help     print this help\n"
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

// Needs no DES object, since libraryVersion() initialises libgcrypt itself.
std::string versionText() {
  return std::string("Ledrane ") + XRIT_VERSION + "\nlibgcrypt " + DES::libraryVersion() + "\n";
}

std::string parseOptions(int argc, const char* const* argv, Options& options) {
  CommandLine line = parseCommandLine(argc, argv, kOptions, kHelp);
  // Copied before the error return, because main prints the hints after a refused command line
  // too.
  options.hints = line.hints;
  if (!line.error.empty()) return line.error;
  for (const ParsedOption& option : line.options) {
    if (option.id == kHelp) options.mode = Options::Mode::help;
    // Help wins over version in either order: a later --version leaves it alone, and a later
    // --help replaces version.
    if (option.id == kVersion && options.mode != Options::Mode::help) {
      options.mode = Options::Mode::version;
    }
    // When the option is repeated, the last value stands.
    if (option.id == kOutput) options.request.output = option.value;
  }
  // Help and version return before the count, so they work without arguments.
  if (options.mode != Options::Mode::run) return "";
  // A third argument is refused like a missing one. The key's digits are not checked here; a bad
  // key has a status of its own, badStationKey.
  if (line.arguments.size() != 2) return "a key message and a station key are needed";
  options.request.messagePath = line.arguments[0];
  options.request.stationKey = line.arguments[1];
  return "";
}

}  // namespace xrit::ledrane
