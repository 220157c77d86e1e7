// The Windows variant of files.h.
#define NOMINMAX
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "utils/common/os/files.h"
#include "utils/common/os/windows/access_lists.h"
#include "utils/common/os/windows/calls.h"

namespace xrit {

FileHandle::~FileHandle() {
  if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

FileHandle openForReading(const std::string& path, SystemError* error) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened.
  FileHandle file = fromNative(CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.isOpen()) noteSystemError(error);
  return file;
}

std::optional<FileKind> fileKind(const FileHandle& file, SystemError* error) {
  FileKind kind;
  kind.regular = GetFileType(handleOf(file)) == FILE_TYPE_DISK;
  if (kind.regular) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(file), &size) || size.QuadPart < 0) {
      return noteSystemError(error), std::nullopt;
    }
    kind.size = static_cast<uint64_t>(size.QuadPart);
  }
  return kind;
}

// No read on Windows can be woken once it waits: an event only tells the
// reader, before each read, that it should read no more.
ReadInterrupt::ReadInterrupt() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) wake_[0] = reinterpret_cast<intptr_t>(event);
}

// The event exists from the start: nothing to make ready.
void ReadInterrupt::arm() {}

ReadInterrupt::~ReadInterrupt() {
  if (wake_[0] != -1) CloseHandle(reinterpret_cast<HANDLE>(wake_[0]));
}

void ReadInterrupt::fire() {
  if (wake_[0] != -1) {
    SetEvent(reinterpret_cast<HANDLE>(wake_[0]));
  } else {
    fired_.store(true);
  }
}

bool ReadInterrupt::fired() const {
  if (wake_[0] == -1) return fired_.load();
  return WaitForSingleObject(reinterpret_cast<HANDLE>(wake_[0]), 0) == WAIT_OBJECT_0;
}

std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size,
                               const ReadInterrupt* interrupt, SystemError* error) {
  size_t done = 0;
  while (done < size) {
    if (interrupt != nullptr && interrupt->fired()) {
      SetLastError(ERROR_OPERATION_ABORTED);
      return noteSystemError(error), std::nullopt;
    }
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handleOf(file), data + done, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer closed the pipe
      return noteSystemError(error), std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool seekTo(const FileHandle& file, uint64_t offset, SystemError* error) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (offset <= static_cast<uint64_t>(INT64_MAX) &&
      SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN)) {
    return true;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) SetLastError(ERROR_NEGATIVE_SEEK);
  return noteSystemError(error), false;
}

bool writeAll(const FileHandle& file, std::span<const uint8_t> data, SystemError* error) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handleOf(file), data.data() + done, want, &wrote, nullptr) || wrote == 0) {
      return noteSystemError(error), false;
    }
    done += wrote;
  }
  return true;
}

bool setModifiedTime(const FileHandle& file, int64_t nanoseconds, SystemError* error) {
  // 100 ns ticks since 1601.
  const uint64_t ticks = static_cast<uint64_t>(nanoseconds / 100 + 116444736000000000LL);
  FILETIME written;
  written.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (SetFileTime(handleOf(file), nullptr, nullptr, &written) != 0) return true;
  return noteSystemError(error), false;
}

bool syncFile(const FileHandle& file, SystemError* error) {
  if (FlushFileBuffers(handleOf(file)) != 0) return true;
  return noteSystemError(error), false;
}

// Windows flushes a file's data and its metadata in the one call.
bool syncFileData(const FileHandle& file, SystemError* error) { return syncFile(file, error); }

void startWriteBack(const FileHandle&, uint64_t, uint64_t) {}

namespace {

// Whether the system removes the file when its last handle closes. Needs a
// handle with DELETE access; fails on any other.
bool setRemovedOnClose(HANDLE file, bool removed) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = removed ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

}  // namespace

bool closeFile(FileHandle& file, SystemError* error) {
  intptr_t native = file.release();
  if (native == FileHandle::kClosed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return noteSystemError(error), false;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(native);
  // A file from createNewFile() is kept once it is closed on purpose; a
  // handle opened for reading has no DELETE access and is left as it is.
  static_cast<void>(setRemovedOnClose(handle, false));
  if (CloseHandle(handle) != 0) return true;
  return noteSystemError(error), false;
}

bool removeFile(const std::string& path) { return DeleteFileW(widePath(path).c_str()) != 0; }

namespace {

// The access list of a secret file, as 0600 is on POSIX: its owner (the
// user the process runs as) and SYSTEM may do anything with it, nobody else
// anything at all, and nothing is inherited from the folder (a protected
// list). The file is owned by that user too, not by the Administrators
// group an elevated process would give it.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool got = size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
    CloseHandle(token);
    if (!got) return;
    PSID owner = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    system_.resize(systemSize);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_.data(), &systemSize)) return;
    DWORD listSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                     GetLengthSid(owner) + GetLengthSid(system_.data());
    list_.resize(listSize);
    auto* list = reinterpret_cast<ACL*>(list_.data());
    ready_ = InitializeAcl(list, listSize, ACL_REVISION) &&
             AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, owner) &&
             AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, system_.data()) &&
             InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&descriptor_, owner, FALSE) &&
             SetSecurityDescriptorDacl(&descriptor_, TRUE, list, FALSE) &&
             SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Null when it could not be built.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_, system_, list_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

}  // namespace

FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken) {
  // A secret file gets an access list of its own, never its folder's. One
  // that cannot be built fails the creation: a key table is never made
  // readable by others for want of it.
  std::optional<PrivateSecurity> security;
  if (secret && security.emplace().attributes() == nullptr) {
    nameTaken = false;
    return FileHandle();
  }
  // CREATE_NEW fails on anything that stands at the path. The new file is a
  // temporary one: hidden, kept in memory where the cache can, and shared
  // like every file the programs open, so that another run, a reader or the
  // cleanup of a console event is never refused.
  HANDLE handle = CreateFileW(
      widePath(path).c_str(), GENERIC_WRITE | DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      security ? security->attributes() : nullptr, CREATE_NEW,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  nameTaken = handle == INVALID_HANDLE_VALUE &&
              (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
  // Until closeFile() keeps it, the system removes the file once the process
  // ends, however it ends: a Windows process has no handler for a kill, and
  // under Wine a terminate or a hang-up signal ends it without one. Where
  // this cannot be set, only the console handler removes the file.
  if (handle != INVALID_HANDLE_VALUE) static_cast<void>(setRemovedOnClose(handle, true));
  return fromNative(handle);
}

// A temporary file is deleted when it is closed, however the process ends,
// once it is marked so: only a process killed between the creation and the
// mark abandons one, empty. An open handle is the hold: a file that any
// process has open cannot be opened without sharing.
bool holdWhileOpen(const FileHandle&) { return true; }

namespace {

// When this process started, as a file time.
ULONGLONG processStart() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// True when the file open as `file` is owned by the user this process runs as.
bool ownedByThisUser(HANDLE file) {
  FileSecurity security(file);
  std::vector<unsigned char> user = processUserSid();
  return security.ok() && security.owner() != nullptr && !user.empty() &&
         EqualSid(security.owner(), user.data());
}

}  // namespace

bool removeUnheldFile(const std::string& folder, const std::string& name) {
  // No sharing at all: refused while any process has the file open.
  HANDLE file = CreateFileW(widePath(folder + "\\" + name).c_str(), DELETE | READ_CONTROL, 0,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool removable =
      GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      ((ULONGLONG{info.ftLastWriteTime.dwHighDateTime} << 32) |
       info.ftLastWriteTime.dwLowDateTime) < processStart() &&
      ownedByThisUser(file) && setRemovedOnClose(file, true);
  CloseHandle(file);
  return removable;
}

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

bool isRegularFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
         path.rfind("\\\\.\\", 0) != 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE handle = CreateFileW(widePath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool got = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return got;
  };
  BY_HANDLE_FILE_INFORMATION first, second;
  return identity(a, first) && identity(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

bool isPermissionDenied(const SystemError& error) {
  return error.code == static_cast<int>(ERROR_ACCESS_DENIED);
}

SystemError lastSystemError() {
  DWORD error = GetLastError();
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (length != 0 && text != nullptr) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                   nullptr);
    if (size > 0) {
      result.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr,
                          nullptr);
    }
    LocalFree(text);
  }
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  if (result.empty()) result = "error " + std::to_string(error);
  return {static_cast<int>(error), result};
}

// ---- end of folder-relative files

// ---- Files taken from a folder walk

namespace {

int64_t unixNanoseconds(LARGE_INTEGER ticks) {
  // 100 ns ticks since 1601.
  return (ticks.QuadPart - 116444736000000000LL) * 100;
}

}  // namespace

RegularFileOpen openRegularFile(const std::string& path,
                                const std::optional<FileIdentity>& expected) {
  RegularFileOpen opened;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it leads to.
  FileHandle file = fromNative(CreateFileW(
      widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.isOpen()) {
    SystemError error = lastSystemError();
    opened.error = error.text;
    opened.denied = isPermissionDenied(error);
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file), &info)) {
    opened.error = lastSystemError().text;
    return opened;
  }
  opened.identity = {info.dwVolumeSerialNumber,
                     (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  opened.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &basic, sizeof basic)) {
    opened.error = lastSystemError().text;
    return opened;
  }
  opened.modified = unixNanoseconds(basic.LastWriteTime);
  opened.changed = unixNanoseconds(basic.ChangeTime);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    opened.error = "a symbolic link stands there now";
    return opened;
  }
  const bool regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       GetFileType(handleOf(file)) == FILE_TYPE_DISK;
  return regularFileVerdict(std::move(file), std::move(opened), regular, expected);
}

bool isRegularFileItself(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::optional<FileIdentity> identityOf(const FileHandle& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<PathFacts> factsOfPath(const std::string& path, SystemError* error) {
  // The entry itself: a link (a reparse point) is opened, not followed.
  HANDLE handle =
      CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    noteSystemError(error);
    return std::nullopt;
  }
  FILE_BASIC_INFO basic;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
            GetFileInformationByHandle(handle, &info);
  if (!ok) noteSystemError(error);
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!ok) return std::nullopt;
  PathFacts facts;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    facts.kind = PathFacts::Kind::link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.kind = PathFacts::Kind::folder;
  } else {
    facts.kind = disk ? PathFacts::Kind::file : PathFacts::Kind::other;
  }
  facts.identity = {info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  facts.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  facts.modified = unixNanoseconds(basic.LastWriteTime);
  facts.changed = unixNanoseconds(basic.ChangeTime);
  return facts;
}

std::optional<FileState> fileState(const std::string& path) {
  HANDLE handle = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  FILE_BASIC_INFO basic;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
            GetFileInformationByHandle(handle, &info);
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  CloseHandle(handle);
  if (!ok) return std::nullopt;
  FileState state;
  state.identity = {info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  state.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && disk;
  state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state.modified = unixNanoseconds(basic.LastWriteTime);
  state.changed = unixNanoseconds(basic.ChangeTime);
  return state;
}

}  // namespace xrit
