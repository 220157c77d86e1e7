// The POSIX variant of the operating-system calls.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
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

bool holdWhileOpen(const FileHandle& file) { return ::flock(fd(file), LOCK_EX | LOCK_NB) == 0; }

namespace {

// When this process started, as file times count: a file modified since
// may belong to a run that has only just created it.
const int64_t kProcessStart = [] {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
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

std::optional<std::string> fileText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char piece[512];
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) text.append(piece, n);
  std::fclose(file);
  return text;
}

// The CPUs that `quota` microseconds in each `period` give, rounded up.
std::optional<unsigned> cpusOf(double quota, double period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  double cpus = quota / period;
  return static_cast<unsigned>(cpus) + (cpus > static_cast<unsigned>(cpus) ? 1u : 0u);
}

// The quota of one cgroup folder: v2 "cpu.max" ("max 100000", "50000
// 100000"), or v1 cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us.
std::optional<unsigned> quotaIn(const std::string& folder, bool v2) {
  if (v2) {
    std::optional<std::string> max = fileText(folder + "/cpu.max");
    char quota[32] = {};
    double period = 0;
    if (!max || std::sscanf(max->c_str(), "%31s %lf", quota, &period) != 2) return std::nullopt;
    if (std::strcmp(quota, "max") == 0) return std::nullopt;
    return cpusOf(std::atof(quota), period);
  }
  std::optional<std::string> quota = fileText(folder + "/cpu.cfs_quota_us");
  std::optional<std::string> period = fileText(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpusOf(std::atof(quota->c_str()), std::atof(period->c_str()));
}

// The smallest quota of the cgroup `path` under `mount` and of every cgroup
// above it. A container often sees its own cgroup at the mount itself, with
// the path of the host's view: the levels that do not exist are passed over.
std::optional<unsigned> smallestQuotaUp(const std::string& mount, std::string path, bool v2) {
  std::optional<unsigned> smallest;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (std::optional<unsigned> quota = quotaIn(mount + path, v2)) {
      smallest = smallest ? std::min(*smallest, *quota) : *quota;
    }
    if (path.empty()) return smallest;
    path.erase(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  }
}

bool listsCpuController(const std::string& controllers) {
  for (size_t start = 0; start <= controllers.size();) {
    size_t comma = std::min(controllers.find(',', start), controllers.size());
    if (controllers.compare(start, comma - start, "cpu") == 0) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(const std::string& procSelfCgroup,
                                       const std::string& cgroupRoot) {
  std::optional<std::string> lines = fileText(procSelfCgroup);
  if (!lines) {
    std::optional<unsigned> v2 = quotaIn(cgroupRoot, true);
    return v2 ? v2 : quotaIn(cgroupRoot + "/cpu", false);
  }
  std::optional<unsigned> smallest;
  auto take = [&smallest](std::optional<unsigned> quota) {
    if (quota) smallest = smallest ? std::min(*smallest, *quota) : *quota;
  };
  // "0::/path" (v2), "4:cpu,cpuacct:/path" (v1).
  for (size_t start = 0; start < lines->size();) {
    size_t end = std::min(lines->find('\n', start), lines->size());
    std::string line = lines->substr(start, end - start);
    start = end + 1;
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(smallestQuotaUp(cgroupRoot, path, true));
    } else if (listsCpuController(controllers)) {
      for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        take(smallestQuotaUp(cgroupRoot + mount, path, false));
      }
    }
  }
  return smallest;
}

unsigned usableCpuCount() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  if (std::optional<unsigned> quota = cgroupCpuQuota("/proc/self/cgroup", "/sys/fs/cgroup"))
    count = std::min(count, std::max(*quota, 1u));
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

// Set by the handler before it removes the temporary files: from then on no
// temporary file is born. `births` counts the births under way (a file being
// created and registered); the handler waits for them, kBirthWaitMilliseconds
// at most, so that a file created on another thread meanwhile is registered,
// and removed, too.
std::atomic<bool> stopping{false};
std::atomic<int> births{0};
constexpr int kBirthWaitMilliseconds = 1000;

// A fault signal sent by another process, waiting to end the run the way a
// stop does: carried by kStopCarrier, a signal that is held like the stops.
std::atomic<int> deferredFault{0};
#ifdef SIGRTMIN
const int kStopCarrier = SIGRTMAX;
#else
const int kStopCarrier = SIGTERM;
#endif

void waitForBirths() {
  struct timespec step = {0, 1000000};
  for (int waited = 0; births.load() > 0 && waited < kBirthWaitMilliseconds; ++waited) {
    ::nanosleep(&step, nullptr);
  }
}

extern "C" void removeTemporaryAndDie(int signal) {
  // Only async-signal-safe calls here: unlinkat, nanosleep, sigaction,
  // sigprocmask, raise.
  int saved = errno;
  stopping.store(true);
  waitForBirths();
  for (TemporarySlot& slot : temporaries) {
    const char* name = slot.name.exchange(nullptr);
    if (name != nullptr) ::unlinkat(slot.folder.load(), name, 0);
  }
  // A fault sent from outside ends the process as that fault.
  if (int fault = deferredFault.load(); fault != 0) signal = fault;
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

// A fault of this process's own making (a bad access, abort()) ends it at
// once, its temporary files removed. The same signal sent by another process
// (a service manager's watchdog sends SIGABRT) is a request to stop: it is
// handed on to kStopCarrier, which waits, as any stop does, while the run
// puts outputs in place and lists them.
extern "C" void onFault(int signal, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
    int none = 0;
    deferredFault.compare_exchange_strong(none, signal);
    ::kill(::getpid(), kStopCarrier);
    return;
  }
  removeTemporaryAndDie(signal);
}

void installHandler(int signal, const sigset_t& mask, bool fault, bool evenIfIgnored = false) {
  struct sigaction old;
  if (::sigaction(signal, nullptr, &old) != 0) return;
  // A signal that the caller ignores (nohup, a background job) stays ignored.
  if (old.sa_handler == SIG_IGN && !evenIfIgnored) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  if (fault) {
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = removeTemporaryAndDie;
  }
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
  for (int signal : kHeldSignals) installHandler(signal, mask, false);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installHandler(signal, mask, false);
#endif
  // The carrier of a fault sent from outside must not be lost to an ignore.
  installHandler(kStopCarrier, mask, false, true);
  for (int signal : kFaultSignals) installHandler(signal, mask, true);
}

}  // namespace

void prepareSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
  // From the start: a fault sent from outside before any output exists
  // must wait, as a stop does, once outputs are being put in place.
  installHandlers();
}

TemporaryFileBirth::TemporaryFileBirth() {
  births.fetch_add(1);
  allowed_ = !stopping.load();
}

TemporaryFileBirth::~TemporaryFileBirth() { births.fetch_sub(1); }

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
  if (temporaries[slot].name.exchange(nullptr) == nullptr && stopping.load()) {
    // The handler took the name and is removing the file: the name must
    // outlive that, and the process ends in a moment.
    for (;;) ::pause();
  }
  temporaries[slot].claimed.store(false);
}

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

bool stopPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : kHeldSignals) {
    if (sigismember(&pending, signal) == 1) return true;
  }
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (sigismember(&pending, signal) == 1) return true;
  }
#endif
  return false;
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

}  // namespace xrit
