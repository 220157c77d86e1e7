// What the programs do about signals (on Windows, console events).
// posix/signals.cc and windows/signals.cc are the two variants.
#ifndef XRIT_COMMON_OS_SIGNALS_H
#define XRIT_COMMON_OS_SIGNALS_H

#include <cstdint>

namespace xrit {

// Sets up what the programs do about signals, first thing in `main`: a file
// size limit (SIGXFSZ) makes a write fail instead of ending the process.
void prepareSignals();

// Installs the handlers that remove the temporary files (on Windows, of
// console events); prepareSignals() and the first registration call it.
void ensureSignalHandlers();

// Holds the signals of registerTemporaryFile() back in this thread (and in
// threads it starts meanwhile) while the object lives; faults excepted.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // Room for the signal mask to restore, where the platform has one.
  struct Storage {
    alignas(16) unsigned char bytes[256];
  };

 private:
  Storage saved_;
};

// True when a signal that ends the run is waiting, held back.
bool stopPending();

// Whether SignalsHeld holds the other threads back too: on Windows it is
// one lock for the process, which a thread takes to register a temporary
// file or put one in place, so a thread that holds it must not wait for
// another that writes files. On POSIX systems it is this thread's alone.
bool signalsHeldForTheProcess();

// For a program that runs until it is stopped: from now on SIGTERM, SIGINT
// and SIGHUP (on Windows, Ctrl+C and Ctrl+Break) no longer end the process
// at once. Each makes stopRequested() true and calls `wake(handle)` (which
// must be async-signal-safe), so that the program ends its work in hand and
// returns. Signals held back by SignalsHeld wait as before: the handler runs
// once they are let through. Other signals end the process as before.
void stopOnSignals(void (*wake)(intptr_t), intptr_t handle);

// True once a stop of stopOnSignals() has arrived.
bool stopRequested();

}  // namespace xrit

#endif  // XRIT_COMMON_OS_SIGNALS_H
