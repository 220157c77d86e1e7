// The Windows variant of signals.h.
#define NOMINMAX
#include <windows.h>

#include <mutex>

#include "utils/common/signals.h"
#include "utils/common/temporary_files.h"
#include "utils/common/windows_calls.h"

namespace xrit {

namespace {

// Every console event (Ctrl+C, Ctrl+Break, a closed console, a logoff, a
// shutdown) ends the run as a failure, with the status Windows gives a
// process that Ctrl+C ends. The lock is never given back: a run that has
// not renamed its output yet never gets to, and one that has keeps it.
BOOL WINAPI removeTemporaryAndEnd(DWORD) {
  cleanupLock().lock();
  removeRegisteredTemporaryFiles();
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void ensureSignalHandlers() {
  static bool installed = SetConsoleCtrlHandler(removeTemporaryAndEnd, TRUE) != 0;
  static_cast<void>(installed);
}

bool stopPending() { return false; }

SignalsHeld::SignalsHeld() { cleanupLock().lock(); }

SignalsHeld::~SignalsHeld() { cleanupLock().unlock(); }

// A file size limit is a POSIX matter.
void prepareSignals() {}

}  // namespace xrit
