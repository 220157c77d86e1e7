// The Windows variant of the operating-system calls. Paths arrive as UTF-8
// (the programs' manifest makes the command line UTF-8) and are handed to
// the wide-character calls, made absolute and prefixed with \\?\ so that
// paths longer than 260 characters work wherever Windows allows them.
#define NOMINMAX
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "utils/common/file_io.h"

namespace xrit {

namespace {

HANDLE handleOf(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), size);
  return wide;
}

// The path as the wide calls take it: absolute, with \\?\ in front, so that
// no 260-character limit applies.
std::wstring widePath(const std::string& path) {
  std::wstring wide = widen(path);
  // A device path (\\.\pipe\name, \\.\C:\folder\file) names what it names
  // already; made "absolute" it would become a network path.
  if (wide.empty() || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
    return wide;
  }
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // "//./pipe/name" and the like
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

FileHandle fromNative(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return FileHandle();
  return FileHandle(reinterpret_cast<intptr_t>(handle));
}

}  // namespace

FileHandle::~FileHandle() {
  if (isOpen()) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

FileHandle openForReading(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened.
  return fromNative(CreateFileW(widePath(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<FileKind> fileKind(const FileHandle& file) {
  FileKind kind;
  kind.regular = GetFileType(handleOf(file)) == FILE_TYPE_DISK;
  if (kind.regular) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handleOf(file), &size) || size.QuadPart < 0) return std::nullopt;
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
                               const ReadInterrupt* interrupt) {
  size_t done = 0;
  while (done < size) {
    if (interrupt != nullptr && interrupt->fired()) return std::nullopt;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handleOf(file), data + done, want, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer closed the pipe
      return std::nullopt;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool seekTo(const FileHandle& file, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN);
}

bool writeAll(const FileHandle& file, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(handleOf(file), data.data() + done, want, &wrote, nullptr) || wrote == 0) {
      return false;
    }
    done += wrote;
  }
  return true;
}

bool syncFile(const FileHandle& file) { return FlushFileBuffers(handleOf(file)) != 0; }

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

bool closeFile(FileHandle& file) {
  intptr_t native = file.release();
  if (native == FileHandle::kClosed) return false;
  HANDLE handle = reinterpret_cast<HANDLE>(native);
  // A file from createNewFile() is kept once it is closed on purpose; a
  // handle opened for reading has no DELETE access and is left as it is.
  static_cast<void>(setRemovedOnClose(handle, false));
  return CloseHandle(handle) != 0;
}

bool removeFile(const std::string& path) { return DeleteFileW(widePath(path).c_str()) != 0; }

bool isFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken) {
  // A secret file takes its folder's permissions here: a private access
  // list could not be checked under the Windows emulation the tests run in,
  // so none is set. Keep key tables in a folder that only their user can read.
  static_cast<void>(secret);
  // CREATE_NEW fails on anything that stands at the path. The new file is a
  // temporary one: hidden, kept in memory where the cache can, and shared
  // like every file the programs open, so that another run, a reader or the
  // cleanup of a console event is never refused.
  HANDLE handle = CreateFileW(
      widePath(path).c_str(), GENERIC_WRITE | DELETE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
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

bool endsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

size_t fileNameOffset(const std::string& path) {
  size_t separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? 0 : separator + 1;
}

namespace {

#ifndef FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
#define FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000040
#endif
// FileRenameInfoEx, which the headers declare for newer targets only.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// False once the system has refused a rename with POSIX semantics (before
// Windows 10 1607, file systems other than NTFS, Wine).
std::atomic<bool> posixRenameWorks{true};

// Renames `from` over `to` as POSIX does: the output is replaced even while
// other programs read it, as long as they share it for deletion, and
// whatever its read-only attribute.
bool renamePosix(const std::wstring& from, const std::wstring& to) {
  if (!posixRenameWorks.load()) return false;
  HANDLE source = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  // The call takes the target as a system path: \\?\C:\x is \??\C:\x there.
  std::wstring target = to;
  if (target.rfind(L"\\\\?\\", 0) == 0 || target.rfind(L"\\\\.\\", 0) == 0) {
    target[1] = L'?';
    target[2] = L'?';
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = new (buffer.data()) FILE_RENAME_INFO{};
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS |
                FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  bool renamed = SetFileInformationByHandle(source, kFileRenameInfoEx, info,
                                            static_cast<DWORD>(buffer.size())) != 0;
  DWORD error = GetLastError();
  CloseHandle(source);
  if (!renamed && (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                   error == ERROR_INVALID_FUNCTION)) {
    posixRenameWorks.store(false);
  }
  return renamed;
}

// How long a replace is tried again while the output is held: long enough
// for another run's rename or a reader's look at a key table, short enough
// that a program that keeps the output open fails the run soon.
constexpr ULONGLONG kReplaceTriesFor = 1500;  // milliseconds

}  // namespace

bool replaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = widePath(from), target = widePath(to);
  // The output is an ordinary file, not a hidden temporary one.
  if (!SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL)) return false;
  const ULONGLONG start = GetTickCount64();
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 50)) {
    if (renamePosix(source, target)) return true;
    // Replaces a file, a read-only one included; refused while another
    // program holds the output open (another run renaming over it, a
    // reader), and, under Wine, while anything at all holds it open.
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_LOCK_VIOLATION) {
      return false;
    }
    if (GetTickCount64() - start >= kReplaceTriesFor) return false;
    Sleep(pause);
  }
}

