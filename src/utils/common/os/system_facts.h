// What the system allows this process: CPUs and open files; its free memory.
// posix/system_facts.cc and windows/system_facts.cc are the two variants.
#ifndef XRIT_COMMON_OS_SYSTEM_FACTS_H
#define XRIT_COMMON_OS_SYSTEM_FACTS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace xrit {

// How many files this process may have open at once (its soft limit).
size_t openFileLimit();

// Makes room for `count` open files at once (within openFileLimit()) while
// the process has one thread: the table of open files then never grows
// under many threads, where each growth waits for every other thread of
// the process to pass a quiet point (milliseconds on a busy machine).
void reserveOpenFiles(size_t count);

// The number of CPUs this process may use, at least 1: its affinity mask,
// and on Linux also the smallest CPU quota of its control group and the
// groups above it (cgroup v2 cpu.max, v1 cpu.cfs_quota_us), rounded up.
unsigned usableCpuCount();

// The step, in nanoseconds, of the clock that stamps file times: a change
// is stamped with a time less than one step before the moment it happened,
// and never after it. Linux stamps them with its coarse clock (a tick of
// the scheduler, 1 to 10 ms), Windows with its system time (some 16 ms).
int64_t fileClockStep();

// The CPU quota of usableCpuCount(), read from `procSelfCgroup` (what
// /proc/self/cgroup holds) and the cgroup file systems under `cgroupRoot`
// (/sys/fs/cgroup). Nothing without a quota, and on Windows.
std::optional<unsigned> cgroupCpuQuota(const std::string& procSelfCgroup,
                                       const std::string& cgroupRoot);

// The name of the user this process runs as (its effective user), or its
// number where it has no name.
std::string processUserName();

// Gives the memory that the allocator holds free back to the system, as
// after a walk of a huge folder, so that a long-running process keeps only
// what it uses. glibc keeps freed memory otherwise; elsewhere (Windows) the
// allocator gives it back itself, and this does nothing.
void giveBackFreeMemory();

}  // namespace xrit

#endif  // XRIT_COMMON_OS_SYSTEM_FACTS_H
