// What both programs do first, in this order, before anything else is
// opened: standard descriptors 0 to 2 made to stand (a file the run opens
// must never take one of them), the command line taken as the system gives
// it (on Windows in UTF-16, so that every name arrives whatever the code
// page), standard output made to take bytes as they are, and the signals
// set up.
#ifndef XRIT_COMMON_OS_PROGRAM_START_H
#define XRIT_COMMON_OS_PROGRAM_START_H

#include "utils/common/os/console.h"
#include "utils/common/os/signals.h"

namespace xrit {

class ProgramStart {
 public:
  // `argc` and `argv` are replaced by the arguments as UTF-8, which live as
  // long as this object.
  ProgramStart(int& argc, char**& argv) : arguments_(argc, argv) {
    argc = arguments_.count();
    argv = arguments_.values();
    prepareStandardOutput();
    prepareSignals();
  }

 private:
  struct DescriptorsOpened {
    DescriptorsOpened() { openStandardDescriptors(); }
  };
  DescriptorsOpened opened_;  // first: before the arguments are read
  ProgramArguments arguments_;
};

}  // namespace xrit

#endif  // XRIT_COMMON_OS_PROGRAM_START_H
