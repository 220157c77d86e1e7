// The POSIX variant of the operating-system calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  if (!file.isOpen()) return file;
  struct stat st;
  if (::fstat(result, &st) != 0 || S_ISDIR(st.st_mode)) return FileHandle();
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
                               const ReadInterrupt* interrupt) {
  intptr_t wake = interrupt != nullptr ? interrupt->wakeHandle() : -1;
  size_t done = 0;
  while (done < size) {
    if (!waitForInput(fd(file), interrupt, wake)) return std::nullopt;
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

bool leadsToFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string systemErrorText() { return std::strerror(errno); }

FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken) {
  // O_EXCL with O_CREAT fails on anything that stands at the path, a
  // dangling link included, and never follows a link.
  int result =
      openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                   secret ? 0600 : 0666);
  nameTaken = result < 0 && errno == EEXIST;
  return FileHandle(result);
}

bool endsInSeparator(const std::string& path) { return !path.empty() && path.back() == '/'; }

size_t fileNameOffset(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

bool replaceFile(const std::string& from, const std::string& to) {
  std::optional<Folder> folder = openFolderOf(to);
  if (!folder) return false;
  size_t name = fileNameOffset(to);
  if (fileNameOffset(from) != name || from.compare(0, name, to, 0, name) != 0) return false;
  return replaceFileIn(*folder, from.substr(name), to.substr(name));
}

std::optional<Folder> openFolderOf(const std::string& path) {
  Folder folder;
  folder.path = folderOf(path);
  folder.handle =
      FileHandle(openRetrying(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!folder.handle.isOpen()) return std::nullopt;
  return folder;
}

bool isFolderIn(const Folder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(fd(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken) {
  // O_EXCL with O_CREAT fails on anything that stands at the path, a
  // dangling link included, and never follows a link.
  int result;
  do {
    result = ::openat(fd(folder.handle), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      secret ? 0600 : 0666);
  } while (result < 0 && errno == EINTR);
  nameTaken = result < 0 && errno == EEXIST;
  return FileHandle(result);
}

namespace {

// "/proc/self/fd/N": how an unnamed file is named by a process without the
// right to link a descriptor directly.
void descriptorPath(int file, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
}

}  // namespace

FileHandle createUnnamedFileIn(const Folder& folder, bool secret) {
#ifdef O_TMPFILE
  int result;
  do {
    result = ::openat(fd(folder.handle), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC | O_NOCTTY,
                      secret ? 0600 : 0666);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FileHandle();
  FileHandle file(result);
  // Naming it later goes through /proc: without /proc it could never be named.
  char path[32];
  descriptorPath(result, path);
  if (::access(path, F_OK) != 0) return FileHandle();
  return file;
#else
  static_cast<void>(folder);
  static_cast<void>(secret);
  return FileHandle();
#endif
}

bool nameUnnamedFile(const FileHandle& file, const Folder& folder, const std::string& name,
                     bool& nameTaken) {
  char path[32];
  descriptorPath(fd(file), path);
  int result = ::linkat(AT_FDCWD, path, fd(folder.handle), name.c_str(), AT_SYMLINK_FOLLOW);
  nameTaken = result != 0 && errno == EEXIST;
  return result == 0;
}

bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to,
                   bool flushFolder) {
  if (::renameat(fd(folder.handle), from.c_str(), fd(folder.handle), to.c_str()) != 0) {
    return false;
  }
  if (flushFolder) syncFolder(folder);
  return true;
}

void syncFolder(const Folder& folder) {
  // The rename itself is durable only once the folder is flushed. The new
  // file is complete and in place by now, so a folder that cannot be flushed
  // (some file systems refuse it) does not undo the run.
  static_cast<void>(::fsync(fd(folder.handle)));
}

bool syncFileSystem(const FileHandle& file) {
#ifdef __linux__
  return ::syncfs(fd(file)) == 0;
#else
  static_cast<void>(file);
  return false;
#endif
}

std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) {
  DIR* folder = ::opendir(path.c_str());
  if (folder == nullptr) return std::nullopt;
  std::vector<FolderEntry> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry found{name, FolderEntry::Type::other};
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    if (type == DT_REG) found.type = FolderEntry::Type::file;
    if (type == DT_DIR) found.type = FolderEntry::Type::folder;
    if (type == DT_LNK) found.type = FolderEntry::Type::link;
    entries.push_back(std::move(found));
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(folder);
  if (failed) return std::nullopt;
  return entries;
}

std::optional<std::pair<uint64_t, uint64_t>> folderIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino)};
}

std::optional<int64_t> modificationTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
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

bool makeFolders(const std::string& path) {
  if (path.empty() || leadsToFolder(path)) return true;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash != 0 && !makeFolders(path.substr(0, slash))) {
    return false;
  }
  return ::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && leadsToFolder(path));
}

size_t openFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> expandArgument(const std::string& argument) { return {argument}; }

bool removeFileIn(const Folder& folder, const std::string& name) {
  return ::unlinkat(fd(folder.handle), name.c_str(), 0) == 0;
}

