// Standard input, output and error. console_posix.cc and console_windows.cc
// are the two variants.
#ifndef XRIT_COMMON_CONSOLE_H
#define XRIT_COMMON_CONSOLE_H

#include <string_view>

namespace xrit {

// Once a stop is pending, how long a write to standard output or standard
// error may wait for a reader that takes nothing; what is left is then lost.
inline constexpr int kStopBoundMilliseconds = 2000;

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were
// closed, before anything else is opened: a file the run opens must never
// become its standard output. A standard output opened so cannot be
// written: its writes fail. Windows needs nothing (a new file never takes
// the place of a standard handle). First thing in both programs.
void openStandardDescriptors();

// True when standard error is a terminal, for a progress line.
bool standardErrorIsTerminal();

// Makes standard output take every byte as it is written (on Windows it
// would otherwise turn "\n" into "\r\n"), and on Windows installs the
// handler of console events. Called first thing by both programs.
void prepareStandardOutput();

// Standard output and standard error. Text is UTF-8. Where standard output is
// a Windows console, text is shown through the console's wide-character call
// so that every name shows right whatever the code page; anywhere else the
// bytes go out exactly as they are. Standard output is buffered:
// finishStandardOutput() flushes it and tells whether every byte got out.
void printOut(std::string_view text);
bool finishStandardOutput();
void printErr(std::string_view text);

// ---- Standard streams

// True when standard output and standard error go to one and the same place:
// one terminal or console, or one file or pipe (as `>log 2>&1` makes them),
// where a line that one stream leaves open is continued by the other.
bool standardStreamsShareOutput();

}  // namespace xrit

#endif  // XRIT_COMMON_CONSOLE_H