unsigned usableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

namespace {

// Console control events arrive on a thread of their own. This lock stands
// in for the signal mask of the POSIX variant: while it is held, the handler
// waits.
std::recursive_mutex& cleanupLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The registered temporary files' whole paths; guarded by cleanupLock().
struct TemporarySlot {
  bool claimed = false;
  std::string path;
};
TemporarySlot temporaries[kTemporaryFileSlots];

// Every console event (Ctrl+C, Ctrl+Break, a closed console, a logoff, a
// shutdown) ends the run as a failure, with the status Windows gives a
// process that Ctrl+C ends. The lock is never given back: a run that has
// not renamed its output yet never gets to, and one that has keeps it.
BOOL WINAPI removeTemporaryAndEnd(DWORD) {
  cleanupLock().lock();
  for (TemporarySlot& slot : temporaries) {
    if (!slot.path.empty()) DeleteFileW(widePath(slot.path).c_str());
  }
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

void installConsoleHandler() {
  static bool installed = SetConsoleCtrlHandler(removeTemporaryAndEnd, TRUE) != 0;
  static_cast<void>(installed);
}

}  // namespace

int registerTemporaryFile(const Folder& folder, const char* name) {
  installConsoleHandler();
  std::lock_guard lock(cleanupLock());
  for (int i = 0; i < kTemporaryFileSlots; ++i) {
    if (temporaries[i].claimed) continue;
    temporaries[i].claimed = true;
    temporaries[i].path = folder.path + name;
    return i;
  }
  return -1;
}

void unregisterTemporaryFile(int slot) {
  if (slot < 0 || slot >= kTemporaryFileSlots) return;
  std::lock_guard lock(cleanupLock());
  temporaries[slot].claimed = false;
  temporaries[slot].path.clear();
}

SignalsHeld::SignalsHeld() { cleanupLock().lock(); }

SignalsHeld::~SignalsHeld() { cleanupLock().unlock(); }

void prepareStandardOutput() {
  // Messages are bytes: "\r\n" must not become "\r\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  // Both programs call this first: from here on a console event ends the
  // run as a failure, before any file exists as after.
  installConsoleHandler();
}

namespace {

// One of the standard streams. A console is written through WriteConsoleW,
// which shows every character whatever the console's code page; a file or a
// pipe gets the UTF-8 bytes themselves, through the C runtime's buffer.
class StandardStream {
 public:
  StandardStream(DWORD which, FILE* stream) : which_(which), stream_(stream) {}