namespace {

// The CPUs a control group's quota allows, rounded up; nothing without one.
std::optional<unsigned> quotaCpus() {
  auto cpusOf = [](double quota, double period) -> std::optional<unsigned> {
    if (quota <= 0 || period <= 0) return std::nullopt;
    double cpus = quota / period;
    return static_cast<unsigned>(cpus) + (cpus > static_cast<unsigned>(cpus) ? 1u : 0u);
  };
  // cgroup v2: "max 100000" or "50000 100000".
  if (std::FILE* file = std::fopen("/sys/fs/cgroup/cpu.max", "r")) {
    char quota[32] = {};
    double period = 0;
    int read = std::fscanf(file, "%31s %lf", quota, &period);
    std::fclose(file);
    if (read == 2 && std::strcmp(quota, "max") != 0) return cpusOf(std::atof(quota), period);
    return std::nullopt;
  }
  // cgroup v1: a quota of -1 is none.
  double quota = -1, period = 0;
  if (std::FILE* file = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "r")) {
    if (std::fscanf(file, "%lf", &quota) != 1) quota = -1;
    std::fclose(file);
  }
  if (std::FILE* file = std::fopen("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "r")) {
    if (std::fscanf(file, "%lf", &period) != 1) period = 0;
    std::fclose(file);
  }
  return cpusOf(quota, period);
}

}  // namespace

unsigned usableCpuCount() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  if (std::optional<unsigned> quota = quotaCpus()) count = std::min(count, std::max(*quota, 1u));
  return count;
}

namespace {

// The signals whose default action ends the process and that can be held
// back: each removes the temporary file first. SIGXFSZ is not among them:
// prepareSignals() ignores it, so that a file size limit fails the write.
constexpr int kHeldSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2,
    SIGALRM,   SIGPIPE, SIGPROF, SIGVTALRM, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Faults: they come from the thread that caused them and cannot be held
// back, but they too remove the temporary file on their way.
constexpr int kFaultSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

void addHeldSignals(sigset_t& set) {
  for (int signal : kHeldSignals) sigaddset(&set, signal);
#ifdef SIGRTMIN
  // Real-time signals end the process by default too.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
}

// The temporary files and the folders that hold them, as the handler reads
// them: a slot's name pointer is published last and taken first.
struct TemporarySlot {
  std::atomic<bool> claimed{false};
  std::atomic<int> folder{-1};
  std::atomic<const char*> name{nullptr};
};
TemporarySlot temporaries[kTemporaryFileSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void removeTemporaryAndDie(int signal) {
  // Only async-signal-safe calls here: unlinkat, sigaction, sigprocmask, raise.
  int saved = errno;
  for (TemporarySlot& slot : temporaries) {
    const char* name = slot.name.exchange(nullptr);
    if (name != nullptr) ::unlinkat(slot.folder.load(), name, 0);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  errno = saved;
}

void installHandler(int signal, const sigset_t& mask) {
  struct sigaction old;
  if (::sigaction(signal, nullptr, &old) != 0) return;
  // A signal that the caller ignores (nohup, a background job) stays ignored.
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = removeTemporaryAndDie;
  action.sa_mask = mask;
  ::sigaction(signal, &action, nullptr);
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // While the handler runs, every other such signal waits.
  sigset_t mask;
  sigemptyset(&mask);
  addHeldSignals(mask);
  for (int signal : kFaultSignals) sigaddset(&mask, signal);
  for (int signal : kHeldSignals) installHandler(signal, mask);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installHandler(signal, mask);
#endif
  for (int signal : kFaultSignals) installHandler(signal, mask);
}

}  // namespace

void prepareSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
}

int registerTemporaryFile(const Folder& folder, const char* name) {
  installHandlers();
  for (int i = 0; i < kTemporaryFileSlots; ++i) {
    bool expected = false;
    if (!temporaries[i].claimed.compare_exchange_strong(expected, true)) continue;
    temporaries[i].folder.store(fd(folder.handle));
    temporaries[i].name.store(name);
    return i;
  }
  return -1;
}

void unregisterTemporaryFile(int slot) {
  if (slot < 0 || slot >= kTemporaryFileSlots) return;
  temporaries[slot].name.store(nullptr);
  temporaries[slot].claimed.store(false);
}

void prepareStandardOutput() {}

void printOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

bool finishStandardOutput() {
  bool flushed = std::fflush(stdout) == 0;
  return flushed && std::ferror(stdout) == 0;
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

static_assert(sizeof(sigset_t) <= sizeof(SignalsHeld::Storage) &&
                  alignof(sigset_t) <= alignof(SignalsHeld::Storage),
              "SignalsHeld's storage cannot hold a signal set");

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  addHeldSignals(set);
  ::pthread_sigmask(SIG_BLOCK, &set, new (&saved_) sigset_t);
}

SignalsHeld::~SignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(&saved_)), nullptr);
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
    return opened;
  }
  FileHandle file(result);
  struct stat st;
  if (::fstat(result, &st) != 0) {
    opened.error = std::strerror(errno);
    return opened;
  }
  opened.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (!S_ISREG(st.st_mode)) {
    opened.error = "no regular file stands there now";
    return opened;
  }
  if (expected && *expected != opened.identity) {
    opened.error = "another file stands there now";
    return opened;
  }
  opened.file = std::move(file);
  return opened;
}

bool isRegularFileItself(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace xrit
