// What the modes say about the files they were given: the system's reason
// for a path, the hint for a file that looks like another kind, and a key
// table that cannot be read.
#ifndef XRIT_TOVIMAR_CLI_FILE_HINTS_H
#define XRIT_TOVIMAR_CLI_FILE_HINTS_H

#include <string>

#include "utils/Tovimar/cli/log.h"
#include "utils/common/format/file_guess.h"

namespace xrit::tovimar {

// The stderr line that names a path and the system's reason, where there is one.
void systemReason(const Log& log, const std::string& path, const std::string& reason);

// What a file given as `givenAs` looks like, when it looks like another kind.
void hintMixUp(const Log& log, const std::string& path, GivenAs givenAs);

// The hint for a key table that looks like a key message or an XRIT file,
// once, before the first result line: every file would fail with -7.
void keyTableMixUp(const Log& log, const std::string& path);

// A key table that cannot be read: its line (in a JSON log one JSON object),
// its reason and, when it looks like another kind of file, a hint. Returns
// the status.
int keyTableUnread(const Log& log, const std::string& path, const std::string& reason);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_FILE_HINTS_H
