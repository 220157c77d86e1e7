// A lock that one process at a time holds on a file, for as long as it
// keeps the file open: the system lets it go when the process ends, however
// it ends (a kill that cannot be caught, a crash), so that no lock outlives
// its holder. posix/locks.cc (flock) and windows/locks.cc (LockFileEx) are
// the two variants.
#ifndef XRIT_COMMON_OS_LOCKS_H
#define XRIT_COMMON_OS_LOCKS_H

#include <cstdint>
#include <string>

#include "utils/common/os/files.h"
#include "utils/common/os/system_error.h"

namespace xrit {

// This process's id, as the system's tools show it.
uint64_t processId();

struct LockTry {
  enum class Outcome {
    taken,   // `file` holds the lock and the file holds `content`
    held,    // another process holds it; `holder` is what it wrote there
    failed,  // the file could not be made, opened or locked: `error`
  };
  Outcome outcome = Outcome::failed;
  FileHandle file;
  std::string holder;
  SystemError error;
};

// Opens `path`, made where it is missing (a regular file, never through a
// link; hidden on Windows), and takes its lock without waiting. Once it is
// taken, the file holds `content` alone, for others to read while the lock
// is held. The file stays when the lock ends: removing it would let a
// process that opened it meanwhile lock a file that no longer has a name.
LockTry lockFile(const std::string& path, const std::string& content);

}  // namespace xrit

#endif  // XRIT_COMMON_OS_LOCKS_H
