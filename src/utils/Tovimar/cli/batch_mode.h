// The batch form (-k): every file named decrypted, a result line per file
// in input order, a summary and, on a terminal, a progress line.
#ifndef XRIT_TOVIMAR_CLI_BATCH_MODE_H
#define XRIT_TOVIMAR_CLI_BATCH_MODE_H

#include "utils/Tovimar/cli/log.h"
#include "utils/Tovimar/cli/options.h"

namespace xrit::tovimar {

// Returns the exit status.
int runBatchMode(const Options& options, const Log& log);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_BATCH_MODE_H
