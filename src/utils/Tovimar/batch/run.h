// The batch's last step, the run: its inputs group by group planned,
// decrypted on a pool of worker threads, committed (flushed, put in place)
// and reported. For the batch's own files and its unit tests; the rest
// include batch.h.
#ifndef XRIT_TOVIMAR_BATCH_RUN_H
#define XRIT_TOVIMAR_BATCH_RUN_H

#include <cstddef>
#include <new>
#include <thread>
#include <utility>

#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/threads.h"
#include "utils/common/os/temporary_files.h"

namespace xrit {

// Outputs written before one flush of their file system: small enough that
// the first results come soon and the open files stay few, large enough
// that the flush is shared. Where temporary files have names, no more than
// can be registered at once for removal by a signal; where they have none
// (Linux), many more, as the open-file limit allows: each flush of a file
// system costs tens of milliseconds whatever it carries (2,000 files of
// 30 KiB took 0.33 s in groups of 256 and 0.26 s in groups of 1,024).
inline constexpr size_t kNamedGroupSize = 20;
inline constexpr size_t kUnnamedGroupSize = 1024;
// While the disk is behind (a group's flush outlasts its decryption), the
// groups grow up to this, for fewer, larger flushes (group_size.h).
inline constexpr size_t kLargestGroupSize = 4 * kUnnamedGroupSize;
// Three groups are in flight at a time.
static_assert(3 * kNamedGroupSize < kTemporaryFileSlots);
inline constexpr unsigned kMaxJobs = 32;
// Memory held back so that a group put in place can still be listed when
// the rest has run out.
inline constexpr size_t kReservedBytes = 1 << 20;

// The files decrypted at once: as asked, or one per usable CPU, within kMaxJobs.
unsigned jobsFor(const BatchRequest& request);

// Counts one file's result, once its line is out, in `summary`.
void countResult(BatchResult& summary, const FileResult& result);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_RUN_H
