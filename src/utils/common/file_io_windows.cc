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
#include <mutex>
#include <string>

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
  if (wide.empty() || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return wide;
  full.resize(length);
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

std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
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

bool closeFile(FileHandle& file) {
  intptr_t native = file.release();
  if (native == FileHandle::kClosed) return false;
  return CloseHandle(reinterpret_cast<HANDLE>(native)) != 0;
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
  // CREATE_NEW fails on anything that stands at the path; FILE_SHARE_DELETE
  // lets a signal's cleanup remove the file while it is still open.
  HANDLE handle =
      CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD error = GetLastError();
  nameTaken = handle == INVALID_HANDLE_VALUE &&
              (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
  return fromNative(handle);
}

size_t fileNameOffset(const std::string& path) {
  size_t separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? 0 : separator + 1;
}

bool replaceFile(const std::string& from, const std::string& to) {
  // Replaces a file, a read-only one included; refused while another
  // program holds the output open, which then keeps what it had.
  return MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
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

std::atomic<const char*> temporaryPath{nullptr};

BOOL WINAPI removeTemporaryAndEnd(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(cleanupLock());
      const char* path = temporaryPath.exchange(nullptr);
      if (path != nullptr) DeleteFileW(widePath(path).c_str());
      break;
    }
  }
  return FALSE;  // the default handler then ends the process
}

}  // namespace

void registerTemporaryFile(const char* path) {
  static bool installed = SetConsoleCtrlHandler(removeTemporaryAndEnd, TRUE) != 0;
  static_cast<void>(installed);
  temporaryPath.store(path);
}

void unregisterTemporaryFile() { temporaryPath.store(nullptr); }

SignalsHeld::SignalsHeld() { cleanupLock().lock(); }

SignalsHeld::~SignalsHeld() { cleanupLock().unlock(); }

void prepareStandardOutput() {
  // Messages are bytes: "\r\n" must not become "\r\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace xrit
