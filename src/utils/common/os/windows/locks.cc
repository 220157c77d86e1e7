// The Windows variant of locks.h. The lock is on one byte far past the end
// of the file, so that others may read what the file holds while it is held
// (a lock on the bytes themselves would refuse those reads).
#include "utils/common/os/locks.h"

#include "utils/common/os/windows/calls.h"

namespace xrit {

uint64_t processId() { return GetCurrentProcessId(); }

namespace {

constexpr DWORD kLockedByteHigh = 0x40000000;  // the byte at 2^62
constexpr int kHolderReads = 50;               // 5 ms apart: what a holder has not written yet

OVERLAPPED lockedByte() {
  OVERLAPPED at{};
  at.OffsetHigh = kLockedByteHigh;
  return at;
}

// What the holder of the lock wrote in `file`: read again for a moment while
// it is empty, as a holder writes it just after it takes the lock.
std::string holderOf(HANDLE file) {
  char text[64];
  for (int attempt = 0; attempt < kHolderReads; ++attempt) {
    OVERLAPPED start{};
    DWORD n = 0;
    if (!ReadFile(file, text, sizeof text, &n, &start) && GetLastError() != ERROR_HANDLE_EOF) break;
    if (n > 0) return std::string(text, n);
    Sleep(5);
  }
  return "";
}

// An attempt that failed for the reason of the call that just failed.
LockTry failure() {
  LockTry attempt;
  noteSystemError(&attempt.error);
  return attempt;
}

}  // namespace

LockTry lockFile(const std::string& path, const std::string& content) {
  LockTry attempt;
  FileHandle file = fromNative(
      CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.isOpen()) return failure();
  HANDLE handle = handleOf(file);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return failure();
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    attempt.error.text = "not a regular file";
    return attempt;
  }
  OVERLAPPED at = lockedByte();
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() != ERROR_LOCK_VIOLATION) return failure();
    attempt.outcome = LockTry::Outcome::held;
    attempt.holder = holderOf(handle);
    return attempt;
  }
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    return failure();
  }
  attempt.file = std::move(file);
  if (!writeAll(attempt.file, {reinterpret_cast<const uint8_t*>(content.data()), content.size()},
                &attempt.error)) {
    attempt.file = FileHandle();
    return attempt;
  }
  attempt.outcome = LockTry::Outcome::taken;
  return attempt;
}

}  // namespace xrit
