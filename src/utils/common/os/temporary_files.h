// The named temporary files that a signal removes before the process ends.
// posix/temporary_files.cc and windows/temporary_files.cc are the two
// variants; signals.h holds the signals back.
#ifndef XRIT_COMMON_OS_TEMPORARY_FILES_H
#define XRIT_COMMON_OS_TEMPORARY_FILES_H

#include "utils/common/os/folders.h"

namespace xrit {

// While a run has a named temporary file, every signal whose default action
// ends the process (an interrupt, a terminate, a hang-up, a quit, the user
// signals, a timer, a broken pipe, a CPU limit, a fault) removes that file
// before the process ends as the signal would end it. `name` and `folder`
// must stay alive until it is unregistered. Registering and creating the
// file, and replacing the output and unregistering, each happen with those
// signals held back, so the removal never races the file's birth or its
// rename. Up to kTemporaryFileSlots files may be registered at once (one
// for each thread that writes an output); registering returns the slot to
// unregister, or -1 when all are taken.
inline constexpr int kTemporaryFileSlots = 64;
int registerTemporaryFile(const Folder& folder, const char* name);
void unregisterTemporaryFile(int slot);

// Removes every registered temporary file, for the handler of a signal (or
// a console event) that ends the process: async-signal-safe. From then on
// no temporary file is born (TemporaryFileBirth).
void removeRegisteredTemporaryFiles();

// Lives while a named temporary file is created and registered, with the
// signals held. Once a signal is removing the temporary files, allowed() is
// false and nothing may be created; while one lives, the removal waits for
// it (a second at most), so that no file is born after the removal.
class TemporaryFileBirth {
 public:
  TemporaryFileBirth();
  ~TemporaryFileBirth();
  TemporaryFileBirth(const TemporaryFileBirth&) = delete;
  TemporaryFileBirth& operator=(const TemporaryFileBirth&) = delete;
  bool allowed() const { return allowed_; }

 private:
  bool allowed_ = true;
};

}  // namespace xrit

#endif  // XRIT_COMMON_OS_TEMPORARY_FILES_H
