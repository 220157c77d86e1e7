// The two-argument form: one XRIT file decrypted with the key its key table
// holds, and the messages of the status table.
#ifndef XRIT_TOVIMAR_CLI_DECRYPT_MODE_H
#define XRIT_TOVIMAR_CLI_DECRYPT_MODE_H

#include "utils/Tovimar/cli/log.h"
#include "utils/Tovimar/cli/options.h"

namespace xrit::tovimar {

// Returns the exit status.
int runDecryptMode(const Options& options, const Log& log);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_DECRYPT_MODE_H
