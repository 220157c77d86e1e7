// The Windows variant of the folder watch: an overlapped
// ReadDirectoryChangesW on each folder, every one completing to one I/O
// completion port that wait() waits on; wake() posts a packet of its own to
// the same port. A port takes any number of folders, where a wait on event
// handles would stop at 64.
#define NOMINMAX
#include "utils/common/os/folder_watch.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>

#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/system_error.h"
#include "utils/common/os/windows/calls.h"

namespace xrit {

namespace {

constexpr ULONG_PTR kWakeKey = 0;

// The most the system fills for a folder on a network share.
constexpr DWORD kBufferBytes = 64 * 1024;

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// At most this many completions per wait(), so that no wait() gathers
// without bound while changes pour in.
constexpr int kPacketsPerWait = 64;

// What tells one folder from another whatever its path.
struct Identity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> folderIdentity(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return std::nullopt;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return std::nullopt;
  }
  return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

HANDLE openFolder(const std::string& folder, DWORD access, DWORD flags) {
  return CreateFileW(widePath(folder).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string text(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// One watched folder and the change request under way on it.
struct Watch {
  std::string folder;
  HANDLE handle = INVALID_HANDLE_VALUE;
  Identity identity;
  OVERLAPPED overlapped{};
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(kBufferBytes / sizeof(DWORD));
  bool pending = false;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (pending) {
      // The request must be over before its buffer goes. Its packet stays
      // in the port; wait() knows no watch by its key and passes over it.
      CancelIoEx(handle, &overlapped);
      DWORD bytes;
      GetOverlappedResult(handle, &overlapped, &bytes, TRUE);
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }

  bool listen() {
    overlapped = OVERLAPPED{};
    pending = ReadDirectoryChangesW(handle, buffer.get(), kBufferBytes, FALSE, kChanges, nullptr,
                                    &overlapped, nullptr) != 0;
    return pending;
  }

  // Whether the path still leads to the folder watched: one removed or
  // moved away (itself or a folder above it) sends no change of its own.
  bool stillThere() const {
    HANDLE now = openFolder(folder, 0, 0);
    if (now == INVALID_HANDLE_VALUE) return false;
    std::optional<Identity> found = folderIdentity(now);
    CloseHandle(now);
    return found && *found == identity;
  }
};

void addChange(DWORD action, const std::string& folder, const std::string& name,
               std::vector<WatchEvent>& out) {
  if (action != FILE_ACTION_ADDED && action != FILE_ACTION_MODIFIED &&
      action != FILE_ACTION_RENAMED_NEW_NAME) {
    return;  // removals and old names: nothing arrived
  }
  WatchEvent event{WatchEventKind::changed, folder, name};
  if (isFolder(joinPath(folder, name))) {
    if (action == FILE_ACTION_MODIFIED) return;  // a subfolder's own contents changed
    event.kind = WatchEventKind::folderAppeared;
  }
  // A file being written changes many times in a row: once is enough.
  if (out.empty() || !(out.back() == event)) out.push_back(std::move(event));
}

void readChanges(const Watch& watch, DWORD bytes, std::vector<WatchEvent>& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(watch.buffer.get());
  constexpr size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  size_t size = std::min<size_t>(bytes, kBufferBytes);
  size_t at = 0;
  while (at <= size && size - at >= kHead) {
    FILE_NOTIFY_INFORMATION head;
    std::memcpy(&head, data + at, kHead);
    if (head.FileNameLength > size - at - kHead) return;
    std::wstring name(head.FileNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), data + at + kHead, name.size() * sizeof(wchar_t));
    addChange(head.Action, watch.folder, narrow(name), out);
    if (head.NextEntryOffset == 0) return;
    at += head.NextEntryOffset;
  }
}

}  // namespace

struct FolderWatch::State {
  HANDLE port = nullptr;
  ULONG_PTR nextKey = kWakeKey + 1;                     // never used twice
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches;  // by completion key
  std::map<std::string, ULONG_PTR> keys;                // the key of each folder

  void drop(ULONG_PTR key) {
    auto found = watches.find(key);
    keys.erase(found->second->folder);
    watches.erase(found);
  }

  void complete(ULONG_PTR key, DWORD error, DWORD bytes, std::vector<WatchEvent>& out);
};

void FolderWatch::State::complete(ULONG_PTR key, DWORD error, DWORD bytes,
                                  std::vector<WatchEvent>& out) {
  auto found = watches.find(key);
  if (found == watches.end()) return;  // the last packet of a watch removed since
  Watch& watch = *found->second;
  watch.pending = false;
  bool overflow = error == ERROR_NOTIFY_ENUM_DIR || (error == ERROR_SUCCESS && bytes == 0);
  // Any other error ends the watch: a removed folder ends its request so.
  // The changes of a folder moved away would name the wrong place.
  bool ended = (error != ERROR_SUCCESS && !overflow) || !watch.stillThere();
  if (!ended) {
    if (overflow) {
      out.push_back({WatchEventKind::rescan, watch.folder, ""});
    } else {
      readChanges(watch, bytes, out);
    }
    ended = !watch.listen();
  }
  if (ended) {
    out.push_back({WatchEventKind::folderGone, watch.folder, ""});
    drop(key);
  }
}

FolderWatch::FolderWatch() : state_(std::make_unique<State>()) {
  state_->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (state_->port == nullptr) opened_ = {false, lastSystemError().text};
}

FolderWatch::~FolderWatch() {
  state_->watches.clear();
  if (state_->port != nullptr) CloseHandle(state_->port);
}

// Every change of a file is told as `changed` already: `files` asks nothing more.
WatchStatus FolderWatch::add(const std::string& folder, WatchFiles) {
  State& s = *state_;
  if (!opened_.ok) return opened_;
  if (s.keys.count(folder) != 0) return {};
  auto watch = std::make_unique<Watch>();
  watch->folder = folder;
  watch->handle = openFolder(folder, FILE_LIST_DIRECTORY, FILE_FLAG_OVERLAPPED);
  if (watch->handle == INVALID_HANDLE_VALUE) return {false, lastSystemError().text};
  std::optional<Identity> identity = folderIdentity(watch->handle);
  if (!identity) return {false, lastSystemError().text};
  watch->identity = *identity;
  ULONG_PTR key = s.nextKey++;
  if (CreateIoCompletionPort(watch->handle, s.port, key, 0) == nullptr || !watch->listen()) {
    return {false, lastSystemError().text};
  }
  s.keys[folder] = key;
  s.watches[key] = std::move(watch);
  return {};
}

bool FolderWatch::remove(const std::string& folder) {
  State& s = *state_;
  auto found = s.keys.find(folder);
  if (found == s.keys.end()) return false;
  s.drop(found->second);
  return true;
}

std::vector<WatchEvent> FolderWatch::wait(std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  std::vector<WatchEvent> events;
  if (s.port == nullptr) return events;
  DWORD limit = INFINITE;
  if (timeout) limit = static_cast<DWORD>(std::clamp<int64_t>(timeout->count(), 0, INFINITE - 1));
  // The first packet is waited for; the ones that are there by then are
  // taken along.
  for (int packets = 0; packets < kPacketsPerWait; ++packets) {
    DWORD bytes = 0;
    ULONG_PTR key = kWakeKey;
    OVERLAPPED* overlapped = nullptr;
    BOOL ok =
        GetQueuedCompletionStatus(s.port, &bytes, &key, &overlapped, packets == 0 ? limit : 0);
    if (!ok && overlapped == nullptr) break;  // no packet: the time is up
    if (key != kWakeKey) s.complete(key, ok ? ERROR_SUCCESS : GetLastError(), bytes, events);
  }
  return events;
}

void FolderWatch::wake() { wakeFromSignal(wakeHandle()); }

intptr_t FolderWatch::wakeHandle() const { return reinterpret_cast<intptr_t>(state_->port); }

void FolderWatch::wakeFromSignal(intptr_t handle) {
  if (handle == 0) return;
  // Fails only when the port is gone, when there is no wait left to end.
  PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(handle), 0, kWakeKey, nullptr);
}

// A share's server tells its changes to the folder's watch as a local disk
// does: nothing to tell apart.
std::string fileSystemWithoutEvents(const std::string&) { return ""; }

bool fileSystemStampsChangesAfterLook(const std::string&) { return false; }

}  // namespace xrit
