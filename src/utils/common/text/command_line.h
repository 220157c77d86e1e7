// The command line of both programs: options in front of the arguments.
//
//   -o PATH, -oPATH, --output PATH, --output=PATH   an option with a value
//   --xrit                                          a switch
//   --                                              ends the options
//
// Options may stand anywhere among the arguments, as GNU programs take
// them; "--" ends them, and a "-" alone is an argument. The two-argument
// form of each program stays as it always was: when exactly two arguments
// are given and neither is exactly one of the options, both are arguments,
// even if they begin with "-".
#ifndef XRIT_COMMON_TEXT_COMMAND_LINE_H
#define XRIT_COMMON_TEXT_COMMAND_LINE_H

#include <span>
#include <string>
#include <vector>

namespace xrit {

struct KnownOption {
  int id;
  const char* longName;  // without the leading "--"; null for none
  char shortName;        // 0 for none
  bool takesValue;
};

struct ParsedOption {
  int id;
  std::string value;  // "" for a switch
};

struct CommandLine {
  std::vector<ParsedOption> options;
  std::vector<std::string> arguments;
  std::string error;  // why the command line is wrong; "" when it is not
  // What some arguments look like they were meant to be ("/o" for "-o", a
  // quote that cmd kept and that joined the arguments after it), for the
  // program to show when the command line does not work out.
  std::vector<std::string> hints;
};

// Parses argv[1] to argv[argc - 1]. `help` is the id that "/?" stands for
// on Windows, where programs take it for a request for help.
CommandLine parseCommandLine(int argc, const char* const* argv, std::span<const KnownOption> known,
                             int help);

}  // namespace xrit

#endif  // XRIT_COMMON_TEXT_COMMAND_LINE_H