  void write(std::string_view text) {
    if (!isConsole()) {
      if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) failed_ = true;
      return;
    }
    // Whatever went into the C runtime's buffer before goes out first.
    if (std::fflush(stream_) != 0) failed_ = true;
    pending_.append(text);
    // A UTF-8 sequence cut at the end of `text` waits for its other bytes.
    auto byteAt = [this](size_t at) { return static_cast<unsigned char>(pending_[at]); };
    size_t whole = pending_.size();
    size_t start = whole;  // where the last sequence starts
    while (start > 0 && whole - start < 3 && (byteAt(start - 1) & 0xC0) == 0x80) --start;
    if (start > 0) {
      unsigned char first = byteAt(start - 1);
      size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (whole - (start - 1) < length) whole = start - 1;
    }
    writeConsole(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
  }

  bool finish() {
    if (isConsole()) {
      writeConsole(pending_);  // a cut sequence shows as a replacement character
      pending_.clear();
    }
    if (std::fflush(stream_) != 0 || std::ferror(stream_) != 0) failed_ = true;
    return !failed_;
  }

 private:
  bool isConsole() {
    if (!checked_) {
      DWORD mode = 0;
      console_ = GetConsoleMode(GetStdHandle(which_), &mode) != 0;
      checked_ = true;
    }
    return console_;
  }

  void writeConsole(std::string_view text) {
    if (text.empty()) return;
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
      failed_ = true;
      return;
    }
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    HANDLE console = GetStdHandle(which_);
    for (size_t done = 0; done < wide.size();) {
      DWORD want = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
      DWORD wrote = 0;
      if (!WriteConsoleW(console, wide.data() + done, want, &wrote, nullptr) || wrote == 0) {
        failed_ = true;
        return;
      }
      done += wrote;
    }
  }

  DWORD which_;
  FILE* stream_;
  bool checked_ = false;
  bool console_ = false;
  bool failed_ = false;
  std::string pending_;  // the start of a UTF-8 sequence not yet shown
};

StandardStream& standardOutput() {
  static StandardStream stream(STD_OUTPUT_HANDLE, stdout);
  return stream;
}

}  // namespace

void printOut(std::string_view text) { standardOutput().write(text); }

bool finishStandardOutput() { return standardOutput().finish(); }

void printErr(std::string_view text) {
  static StandardStream stream(STD_ERROR_HANDLE, stderr);
  stream.write(text);
  static_cast<void>(stream.finish());
}

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

// ---- folder-relative files
// Windows has no calls relative to an open folder for these steps: a Folder
// holds the path that leads to the folder (what comes before the file name,
// with its separator), and each step takes the whole path.

std::optional<Folder> openFolderOf(const std::string& path) {
  Folder folder;
  folder.path = path.substr(0, fileNameOffset(path));
  std::string where = folder.path.empty() ? std::string(".") : folder.path;
  DWORD attributes = GetFileAttributesW(widePath(where).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::nullopt;
  }
  return folder;
}

bool isFolderIn(const Folder& folder, const std::string& name) {
  return isFolder(folder.path + name);
}

FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken) {
  return createNewFile(folder.path + name, secret, nameTaken);
}

// Windows has no file without a name: the temporary file is named from the start.
FileHandle createUnnamedFileIn(const Folder&, bool) { return FileHandle(); }

bool nameUnnamedFile(const FileHandle&, const Folder&, const std::string&, bool& nameTaken) {
  nameTaken = false;
  return false;
}

bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to, bool) {
  // MOVEFILE_WRITE_THROUGH flushes each replace on its own.
  return replaceFile(folder.path + from, folder.path + to);
}

void syncFolder(const Folder&) {}

// No call is open to a user that flushes a whole volume: each file is flushed.
bool syncFileSystem(const FileHandle&) { return false; }

