// Standard input, output and error. posix/console.cc and windows/console.cc
// are the two variants.
#ifndef XRIT_COMMON_OS_CONSOLE_H
#define XRIT_COMMON_OS_CONSOLE_H

#include <string>
#include <string_view>
#include <vector>

#include "utils/common/os/system_error.h"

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

// Makes standard output and standard error take every byte as they are
// written (on Windows they would otherwise turn "\n" into "\r\n"), and on
// Windows installs the handler of console events. Called first thing by
// both programs.
void prepareStandardOutput();

// The line end of the programs' own lines (help, reports, result lines,
// the summary, hints): the one of the system's text files, "\r\n" on
// Windows. The messages that scripts have matched for years keep their
// own bytes, whatever the system.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// `text` with each "\n" in it (one not already after a "\r") as kLineEnd.
inline std::string withLineEnds(std::string_view text) {
  if (kLineEnd == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
      out += kLineEnd;
    } else {
      out += text[at];
    }
  }
  return out;
}

// The arguments of the program, as UTF-8, argv[0] first. On Windows they
// are taken from the command line the system holds in UTF-16, so that every
// name arrives whatever the code page; elsewhere they are argv itself.
// count() and values() stand in for argc and argv.
class ProgramArguments {
 public:
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;

  int count() const { return static_cast<int>(texts_.size()); }
  char** values() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, ending in a null
};

// Standard output and standard error. Text is UTF-8. Where standard output is
// a Windows console, text is shown through the console's wide-character call
// so that every name shows right whatever the code page; anywhere else the
// bytes go out exactly as they are. Standard output is buffered:
// finishStandardOutput() flushes it and tells whether every byte got out.
void printOut(std::string_view text);
bool finishStandardOutput();
void printErr(std::string_view text);

// The programs' own text, withLineEnds().
inline void printOutText(std::string_view text) { printOut(withLineEnds(text)); }
inline void printErrText(std::string_view text) { printErr(withLineEnds(text)); }

// ---- Standard streams

// Makes standard output and standard error both append to the file `path`
// (made when missing), in place of what the program was started with: for
// a program that no shell starts, as a scheduled task, whose lines would
// otherwise be lost. Before anything is printed.
bool appendStandardStreamsTo(const std::string& path, SystemError* error);

// True when standard output and standard error go to one and the same place:
// one terminal or console, or one file or pipe (as `>log 2>&1` makes them),
// where a line that one stream leaves open is continued by the other.
bool standardStreamsShareOutput();

}  // namespace xrit

#endif  // XRIT_COMMON_OS_CONSOLE_H
