// The Windows variant of signals.h.
#define NOMINMAX
#include "utils/common/os/signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "utils/common/os/temporary_files.h"
#include "utils/common/os/windows/calls.h"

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

bool signalsHeldForTheProcess() { return true; }

namespace {

std::atomic<bool> stopped{false};
std::atomic<void (*)(intptr_t)> stopWake{nullptr};
std::atomic<intptr_t> stopWakeHandle{0};

// Ctrl+C and Ctrl+Break ask for a stop; a closed console, a logoff or a
// shutdown (which give the process only moments) go on to the handler
// above.
BOOL WINAPI requestStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopped.store(true);
  if (void (*wake)(intptr_t) = stopWake.load()) wake(stopWakeHandle.load());
  return TRUE;
}

}  // namespace

void stopOnSignals(void (*wake)(intptr_t), intptr_t handle) {
  ensureSignalHandlers();
  stopWakeHandle.store(handle);
  stopWake.store(wake);
  // Called first: the handler added last is asked first.
  SetConsoleCtrlHandler(requestStop, TRUE);
}

bool stopRequested() { return stopped.load(); }

SignalsHeld::SignalsHeld() { cleanupLock().lock(); }

SignalsHeld::~SignalsHeld() { cleanupLock().unlock(); }

// A file size limit is a POSIX matter.
void prepareSignals() {}

}  // namespace xrit
