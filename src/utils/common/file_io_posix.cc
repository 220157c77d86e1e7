// The POSIX variant of the operating-system calls.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "utils/common/file_io.h"

namespace xrit {

namespace {

int fd(const FileHandle& file) { return static_cast<int>(file.native()); }

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int result;
  do {
    result = ::open(path, flags, mode);
  } while (result < 0 && errno == EINTR);
  return result;
}

// The folder that holds `path`: everything before its last slash.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileHandle::~FileHandle() {
  if (isOpen()) ::close(static_cast<int>(native_));
}

FileHandle openForReading(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; reads
  // are made blocking again below.
  int result = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  FileHandle file(result);
  if (!file.isOpen()) return file;
  struct stat st;
  if (::fstat(result, &st) != 0 || S_ISDIR(st.st_mode)) return FileHandle();
  int flags = ::fcntl(result, F_GETFL);
  if (flags < 0 || ::fcntl(result, F_SETFL, flags & ~O_NONBLOCK) != 0) return FileHandle();
  return file;
}

std::optional<FileKind> fileKind(const FileHandle& file) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return std::nullopt;
  FileKind kind;
  kind.regular = S_ISREG(st.st_mode);
  if (kind.regular) {
    if (st.st_size < 0) return std::nullopt;
    kind.size = static_cast<uint64_t>(st.st_size);
  }
  return kind;
}

std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd(file), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool seekTo(const FileHandle& file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::lseek(fd(file), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool writeAll(const FileHandle& file, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd(file), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool syncFile(const FileHandle& file) {
  int result;
  do {
    result = ::fsync(fd(file));
  } while (result != 0 && errno == EINTR);
  return result == 0;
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

bool closeFile(FileHandle& file) {
  intptr_t native = file.release();
  if (native == FileHandle::kClosed) return false;
  // On Linux the descriptor is gone even when close fails: never retry it.
  return ::close(static_cast<int>(native)) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool isFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

size_t fileNameOffset(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

bool replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  // The rename itself is durable only once the folder is flushed. The new
  // file is complete and in place by now, so a folder that cannot be flushed
  // (some file systems refuse it) does not undo the run.
  int folder = openRetrying(folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    static_cast<void>(::fsync(folder));
    ::close(folder);
  }
  return true;
}

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<const char*> temporaryPath{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void removeTemporaryAndDie(int signal) {
  // Only async-signal-safe calls here: unlink, sigaction, raise.
  const char* path = temporaryPath.exchange(nullptr);
  if (path != nullptr) ::unlink(path);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kCleanupSignals) {
    struct sigaction old;
    if (::sigaction(signal, nullptr, &old) != 0) continue;
    // A signal that the caller's shell ignores (nohup, a background job) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removeTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void registerTemporaryFile(const char* path) {
  installHandlers();
  temporaryPath.store(path);
}

void unregisterTemporaryFile() { temporaryPath.store(nullptr); }

void prepareStandardOutput() {}

static_assert(sizeof(sigset_t) <= sizeof(SignalsHeld::Storage) &&
                  alignof(sigset_t) <= alignof(SignalsHeld::Storage),
              "SignalsHeld's storage cannot hold a signal set");

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kCleanupSignals) sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, new (&saved_) sigset_t);
}

SignalsHeld::~SignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(&saved_)), nullptr);
}

}  // namespace xrit
