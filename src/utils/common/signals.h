// What the programs do about signals (on Windows, console events).
// signals_posix.cc and signals_windows.cc are the two variants.
#ifndef XRIT_COMMON_SIGNALS_H
#define XRIT_COMMON_SIGNALS_H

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

}  // namespace xrit

#endif  // XRIT_COMMON_SIGNALS_H
