// What Tovimar says about its own use: the help of --help, the version of
// --version, and the usage printed for a command line that is wrong. Kept
// apart from the parsing: the help text is long, and it is the one part
// of the program's words a reader looks for on its own.
#ifndef XRIT_TOVIMAR_CLI_HELP_H
#define XRIT_TOVIMAR_CLI_HELP_H

#include <string>
#include <vector>

#include "utils/Tovimar/cli/log.h"

namespace xrit::tovimar {

// --help.
extern const char* const kHelpText;

// --version: the program's version and the cipher library's in use.
std::string versionText();

// A command line that is wrong: the usage the program has always printed
// on standard output, then `reason` and `hints` on standard error.
// Returns the exit status.
int printUsage(const Log& log, const std::string& reason, const std::vector<std::string>& hints);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_HELP_H
