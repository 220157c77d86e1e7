// The POSIX variant of temporary_files.h.
#include "utils/common/os/temporary_files.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "utils/common/os/posix/calls.h"
#include "utils/common/os/signals.h"

namespace xrit {

namespace {

// The temporary files and the folders that hold them, as the handler reads
// them: a slot's name pointer is published last and taken first.
struct TemporarySlot {
  std::atomic<bool> claimed{false};
  std::atomic<int> folder{-1};
  std::atomic<const char*> name{nullptr};
};
TemporarySlot temporaries[kTemporaryFileSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Set by the handler before it removes the temporary files: from then on no
// temporary file is born. `births` counts the births under way (a file being
// created and registered); the handler waits for them, kBirthWaitMilliseconds
// at most, so that a file created on another thread meanwhile is registered,
// and removed, too.
std::atomic<bool> stopping{false};
std::atomic<int> births{0};
constexpr int kBirthWaitMilliseconds = 1000;

void waitForBirths() {
  struct timespec step = {0, 1000000};
  for (int waited = 0; births.load() > 0 && waited < kBirthWaitMilliseconds; ++waited) {
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

void removeRegisteredTemporaryFiles() {
  stopping.store(true);
  waitForBirths();
  for (TemporarySlot& slot : temporaries) {
    const char* name = slot.name.exchange(nullptr);
    if (name != nullptr) ::unlinkat(slot.folder.load(), name, 0);
  }
}

TemporaryFileBirth::TemporaryFileBirth() {
  births.fetch_add(1);
  allowed_ = !stopping.load();
}

TemporaryFileBirth::~TemporaryFileBirth() { births.fetch_sub(1); }

int registerTemporaryFile(const Folder& folder, const char* name) {
  ensureSignalHandlers();
  for (int i = 0; i < kTemporaryFileSlots; ++i) {
    bool expected = false;
    if (!temporaries[i].claimed.compare_exchange_strong(expected, true)) continue;
    temporaries[i].folder.store(fd(folder.handle));
    temporaries[i].name.store(name);
    return i;
  }
  return -1;
}

void unregisterTemporaryFile(int slot) {
  if (slot < 0 || slot >= kTemporaryFileSlots) return;
  if (temporaries[slot].name.exchange(nullptr) == nullptr && stopping.load()) {
    // The handler took the name and is removing the file: the name must
    // outlive that, and the process ends in a moment.
    for (;;) ::pause();
  }
  temporaries[slot].claimed.store(false);
}

}  // namespace xrit
