// The reason the system gave for a failed call, as the call that failed
// returns it: captured at once, so that no later call can change it.
#ifndef XRIT_COMMON_OS_SYSTEM_ERROR_H
#define XRIT_COMMON_OS_SYSTEM_ERROR_H

#include <string>

namespace xrit {

struct SystemError {
  int code = 0;      // errno, or on Windows GetLastError()
  std::string text;  // the system's own words ("No space left on device")
};

// Fills `*error` with the reason of the call that just failed in this
// thread, where `error` is given. For the operating-system layer's variants,
// right after the call.
void noteSystemError(SystemError* error);

// The same reason, as a value.
SystemError lastSystemError();

// Whether the call failed for want of permission to the file.
bool isPermissionDenied(const SystemError& error);

// "PATH: REASON", the one way a failure names its file and the system's words.
inline std::string pathAndReason(const std::string& path, const SystemError& error) {
  return path + ": " + error.text;
}

}  // namespace xrit

#endif  // XRIT_COMMON_OS_SYSTEM_ERROR_H
