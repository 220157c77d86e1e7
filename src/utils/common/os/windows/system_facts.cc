// The Windows variant of system_facts.h.
#define NOMINMAX
#include "utils/common/os/system_facts.h"

#include <windows.h>

#include "utils/common/os/windows/calls.h"

namespace xrit {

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

std::optional<unsigned> cgroupCpuQuota(const std::string&, const std::string&) {
  return std::nullopt;
}

int64_t fileClockStep() {
  DWORD adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) != 0 && increment > 0) {
    return int64_t{increment} * 100;  // in 100 ns ticks
  }
  return 16000000;  // the usual step of the system time
}

// Handles are not counted against a small limit on Windows.
size_t openFileLimit() { return 1u << 16; }

// Windows's handle table grows without holding up the other threads.
void reserveOpenFiles(size_t) {}

std::string processUserName() {
  wchar_t name[257];
  DWORD size = sizeof name / sizeof name[0];
  if (!GetUserNameW(name, &size) || size == 0) return "this user";
  int length = static_cast<int>(size) - 1;  // the count includes the closing NUL
  int bytes = WideCharToMultiByte(CP_UTF8, 0, name, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return "this user";
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, length, text.data(), bytes, nullptr, nullptr);
  return text;
}

void giveBackFreeMemory() {}

}  // namespace xrit
