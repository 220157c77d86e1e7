// The POSIX variant of files.h.
#include "utils/common/os/files.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "utils/common/os/posix/calls.h"

namespace xrit {

FileHandle::~FileHandle() {
  if (isOpen()) ::close(static_cast<int>(native_));
}

FileHandle openForReading(const std::string& path, SystemError* error) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging here,
  // so that the wait for the writer below is one the program controls.
  int result = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A file that another program holds a lease on (file servers take them)
  // refuses a non-blocking open: a blocking one waits for the holder to
  // let go, as `cat` does.
  if (result < 0 && errno == EWOULDBLOCK) {
    result = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  FileHandle file(result);
  if (!file.isOpen()) {
    noteSystemError(error);
    return file;
  }
  struct stat st;
  if (::fstat(result, &st) != 0) return noteSystemError(error), FileHandle();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return noteSystemError(error), FileHandle();
  }
  if (S_ISFIFO(st.st_mode)) {
    // Wait for the writer, as a blocking open would: Linux reports a FIFO
    // readable or hung up only once a writer has come. Without this wait a
    // writer that starts a moment after the program finds nobody reading.
    struct pollfd wait = {result, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
  }
  // O_NONBLOCK means nothing to a regular file's reads; a FIFO's or a
  // device's are made blocking again.
  if (S_ISREG(st.st_mode)) return file;
  int flags = ::fcntl(result, F_GETFL);
  if (flags < 0 || ::fcntl(result, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return noteSystemError(error), FileHandle();
  }
  return file;
}

std::optional<FileKind> fileKind(const FileHandle& file, SystemError* error) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return noteSystemError(error), std::nullopt;
  FileKind kind;
  kind.regular = S_ISREG(st.st_mode);
  if (kind.regular) {
    if (st.st_size < 0) return std::nullopt;
    kind.size = static_cast<uint64_t>(st.st_size);
  }
  return kind;
}

ReadInterrupt::ReadInterrupt() = default;

void ReadInterrupt::arm() {
  int fds[2];
  if (wake_[0] < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_[0] = fds[0];
    wake_[1] = fds[1];
  }
}

ReadInterrupt::~ReadInterrupt() {
  for (intptr_t end : wake_) {
    if (end >= 0) ::close(static_cast<int>(end));
  }
}

void ReadInterrupt::fire() {
  fired_.store(true);
  if (wake_[1] >= 0) {
    const char byte = 1;
    static_cast<void>(::write(static_cast<int>(wake_[1]), &byte, 1));
  }
}

bool ReadInterrupt::fired() const {
  if (wake_[0] < 0) return fired_.load();
  struct pollfd wake = {static_cast<int>(wake_[0]), POLLIN, 0};
  return ::poll(&wake, 1, 0) > 0;
}

namespace {

// Waits until `file` has something to read, or the interrupt fired. False
// once it fired.
bool waitForInput(int file, const ReadInterrupt* interrupt, intptr_t wake) {
  if (interrupt == nullptr || wake < 0) return true;
  struct pollfd fds[2] = {{file, POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read itself tell what is wrong
    return (fds[1].revents & POLLIN) == 0;
  }
}

}  // namespace

std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size,
                               const ReadInterrupt* interrupt, SystemError* error) {
  intptr_t wake = interrupt != nullptr ? interrupt->wakeHandle() : -1;
  size_t done = 0;
  while (done < size) {
    if (!waitForInput(fd(file), interrupt, wake)) {
      errno = EINTR;
      return noteSystemError(error), std::nullopt;
    }
    ssize_t n = ::read(fd(file), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return noteSystemError(error), std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool seekTo(const FileHandle& file, uint64_t offset, SystemError* error) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EOVERFLOW;
    return noteSystemError(error), false;
  }
  if (::lseek(fd(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset)) {
    return true;
  }
  return noteSystemError(error), false;
}

bool writeAll(const FileHandle& file, std::span<const uint8_t> data, SystemError* error) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd(file), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return noteSystemError(error), false;
    }
    if (n == 0) {
      errno = EIO;
      return noteSystemError(error), false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool setModifiedTime(const FileHandle& file, int64_t nanoseconds, SystemError* error) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  if (times[1].tv_nsec < 0) {  // before 1970: the seconds count down, the nanoseconds up
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::futimens(fd(file), times) == 0) return true;
  return noteSystemError(error), false;
}

bool syncFile(const FileHandle& file, SystemError* error) {
  int result;
  do {
    result = ::fsync(fd(file));
  } while (result != 0 && errno == EINTR);
  if (result != 0) noteSystemError(error);
  return result == 0;
}

bool syncFileData(const FileHandle& file, SystemError* error) {
#ifdef __linux__
  int result;
  do {
    result = ::fdatasync(fd(file));
  } while (result != 0 && errno == EINTR);
  if (result != 0) noteSystemError(error);
  return result == 0;
#else
  return syncFile(file, error);
#endif
}

void startWriteBack(const FileHandle& file, uint64_t offset, uint64_t size) {
#ifdef __linux__
  static_cast<void>(::sync_file_range(fd(file), static_cast<off_t>(offset),
                                      static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE));
#else
  static_cast<void>(file);
  static_cast<void>(offset);
  static_cast<void>(size);
#endif
}

bool closeFile(FileHandle& file, SystemError* error) {
  intptr_t native = file.release();
  if (native == FileHandle::kClosed) {
    errno = EBADF;
    return noteSystemError(error), false;
  }
  // On Linux the descriptor is gone even when close fails: never retry it.
  if (::close(static_cast<int>(native)) == 0) return true;
  return noteSystemError(error), false;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

SystemError lastSystemError() { return {errno, std::strerror(errno)}; }

bool isPermissionDenied(const SystemError& error) {
  return error.code == EACCES || error.code == EPERM;
}

FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken) {
  // O_EXCL with O_CREAT fails on anything that stands at the path, a
  // dangling link included, and never follows a link.
  int result =
      openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                   secret ? 0600 : 0666);
  nameTaken = result < 0 && errno == EEXIST;
  return FileHandle(result);
}

bool holdWhileOpen(const FileHandle& file) { return ::flock(fd(file), LOCK_EX | LOCK_NB) == 0; }

namespace {

// When this process started, as file times count: a file modified since
// may belong to a run that has only just created it. Linux stamps files
// from its coarse clock, which lags the precise one by up to a tick: read
// by the precise clock, a file made just after the start could seem older.
const int64_t kProcessStart = [] {
  struct timespec now;
#ifdef CLOCK_REALTIME_COARSE
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  ::clock_gettime(CLOCK_REALTIME, &now);
#endif
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}();

}  // namespace

bool removeUnheldFile(const std::string& folder, const std::string& name) {
  FileHandle dir(openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!dir.isOpen()) return false;
  FileHandle file(
      ::openat(fd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat held, there;
  if (!file.isOpen() || ::fstat(fd(file), &held) != 0 || !S_ISREG(held.st_mode) ||
      held.st_uid != ::geteuid()) {
    return false;
  }
  if (int64_t{held.st_mtim.tv_sec} * 1000000000 + held.st_mtim.tv_nsec >= kProcessStart) {
    return false;
  }
  if (::flock(fd(file), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the file that was opened, not one put in its place meanwhile.
  if (::fstatat(fd(dir), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != held.st_dev || there.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(fd(dir), name.c_str(), 0) == 0;
}

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

// ---- Files taken from a folder walk

RegularFileOpen openRegularFile(const std::string& path,
                                const std::optional<FileIdentity>& expected) {
  RegularFileOpen opened;
  // O_NOFOLLOW refuses a link in the last place; O_NONBLOCK keeps a FIFO
  // from waiting for a writer. A file under a lease refuses a non-blocking
  // open: only a regular file has one, and a blocking open waits for it.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int result = openRetrying(path.c_str(), flags | O_NONBLOCK);
  if (result < 0 && errno == EWOULDBLOCK) result = openRetrying(path.c_str(), flags);
  if (result < 0) {
    opened.error = errno == ELOOP ? "a symbolic link stands there now" : std::strerror(errno);
    opened.denied = isPermissionDenied(lastSystemError());
    return opened;
  }
  FileHandle file(result);
  struct stat st;
  if (::fstat(result, &st) != 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  opened.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  opened.size = static_cast<uint64_t>(st.st_size);
  opened.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  opened.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return regularFileVerdict(std::move(file), std::move(opened), S_ISREG(st.st_mode), expected);
}

bool isRegularFileItself(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileIdentity> identityOf(const FileHandle& file) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<PathFacts> factsOfPath(const std::string& path, SystemError* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    noteSystemError(error);
    return std::nullopt;
  }
  PathFacts facts;
  facts.kind = S_ISREG(st.st_mode)   ? PathFacts::Kind::file
               : S_ISDIR(st.st_mode) ? PathFacts::Kind::folder
               : S_ISLNK(st.st_mode) ? PathFacts::Kind::link
                                     : PathFacts::Kind::other;
  facts.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  facts.size = static_cast<uint64_t>(st.st_size);
  facts.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  facts.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return facts;
}

std::optional<FileState> fileState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileState state;
  state.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  state.regular = S_ISREG(st.st_mode);
  state.size = static_cast<uint64_t>(st.st_size);
  state.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  state.changed = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return state;
}

}  // namespace xrit
