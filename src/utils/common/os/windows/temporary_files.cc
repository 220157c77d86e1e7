// The Windows variant of temporary_files.h.
#define NOMINMAX
#include "utils/common/os/temporary_files.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "utils/common/os/signals.h"
#include "utils/common/os/windows/calls.h"

namespace xrit {

namespace {

// The registered temporary files' whole paths; guarded by cleanupLock().
struct TemporarySlot {
  bool claimed = false;
  std::string path;
};
TemporarySlot temporaries[kTemporaryFileSlots];

}  // namespace

// Called by the console handler with cleanupLock() held, and never let go.
void removeRegisteredTemporaryFiles() {
  for (TemporarySlot& slot : temporaries) {
    if (!slot.path.empty()) DeleteFileW(widePath(slot.path).c_str());
  }
}

int registerTemporaryFile(const Folder& folder, const char* name) {
  ensureSignalHandlers();
  std::lock_guard lock(cleanupLock());
  for (int i = 0; i < kTemporaryFileSlots; ++i) {
    if (temporaries[i].claimed) continue;
    temporaries[i].claimed = true;
    temporaries[i].path = folder.path + name;
    return i;
  }
  return -1;
}

void unregisterTemporaryFile(int slot) {
  if (slot < 0 || slot >= kTemporaryFileSlots) return;
  std::lock_guard lock(cleanupLock());
  temporaries[slot].claimed = false;
  temporaries[slot].path.clear();
}

// The console handler takes cleanupLock() before it removes anything, and a
// birth happens with it held (SignalsHeld): no file is born after the removal.
TemporaryFileBirth::TemporaryFileBirth() = default;
TemporaryFileBirth::~TemporaryFileBirth() = default;

}  // namespace xrit
