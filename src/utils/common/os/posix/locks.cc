// The POSIX variant of locks.h.
#include "utils/common/os/locks.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "utils/common/os/posix/calls.h"

namespace xrit {

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

namespace {

constexpr int kHolderReads = 50;  // 5 ms apart: what a holder has not written yet

// What the holder of the lock wrote in `file`: read again for a moment while
// it is empty, as a holder writes it just after it takes the lock.
std::string holderOf(int file) {
  char text[64];
  struct timespec step = {0, 5000000};
  for (int attempt = 0; attempt < kHolderReads; ++attempt) {
    ssize_t n = ::pread(file, text, sizeof text, 0);
    if (n > 0) return std::string(text, static_cast<size_t>(n));
    if (n < 0) break;
    ::nanosleep(&step, nullptr);
  }
  return "";
}

// An attempt that failed for the reason of the call that just failed.
LockTry failure() {
  LockTry attempt;
  noteSystemError(&attempt.error);
  return attempt;
}

}  // namespace

LockTry lockFile(const std::string& path, const std::string& content) {
  LockTry attempt;
  // O_NONBLOCK: a FIFO put at the path is never waited on; it is refused below.
  int opened = openRetrying(
      path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (opened < 0) return failure();
  FileHandle file(opened);
  struct stat st;
  if (::fstat(opened, &st) != 0) return failure();
  if (!S_ISREG(st.st_mode)) {
    attempt.error.text = "not a regular file";
    return attempt;
  }
  int locked;
  do {
    locked = ::flock(opened, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return failure();
    attempt.outcome = LockTry::Outcome::held;
    attempt.holder = holderOf(opened);
    return attempt;
  }
  if (::ftruncate(opened, 0) != 0) return failure();
  attempt.file = std::move(file);
  if (!writeAll(attempt.file, {reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                &attempt.error)) {
    attempt.file = FileHandle();
    return attempt;
  }
  attempt.outcome = LockTry::Outcome::taken;
  return attempt;
}

}  // namespace xrit
