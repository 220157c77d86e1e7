// The Linux variant of the folder watch: one inotify instance for every
// folder, and a pipe that wake() writes a byte to, both waited on in one
// poll() that has no time limit of its own.
#include "utils/common/os/folder_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "utils/common/os/files.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_error.h"

namespace xrit {

namespace {

// A file is complete once it is closed after writing or renamed in; a name
// made for a file may be one that arrived whole (a hard link, a file linked
// in from an unnamed one), of which nothing more is told; a subfolder counts
// once it exists. IN_EXCL_UNLINK: nothing more about a file removed while it
// is still open.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// With WatchFiles::everyChange, also a change of owner or mode. Each mask
// is added to the folder's watch (IN_MASK_ADD), which another path to it may
// share; only the paths that asked are told.
constexpr uint32_t kEveryChangeMask = kWatchMask | IN_ATTRIB;

// The events that end a folder's watch.
constexpr uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// At most this many reads of the queue per wait(): a flood of events is
// taken in parts, so that no wait() gathers without bound.
constexpr int kReadsPerWait = 16;

std::optional<WatchEventKind> entryKind(uint32_t mask, bool everyChange) {
  bool folder = (mask & IN_ISDIR) != 0;
  if ((mask & IN_CLOSE_WRITE) != 0 && !folder) return WatchEventKind::written;
  if ((mask & IN_MOVED_TO) != 0) {
    return folder ? WatchEventKind::folderAppeared : WatchEventKind::movedIn;
  }
  if ((mask & IN_CREATE) != 0) {
    return folder ? WatchEventKind::folderAppeared : WatchEventKind::created;
  }
  if ((mask & IN_ATTRIB) != 0 && everyChange && !folder) return WatchEventKind::attributesChanged;
  return std::nullopt;
}

// The system's words for a watch that cannot be added, and for the limit of
// watched folders per user, what it is and how to raise it.
WatchStatus addFailure() {
  SystemError error = lastSystemError();
  if (error.code != ENOSPC) return {false, error.text, false};
  return {false,
          "the system's limit of watched folders is reached (fs.inotify.max_user_watches); "
          "raise it with sysctl fs.inotify.max_user_watches=N",
          true};
}

// File systems whose changes made elsewhere raise no inotify event here, by
// their statfs magic numbers.
struct FileSystemKind {
  unsigned long magic;
  const char* name;
};
constexpr FileSystemKind kWithoutEvents[] = {
    {0x6969, "nfs"},       {0x517B, "smb"},     {0xFE534D42, "smb2"},  {0xFF534D42, "cifs"},
    {0x65735546, "fuse"},  {0x01021997, "9p"},  {0x00C36400, "ceph"},  {0x73757245, "coda"},
    {0x5346414F, "afs"},   {0x6B414653, "afs"}, {0x47504653, "gpfs"},  {0x0BD00BD0, "lustre"},
    {0x013111A8, "ibrix"}, {0x564C, "ncp"},     {0x7461636F, "ocfs2"}, {0x01161970, "gfs2"},
};

void closeIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

struct FolderWatch::State {
  int queue = -1;  // the inotify instance
  int wakeRead = -1;
  int wakeWrite = -1;
  // Two paths to one folder share one watch descriptor.
  std::map<int, std::vector<std::string>> folders;  // by watch descriptor
  std::map<std::string, int> watches;               // the descriptor of each folder
  std::set<std::string> everyChange;                // the folders added asking for it

  void forget(int wd) {
    auto found = folders.find(wd);
    if (found == folders.end()) return;
    for (const std::string& folder : found->second) {
      watches.erase(folder);
      everyChange.erase(folder);
    }
    folders.erase(found);
  }

  void translate(uint32_t mask, int wd, const std::string& name, std::vector<WatchEvent>& out);
  void readEvents(std::vector<WatchEvent>& out);
};

void FolderWatch::State::translate(uint32_t mask, int wd, const std::string& name,
                                   std::vector<WatchEvent>& out) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    out.push_back({WatchEventKind::rescan, "", ""});
    return;
  }
  auto found = folders.find(wd);
  if (found == folders.end()) return;  // a folder no longer watched
  if ((mask & kGoneMask) != 0) {
    for (const std::string& folder : found->second) {
      out.push_back({WatchEventKind::folderGone, folder, ""});
    }
    // A folder moved away would go on reporting under its old path. The
    // kernel ends the watch of a removed or unmounted folder itself, so a
    // failure here only means it was quicker.
    if ((mask & IN_IGNORED) == 0) ::inotify_rm_watch(queue, wd);
    forget(wd);
    return;
  }
  // The watched folder's own attributes are nobody's news.
  if (name.empty()) return;
  for (const std::string& folder : found->second) {
    if (std::optional<WatchEventKind> kind = entryKind(mask, everyChange.count(folder) != 0)) {
      out.push_back({*kind, folder, name});
    }
  }
}

