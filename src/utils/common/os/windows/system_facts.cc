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

}  // namespace xrit
