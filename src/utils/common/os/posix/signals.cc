// The POSIX variant of signals.h.
#include "utils/common/os/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "utils/common/os/temporary_files.h"

namespace xrit {

namespace {

// The signals whose default action ends the process and that can be held
// back: each removes the temporary file first. SIGXFSZ is not among them:
// prepareSignals() ignores it, so that a file size limit fails the write.
constexpr int kHeldSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGUSR1, SIGUSR2,
    SIGALRM,   SIGPIPE, SIGPROF, SIGVTALRM, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Faults: they come from the thread that caused them and cannot be held
// back, but they too remove the temporary file on their way.
constexpr int kFaultSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

void addHeldSignals(sigset_t& set) {
  for (int signal : kHeldSignals) sigaddset(&set, signal);
#ifdef SIGRTMIN
  // Real-time signals end the process by default too.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
#endif
}

// A fault signal sent by another process, waiting to end the run the way a
// stop does: carried by kStopCarrier, a signal that is held like the stops.
std::atomic<int> deferredFault{0};
#ifdef SIGRTMIN
const int kStopCarrier = SIGRTMAX;
#else
const int kStopCarrier = SIGTERM;
#endif

extern "C" void removeTemporaryAndDie(int signal) {
  // Only async-signal-safe calls here: unlinkat, nanosleep, sigaction,
  // sigprocmask, raise.
  int saved = errno;
  removeRegisteredTemporaryFiles();
  // A fault sent from outside ends the process as that fault.
  if (int fault = deferredFault.load(); fault != 0) signal = fault;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  errno = saved;
}

// A fault of this process's own making (a bad access, abort()) ends it at
// once, its temporary files removed. The same signal sent by another process
// (a service manager's watchdog sends SIGABRT) is a request to stop: it is
// handed on to kStopCarrier, which waits, as any stop does, while the run
// puts outputs in place and lists them.
extern "C" void onFault(int signal, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
    int none = 0;
    deferredFault.compare_exchange_strong(none, signal);
    ::kill(::getpid(), kStopCarrier);
    return;
  }
  removeTemporaryAndDie(signal);
}

void installHandler(int signal, const sigset_t& mask, bool fault, bool evenIfIgnored = false) {
  struct sigaction old;
  if (::sigaction(signal, nullptr, &old) != 0) return;
  // A signal that the caller ignores (nohup, a background job) stays ignored.
  if (old.sa_handler == SIG_IGN && !evenIfIgnored) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  if (fault) {
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = removeTemporaryAndDie;
  }
  action.sa_mask = mask;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void ensureSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // While the handler runs, every other such signal waits.
  sigset_t mask;
  sigemptyset(&mask);
  addHeldSignals(mask);
  for (int signal : kFaultSignals) sigaddset(&mask, signal);
  for (int signal : kHeldSignals) installHandler(signal, mask, false);
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installHandler(signal, mask, false);
#endif
  // The carrier of a fault sent from outside must not be lost to an ignore.
  installHandler(kStopCarrier, mask, false, true);
  for (int signal : kFaultSignals) installHandler(signal, mask, true);
}

void prepareSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
  // From the start: a fault sent from outside before any output exists
  // must wait, as a stop does, once outputs are being put in place.
  ensureSignalHandlers();
}

namespace {

// A pending signal is a stop only where it would end the process: one that
// the caller ignores (nohup, `trap '' HUP`, a background job) is dropped
// when the signals are let through again, so it must not bound the run.
bool stopsTheRun(const sigset_t& pending, int signal) {
  if (sigismember(&pending, signal) != 1) return false;
  struct sigaction current;
  if (::sigaction(signal, nullptr, &current) != 0) return true;
  return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN;
}

std::atomic<bool> stopped{false};
std::atomic<void (*)(intptr_t)> stopWake{nullptr};
std::atomic<intptr_t> stopWakeHandle{-1};

extern "C" void requestStop(int) {
  int saved = errno;
  stopped.store(true);
  if (void (*wake)(intptr_t) = stopWake.load()) wake(stopWakeHandle.load());
  errno = saved;
}

}  // namespace

void stopOnSignals(void (*wake)(intptr_t), intptr_t handle) {
  stopWakeHandle.store(handle);
  stopWake.store(wake);
  sigset_t mask;
  sigemptyset(&mask);
  addHeldSignals(mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(signal, nullptr, &old) != 0) continue;
    // A signal that the caller ignores (nohup, a background job) stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = requestStop;
    action.sa_mask = mask;
    ::sigaction(signal, &action, nullptr);
  }
}

bool stopRequested() { return stopped.load(); }

bool signalsHeldForTheProcess() { return false; }

bool stopPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  for (int signal : kHeldSignals) {
    if (stopsTheRun(pending, signal)) return true;
  }
#ifdef SIGRTMIN
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    if (stopsTheRun(pending, signal)) return true;
  }
#endif
  return false;
}

static_assert(sizeof(sigset_t) <= sizeof(SignalsHeld::Storage) &&
                  alignof(sigset_t) <= alignof(SignalsHeld::Storage),
              "SignalsHeld's storage cannot hold a signal set");

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  addHeldSignals(set);
  ::pthread_sigmask(SIG_BLOCK, &set, new (&saved_) sigset_t);
}

SignalsHeld::~SignalsHeld() {
  ::pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t*>(&saved_)), nullptr);
}

}  // namespace xrit
