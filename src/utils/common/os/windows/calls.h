// What the Windows variants of the operating-system layer share. Paths
// arrive as UTF-8 (ProgramArguments turns the UTF-16 command line into
// UTF-8) and are handed to the wide-character calls, made absolute and prefixed with
// \\?\ so that paths longer than 260 characters work wherever Windows
// allows them.
#ifndef XRIT_COMMON_OS_WINDOWS_CALLS_H
#define XRIT_COMMON_OS_WINDOWS_CALLS_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <mutex>
#include <string>

#include "utils/common/os/files.h"

namespace xrit {

inline HANDLE handleOf(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

inline std::wstring widen(const std::string& text) {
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
inline std::wstring widePath(const std::string& path) {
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

inline FileHandle fromNative(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return FileHandle();
  return FileHandle(reinterpret_cast<intptr_t>(handle));
}

// Console control events arrive on a thread of their own. This lock stands
// in for the signal mask of the POSIX variant: while it is held, the handler
// waits.
inline std::recursive_mutex& cleanupLock() {
  static std::recursive_mutex lock;
  return lock;
}

inline std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string result(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

}  // namespace xrit

#endif  // XRIT_COMMON_OS_WINDOWS_CALLS_H
