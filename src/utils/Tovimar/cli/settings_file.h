// A settings file: more of the command line, one option or argument a
// line, for a service whose folders hold spaces that no environment
// variable keeps whole.
//
//   # a comment line            ignored, as is a blank line
//   -k /srv/xrit/keys/day one.dec   an option and its value, split at the
//                                   first space (or at '=' of a long one)
//   -o                          an option alone: the next line is its
//   /srv/xrit/out folder        value, taken whole
//   /srv/xrit/received A        an argument, taken whole
//   --                          every line after it is an argument
//
// Spaces and tabs around a line are dropped, and so is the CR of a CR LF
// line end: a name that begins or ends with a space is given on the
// command line instead. A UTF-8 byte order mark at the start is passed over.
#ifndef XRIT_TOVIMAR_CLI_SETTINGS_FILE_H
#define XRIT_TOVIMAR_CLI_SETTINGS_FILE_H

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/common/text/command_line.h"

namespace xrit::tovimar {

struct Settings {
  std::vector<ParsedOption> options;
  std::vector<size_t> optionLines;  // the line each option stands on
  std::vector<std::string> arguments;
  std::string error;  // "FILE:LINE: why" or "FILE: why"; "" when all is well
};

// The settings in `text`, read from `path` (named in the errors). `nested`
// is the id of the option that names a settings file, which no settings
// file may hold.
Settings parseSettings(const std::string& path, std::string_view text,
                       std::span<const KnownOption> known, int nested);

// Reads the settings file at `path` and parses it.
Settings readSettings(const std::string& path, std::span<const KnownOption> known, int nested);

// The most a settings file may hold, in bytes.
constexpr size_t kSettingsFileLimit = 65536;

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_SETTINGS_FILE_H