namespace {

std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string result(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

FolderEntry::Type typeOf(const WIN32_FIND_DATAW& found) {
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FolderEntry::Type::link;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FolderEntry::Type::folder;
  return FolderEntry::Type::file;
}

// The entries that match `pattern` (a folder followed by \* lists it).
std::optional<std::vector<FolderEntry>> find(const std::string& pattern) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(widePath(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  std::vector<FolderEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return std::nullopt;
  }
  do {
    std::string name = narrow(found.cFileName);
    if (name == "." || name == ".." || name.empty()) continue;
    entries.push_back({name, typeOf(found)});
  } while (FindNextFileW(search, &found));
  bool failed = GetLastError() != ERROR_NO_MORE_FILES;
  FindClose(search);
  if (failed) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) {
  if (!leadsToFolder(path)) return std::nullopt;
  char last = path.empty() ? '\\' : path.back();
  return find(path + (last == '\\' || last == '/' ? "*" : "\\*"));
}

std::optional<std::pair<uint64_t, uint64_t>> folderIdentity(const std::string& path) {
  HANDLE handle =
      CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool got = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!got) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{info.dwVolumeSerialNumber,
                                       (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::optional<int64_t> modificationTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  // 100 ns ticks since 1601.
  int64_t ticks =
      (int64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

namespace {

int64_t unixNanoseconds(LARGE_INTEGER ticks) {
  // 100 ns ticks since 1601.
  return (ticks.QuadPart - 116444736000000000LL) * 100;
}

}  // namespace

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
  state.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                  disk;
  state.size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  state.modified = unixNanoseconds(basic.LastWriteTime);
  state.changed = unixNanoseconds(basic.ChangeTime);
  return state;
}

bool makeFolders(const std::string& path) {
  if (path.empty() || leadsToFolder(path)) return true;
  size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos && separator != 0 && !makeFolders(path.substr(0, separator))) {
    return false;
  }
  return CreateDirectoryW(widePath(path).c_str(), nullptr) != 0 || leadsToFolder(path);
}

// Handles are not counted against a small limit on Windows.
size_t openFileLimit() { return 1u << 16; }

bool standardErrorIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::vector<std::string> expandArgument(const std::string& argument) {
  size_t name = fileNameOffset(argument);
  if (argument.find_first_of("*?", name) == std::string::npos) return {argument};
  std::vector<std::string> paths;
  if (std::optional<std::vector<FolderEntry>> found = find(argument)) {
    for (const FolderEntry& entry : *found) paths.push_back(argument.substr(0, name) + entry.name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool removeFileIn(const Folder& folder, const std::string& name) {
  return removeFile(folder.path + name);
}

// A file size limit is a POSIX matter.
void prepareSignals() {}

bool leadsToFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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

std::string systemErrorText() {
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
  return result;
}
// ---- end of folder-relative files

// ---- Standard streams

bool standardStreamsShareOutput() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || err == nullptr ||
      err == INVALID_HANDLE_VALUE) {
    return false;
  }
  if (out == err) return true;
  // A process has one console: two console handles show on it both.
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) != 0 && GetConsoleMode(err, &mode) != 0) return true;
  // Two handles of one pipe or file, as `2>&1` makes them (Windows 10 on).
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  if (HMODULE kernel = GetModuleHandleW(L"kernelbase.dll")) {
    auto compare = reinterpret_cast<Compare>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "CompareObjectHandles")));
    if (compare != nullptr && compare(out, err) != 0) return true;
  }
  // One file opened twice.
  BY_HANDLE_FILE_INFORMATION a, b;
  if (GetFileInformationByHandle(out, &a) == 0 || GetFileInformationByHandle(err, &b) == 0) {
    return false;
  }
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// ---- Files taken from a folder walk

RegularFileOpen openRegularFile(const std::string& path,
                                const std::optional<FileIdentity>& expected) {
  RegularFileOpen opened;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it leads to.
  FileHandle file = fromNative(CreateFileW(
      widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.isOpen()) {
    opened.error = systemErrorText();
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handleOf(file), &info)) {
    opened.error = systemErrorText();
    return opened;
  }
  opened.identity = {info.dwVolumeSerialNumber,
                     (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    opened.error = "a symbolic link stands there now";
    return opened;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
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
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace xrit
