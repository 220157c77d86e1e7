// --info: a report of the headers of each file; writes nothing.
#ifndef XRIT_TOVIMAR_CLI_INFO_MODE_H
#define XRIT_TOVIMAR_CLI_INFO_MODE_H

#include "utils/Tovimar/cli/log.h"
#include "utils/Tovimar/cli/options.h"

namespace xrit::tovimar {

// Returns the exit status.
int runInfoMode(const Options& options, const Log& log);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_INFO_MODE_H
