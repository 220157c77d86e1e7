// --watch: the folders kept decrypted, a result line per file as it
// arrives and the watch's own notices, until a stop.
#ifndef XRIT_TOVIMAR_CLI_WATCH_MODE_H
#define XRIT_TOVIMAR_CLI_WATCH_MODE_H

#include "utils/Tovimar/cli/log.h"
#include "utils/Tovimar/cli/options.h"

namespace xrit::tovimar {

// Returns the exit status.
int runWatchMode(const Options& options, const Log& log);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_WATCH_MODE_H
