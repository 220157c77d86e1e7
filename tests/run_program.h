// Helpers for tests that run the built programs as a user would.
#ifndef XRIT_TESTS_RUN_PROGRAM_H
#define XRIT_TESTS_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace xrit::testing {

struct RunResult {
  std::string out;  // every byte the program wrote to standard output
  int status = -1;  // the exit status as the shell sees it (0 to 255)
  std::string err;  // what it wrote to standard error
};

// The path of the program `name` built beside this test binary.
const char* programBeside(const std::string& name);

// Runs `program` with `args`, in `directory` when it is not empty.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory = "");

#ifndef _WIN32
// What a test does in the child between fork and exec: limits, other
// standard streams, environment. Only async-signal-safe calls.
using ChildSetup = void (*)(const void* context);
struct InChild {
  ChildSetup setup = nullptr;
  const void* context = nullptr;
};

// A resource limit for the child (`ulimit -v`, `-u`, `-f`, `-n`), as the
// context of applyLimit.
struct Limit {
  int resource;
  unsigned long long value;
};
void applyLimit(const void* limit);

// runProgram(), with `inChild` done in the child before the program starts.
RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         InChild inChild);

// runProgram() with both standard output and standard error on a new
// pseudo-terminal; `shown` is everything the terminal received, as a
// terminal passes it on ("\n" becomes "\r\n"). Status 125 when no
// terminal could be had.
struct TerminalRun {
  RunResult result;
  std::string shown;
};
TerminalRun runOnTerminal(const std::string& program, const std::vector<std::string>& args);

// A program started in the background, with its standard output captured.
class RunningProgram {
 public:
  RunningProgram(const std::string& program, const std::vector<std::string>& args,
                 InChild inChild = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  void signal(int number);
  RunResult wait();  // everything it printed, and how it ended (1000 + n: killed by signal n)
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
};
#endif

// A fresh directory under the system's temporary folder, removed with all
// its contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` in the folder, joined as the programs join paths (nativePath()).
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The separator the programs join paths with, and `path` with each "/" in
// it as that separator: "\\" on Windows.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif
std::string nativePath(std::string path);

// `text` with the line ends of the programs' own lines (help, reports,
// result lines, the summary, hints): each "\n" as "\r\n" on Windows.
std::string ownLines(const std::string& text);

bool exists(const std::string& path);
// Whether `part` stands anywhere in `text`.
inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
// The lines of a program's output, without their line ends ("\n" or "\r\n").
std::vector<std::string> linesOf(const std::string& text);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder);
// The permission bits of a file; -1 when it does not exist. On Windows, -1.
int permissionBits(const std::string& path);
// chmod; on Windows only the owner's write bit counts (the read-only attribute).
void setPermissionBits(const std::string& path, int bits);
bool runningAsRoot();

// The running test binary's own path.
std::string selfPath();

// Whether this platform has the POSIX means some tests need (modes, links,
// FIFOs, signals, other users).
#ifdef _WIN32
inline constexpr bool kPosix = false;
#else
inline constexpr bool kPosix = true;
#endif

}  // namespace xrit::testing

#endif  // XRIT_TESTS_RUN_PROGRAM_H
