// A file that fails for a cause inside it (cut short, a damaged header)
// fails again at every pass until it changes: a cron job or the watch
// would tell the same loss every minute for ever. Once its line is out,
// a pass with onlyNew leaves a record of it in its output folder, and
// later such passes count it as failed earlier, without a line, until the
// file changes; a file made whole is decrypted, and its record goes.
//
// The record is the hidden file ".<input name>.failed.dec" beside the
// input's output, a line of text: the file's identity, size and times as
// the failed run read it, and its status. Its name ends in ".dec", so that
// a walk passes over it as an earlier output and never takes it for an
// input. It is written as an output is (a temporary file renamed over it),
// so that a crash leaves the record before or the one after, and two runs
// at once leave one of theirs; a record that cannot be read, or one that
// no longer tells the file as it is, is no record: the file is taken
// again, and at worst its failure is told once more.
#ifndef XRIT_TOVIMAR_BATCH_FAILURE_RECORD_H
#define XRIT_TOVIMAR_BATCH_FAILURE_RECORD_H

#include <optional>
#include <string>

#include "utils/Tovimar/batch/plan.h"
#include "utils/Tovimar/status.h"
#include "utils/common/os/files.h"

namespace xrit {

// Whether `status` is a failure for a cause inside the file itself.
bool failsForItsContent(TovimarStatus status);

// The path of the record of `file` (planned, with its outputs); "" where
// its name would be too long for one.
std::string failureRecordPath(const PlannedFile& file);

// Whether the record at `record` tells the file at `input` as it is now;
// nothing where no record stands there.
std::optional<bool> failedAsBefore(const std::string& record, const std::string& input);

// Records that the file read as `state` failed with `status`. False where
// the record could not be written (the next pass then tells it again).
bool recordFailure(const std::string& record, const FileState& state, TovimarStatus status);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_FAILURE_RECORD_H
