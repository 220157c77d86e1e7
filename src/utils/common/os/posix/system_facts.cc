// The POSIX variant of system_facts.h.
#include "utils/common/os/system_facts.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xrit {

size_t openFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

int64_t fileClockStep() {
  // Elsewhere, or where the coarse clock cannot be asked, a step longer
  // than any scheduler tick.
  constexpr int64_t kLongestTick = 20000000;
#ifdef CLOCK_REALTIME_COARSE
  struct timespec step;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &step) == 0) {
    const int64_t nanoseconds = int64_t{step.tv_sec} * 1000000000 + step.tv_nsec;
    if (nanoseconds > 0) return nanoseconds;
  }
#endif
  return kLongestTick;
}

void reserveOpenFiles(size_t count) {
  count = std::min(count, openFileLimit());
  if (count < 2) return;
  // A descriptor at the top of the room asked for grows the table once;
  // it is closed at once, and the table stays as large.
  int top = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  // Nothing went through it: whether its close worked tells nothing.
  if (top >= 0) static_cast<void>(::close(top));
}

namespace {

std::optional<std::string> fileText(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char piece[512];
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) text.append(piece, n);
  std::fclose(file);
  return text;
}

// The CPUs that `quota` microseconds in each `period` give, rounded up.
std::optional<unsigned> cpusOf(double quota, double period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  double cpus = quota / period;
  return static_cast<unsigned>(cpus) + (cpus > static_cast<unsigned>(cpus) ? 1u : 0u);
}

// The quota of one cgroup folder: v2 "cpu.max" ("max 100000", "50000
// 100000"), or v1 cpu.cfs_quota_us (-1: none) and cpu.cfs_period_us.
std::optional<unsigned> quotaIn(const std::string& folder, bool v2) {
  if (v2) {
    std::optional<std::string> max = fileText(folder + "/cpu.max");
    char quota[32] = {};
    double period = 0;
    if (!max || std::sscanf(max->c_str(), "%31s %lf", quota, &period) != 2) return std::nullopt;
    if (std::strcmp(quota, "max") == 0) return std::nullopt;
    return cpusOf(std::atof(quota), period);
  }
  std::optional<std::string> quota = fileText(folder + "/cpu.cfs_quota_us");
  std::optional<std::string> period = fileText(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpusOf(std::atof(quota->c_str()), std::atof(period->c_str()));
}

// The smallest quota of the cgroup `path` under `mount` and of every cgroup
// above it. A container often sees its own cgroup at the mount itself, with
// the path of the host's view: the levels that do not exist are passed over.
std::optional<unsigned> smallestQuotaUp(const std::string& mount, std::string path, bool v2) {
  std::optional<unsigned> smallest;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (std::optional<unsigned> quota = quotaIn(mount + path, v2)) {
      smallest = smallest ? std::min(*smallest, *quota) : *quota;
    }
    if (path.empty()) return smallest;
    path.erase(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  }
}

bool listsCpuController(const std::string& controllers) {
  for (size_t start = 0; start <= controllers.size();) {
    size_t comma = std::min(controllers.find(',', start), controllers.size());
    if (controllers.compare(start, comma - start, "cpu") == 0) return true;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::optional<unsigned> cgroupCpuQuota(const std::string& procSelfCgroup,
                                       const std::string& cgroupRoot) {
  std::optional<std::string> lines = fileText(procSelfCgroup);
  if (!lines) {
    std::optional<unsigned> v2 = quotaIn(cgroupRoot, true);
    return v2 ? v2 : quotaIn(cgroupRoot + "/cpu", false);
  }
  std::optional<unsigned> smallest;
  auto take = [&smallest](std::optional<unsigned> quota) {
    if (quota) smallest = smallest ? std::min(*smallest, *quota) : *quota;
  };
  // "0::/path" (v2), "4:cpu,cpuacct:/path" (v1).
  for (size_t start = 0; start < lines->size();) {
    size_t end = std::min(lines->find('\n', start), lines->size());
    std::string line = lines->substr(start, end - start);
    start = end + 1;
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(smallestQuotaUp(cgroupRoot, path, true));
    } else if (listsCpuController(controllers)) {
      for (const char* mount : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
        take(smallestQuotaUp(cgroupRoot + mount, path, false));
      }
    }
  }
  return smallest;
}

unsigned usableCpuCount() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  if (std::optional<unsigned> quota = cgroupCpuQuota("/proc/self/cgroup", "/sys/fs/cgroup"))
    count = std::min(count, std::max(*quota, 1u));
  return count;
}

std::string processUserName() {
  uid_t user = ::geteuid();
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(user);
}

void giveBackFreeMemory() {
#ifdef __GLIBC__
  // Tells only whether anything was given back: nothing to check.
  ::malloc_trim(0);
#endif
}

}  // namespace xrit
