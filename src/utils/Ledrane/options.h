// Ledrane's command line as one set of options, and what the program says
// about its own use: the help of --help and the version of --version.
#ifndef XRIT_LEDRANE_OPTIONS_H
#define XRIT_LEDRANE_OPTIONS_H

#include <string>
#include <vector>

#include "utils/Ledrane/run.h"

namespace xrit::ledrane {

struct Options {
  enum class Mode { run, help, version } mode = Mode::run;
  KeyMessageRequest request;
  // What some arguments look like they were meant to be, shown when the
  // command line or the run does not work out.
  std::vector<std::string> hints;
};

// Parses argv[1] to argv[argc - 1] into `options`; the reason the command
// line is wrong, or "".
std::string parseOptions(int argc, const char* const* argv, Options& options);

// --help.
extern const char* const kHelpText;

// --version: the program's version and the cipher library's in use.
std::string versionText();

}  // namespace xrit::ledrane

#endif  // XRIT_LEDRANE_OPTIONS_H
