// The POSIX variant of console.h.
#include "utils/common/os/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>

#include "utils/common/os/posix/calls.h"
#include "utils/common/os/signals.h"

namespace xrit {

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void openStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one. Read-only, so that a write to
    // a standard output that was closed fails as it would have.
    int opened = openRetrying("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened < 0) {
      // No /dev/null (a bare chroot): the read end of a pipe holds the place.
      int ends[2];
      if (::pipe(ends) == 0) ::close(ends[1]);
    }
  }
}

void prepareStandardOutput() {}

bool appendStandardStreamsTo(const std::string& path, SystemError* error) {
  int log = openRetrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
  if (log < 0) {
    noteSystemError(error);
    return false;
  }
  bool moved = ::dup2(log, STDOUT_FILENO) >= 0 && ::dup2(log, STDERR_FILENO) >= 0;
  if (!moved) noteSystemError(error);
  if (::close(log) != 0 && moved) {
    noteSystemError(error);
    return false;
  }
  return moved;
}

ProgramArguments::ProgramArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

namespace {

// Writes to standard output or standard error. The descriptor stays as the
// shell made it (blocking: it is shared with other programs), so each write
// waits for room first, in slices, and is never larger than a pipe takes at
// once. Once a signal that ends the run is pending (held while outputs are
// put in place and listed), a reader that takes nothing for
// kStopBoundMilliseconds loses what is left: the stop never waits longer.
class StandardStream {
 public:
  explicit StandardStream(int descriptor) : descriptor_(descriptor) {
    struct stat st;
    if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode)) pieceSize_ = 1 << 20;
    interactive_ = ::isatty(descriptor) == 1;
  }

  void write(std::string_view text, bool flush) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    // The buffer never grows once made: a line goes out even where no
    // memory is left (what was buffered first, then a line too long for it).
    if (buffer_.capacity() < kBufferSize) buffer_.reserve(kBufferSize);
    if (buffer_.size() + text.size() > buffer_.capacity()) drain();
    if (text.size() > buffer_.capacity()) {
      if (!writeBounded(text.data(), text.size())) failed_ = true;
      return;
    }
    buffer_.append(text);
    if (flush || interactive_ || buffer_.size() >= kBufferSize) drain();
  }

  bool finish() {
    std::lock_guard lock(mutex_);
    drain();
    return !failed_;
  }

 private:
  static constexpr size_t kBufferSize = 16 * 1024;
  static constexpr int kSliceMilliseconds = 50;

  void drain() {
    if (!failed_ && !writeBounded(buffer_.data(), buffer_.size())) failed_ = true;
    buffer_.clear();
  }

  bool writeBounded(const char* data, size_t size) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> stopSeen;
    for (size_t done = 0; done < size;) {
      if (!stopSeen && stopPending()) stopSeen = Clock::now();
      if (stopSeen &&
          Clock::now() - *stopSeen >= std::chrono::milliseconds(kStopBoundMilliseconds)) {
        return false;
      }
      struct pollfd room = {descriptor_, POLLOUT, 0};
      int ready = ::poll(&room, 1, kSliceMilliseconds);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      // A descriptor poll cannot wait on is written as it is.
      ssize_t n = ::write(descriptor_, data + done, std::min(size - done, pieceSize_));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int descriptor_;
  size_t pieceSize_ = PIPE_BUF;  // what a pipe or a terminal takes without blocking
  bool interactive_ = false;     // a terminal: each text shows at once
  std::mutex mutex_;
  std::string buffer_;
  bool failed_ = false;
};

StandardStream& standardOutput() {
  static StandardStream stream(STDOUT_FILENO);
  return stream;
}

}  // namespace

void printOut(std::string_view text) { standardOutput().write(text, false); }

bool finishStandardOutput() { return standardOutput().finish(); }

void printErr(std::string_view text) {
  static StandardStream stream(STDERR_FILENO);
  stream.write(text, true);
}

// ---- Standard streams

bool standardStreamsShareOutput() {
  struct stat out, err;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  if (out.st_dev == err.st_dev && out.st_ino == err.st_ino) return true;
  // One terminal reached through two device files.
  return S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && ::isatty(STDOUT_FILENO) == 1 &&
         out.st_rdev == err.st_rdev;
}

}  // namespace xrit