void FolderWatch::State::readEvents(std::vector<WatchEvent>& out) {
  alignas(inotify_event) char buffer[64 * 1024];
  for (int reads = 0; reads < kReadsPerWait; ++reads) {
    ssize_t got = ::read(queue, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // EAGAIN: the queue is empty
    size_t size = static_cast<size_t>(got);
    size_t at = 0;
    while (size - at >= sizeof(inotify_event)) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* nameStart = buffer + at + sizeof event;
      if (event.len > size - at - sizeof event) break;
      // The kernel pads the name with NULs to an aligned length.
      std::string name(nameStart, ::strnlen(nameStart, event.len));
      translate(event.mask, event.wd, name, out);
      at += sizeof event + event.len;
    }
  }
}

FolderWatch::FolderWatch() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.queue < 0) {
    opened_ = {false, lastSystemError().text};
  }
  int wakeEnds[2];
  if (::pipe2(wakeEnds, O_NONBLOCK | O_CLOEXEC) != 0) {
    if (opened_.ok) opened_ = {false, lastSystemError().text};
    return;
  }
  s.wakeRead = wakeEnds[0];
  s.wakeWrite = wakeEnds[1];
}

FolderWatch::~FolderWatch() {
  closeIfOpen(state_->queue);
  closeIfOpen(state_->wakeRead);
  closeIfOpen(state_->wakeWrite);
}

WatchStatus FolderWatch::add(const std::string& folder, WatchFiles files) {
  State& s = *state_;
  if (!opened_.ok) return opened_;
  bool every = files == WatchFiles::everyChange;
  bool known = s.watches.count(folder) != 0;
  if (known && (!every || s.everyChange.count(folder) != 0)) return {};
  int wd = ::inotify_add_watch(s.queue, folder.c_str(),
                               (every ? kEveryChangeMask : kWatchMask) | IN_MASK_ADD);
  if (wd < 0) return addFailure();
  if (every) s.everyChange.insert(folder);
  if (known) return {};
  s.watches[folder] = wd;
  s.folders[wd].push_back(folder);
  return {};
}

bool FolderWatch::remove(const std::string& folder) {
  State& s = *state_;
  auto found = s.watches.find(folder);
  if (found == s.watches.end()) return false;
  int wd = found->second;
  s.watches.erase(found);
  s.everyChange.erase(folder);
  std::vector<std::string>& sharing = s.folders[wd];
  sharing.erase(std::remove(sharing.begin(), sharing.end(), folder), sharing.end());
  if (sharing.empty()) {
    s.folders.erase(wd);
    // Fails only for a watch the kernel has ended already.
    ::inotify_rm_watch(s.queue, wd);
  }
  return true;
}

std::vector<WatchEvent> FolderWatch::wait(std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  std::vector<WatchEvent> events;
  if (s.queue < 0 && s.wakeRead < 0) return events;
  // poll() passes over the entry of a descriptor that failed to open.
  struct pollfd ready[2] = {{s.queue, POLLIN, 0}, {s.wakeRead, POLLIN, 0}};
  int limit = -1;
  if (timeout) limit = static_cast<int>(std::clamp<int64_t>(timeout->count(), 0, INT_MAX));
  if (::poll(ready, 2, limit) <= 0) return events;  // the time is up, or a signal came
  if (ready[1].revents != 0) {
    char drained[64];
    while (::read(s.wakeRead, drained, sizeof drained) > 0) {
    }
  }
  if (ready[0].revents != 0) s.readEvents(events);
  return events;
}

std::string fileSystemWithoutEvents(const std::string& folder) {
  struct statfs facts;
  if (::statfs(folder.c_str(), &facts) != 0) return "";
  unsigned long magic = static_cast<unsigned long>(facts.f_type) & 0xFFFFFFFFUL;
  for (const FileSystemKind& kind : kWithoutEvents) {
    if (kind.magic == magic) return kind.name;
  }
  return "";
}

bool fileSystemStampsChangesAfterLook(const std::string& folder) {
  // From 6.13 on, by their statfs magic numbers.
  static const bool recentEnough = [] {
    struct utsname names;
    if (::uname(&names) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(names.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 13);
  }();
  constexpr unsigned long kStamping[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994};
  if (!recentEnough) return false;
  struct statfs facts;
  if (::statfs(folder.c_str(), &facts) != 0) return false;
  unsigned long magic = static_cast<unsigned long>(facts.f_type) & 0xFFFFFFFFUL;
  return std::find(std::begin(kStamping), std::end(kStamping), magic) != std::end(kStamping);
}

void FolderWatch::wake() { wakeFromSignal(wakeHandle()); }

intptr_t FolderWatch::wakeHandle() const { return state_->wakeWrite; }

void FolderWatch::wakeFromSignal(intptr_t handle) {
  if (handle < 0) return;
  int saved = errno;  // a signal handler leaves errno as it found it
  char byte = 1;
  // A full pipe (EAGAIN) holds a wake-up already: nothing is lost.
  ssize_t written = ::write(static_cast<int>(handle), &byte, 1);
  static_cast<void>(written);
  errno = saved;
}

}  // namespace xrit
