// What the POSIX variants of the operating-system layer share.
#ifndef XRIT_COMMON_OS_POSIX_CALLS_H
#define XRIT_COMMON_OS_POSIX_CALLS_H

#include <fcntl.h>

#include <cerrno>

#include "utils/common/os/files.h"

namespace xrit {

inline int fd(const FileHandle& file) { return static_cast<int>(file.native()); }

inline int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int result;
  do {
    result = ::open(path, flags, mode);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace xrit

#endif  // XRIT_COMMON_OS_POSIX_CALLS_H
