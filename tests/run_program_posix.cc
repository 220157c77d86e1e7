// Running programs and other POSIX parts of the test helpers.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "run_program.h"

namespace xrit::testing {

namespace {

// A file that takes the child's standard error, read back once it has ended:
// no second pipe to drain while the first one is read.
int errorFile() {
  char name[] = "/tmp/xrit-stderr-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp");
  // With its name gone, the file lives only as long as a descriptor to it is open, so nothing
  // stays in /tmp however the test ends.
  unlink(name);
  return fd;
}

std::string readBack(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The child wrote through a copy of this descriptor and the two share one offset, which now
  // stands at the end; without the rewind the read would find nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(fd);
  return text;
}

pid_t startChild(const std::string& program, const std::vector<std::string>& args,
                 const std::string& directory, InChild inChild, int outFds[2], int err) {
  if (pipe(outFds) != 0) throw std::runtime_error("pipe");
  // Built before the fork, so the child allocates nothing here. The pointers reach into `program`
  // and `args`, which outlive the execv call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(outFds[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(outFds[0]);
    close(outFds[1]);
    close(err);
    // _exit leaves without flushing stdio buffers copied from the parent or running its exit
    // handlers. 126 means the folder could not be entered, 127 that execv returned, so the program
    // never started.
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    // Runs after the redirections, so a setup may replace them, as onTerminal does.
    if (inChild.setup != nullptr) inChild.setup(inChild.context);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, its own read would never see the end of the output.
  close(outFds[1]);
  return pid;
}

// Signals land above the exit codes' range of 0 to 255: exit 3 gives 3, SIGKILL (9) gives 1009.
int statusOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               InChild inChild) {
  int outFds[2];
  err_ = errorFile();
  pid_ = startChild(program, args, "", inChild, outFds, err_);
  out_ = outFds[0];
}

RunningProgram::~RunningProgram() {
  // After wait() the child is reaped and its pid may belong to another process, so it must not be
  // signalled again.
  if (!waited_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

void RunningProgram::signal(int number) { kill(pid_, number); }

// Reads to the end before waitpid, since a child blocked on a full pipe would never exit. Closes
// both descriptors, so it can be called only once.
RunResult RunningProgram::wait() {
  RunResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_, buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  close(out_);
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid");
  waited_ = true;
  result.status = statusOf(status);
  result.err = readBack(err_);
  return result;
}

namespace {

RunResult runToEnd(const std::string& program, const std::vector<std::string>& args,
                   const std::string& directory, InChild inChild) {
  int outFds[2];
  int err = errorFile();
  pid_t pid = startChild(program, args, directory, inChild, outFds, err);
  RunResult result;
  char buffer[4096];
  ssize_t n;
  // A read interrupted by a signal returns -1 with EINTR and is tried again; 0 ends the loop.
  while ((n = read(outFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.out.append(buffer, n);
  }
  close(outFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid");
  result.status = statusOf(status);
  result.err = readBack(err);
  return result;
}

}  // namespace

RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         InChild inChild) {
  return runToEnd(program, args, "", inChild);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& directory) {
  return runToEnd(program, args, directory, {});
}

void applyLimit(const void* context) {
  const Limit* limit = static_cast<const Limit*>(context);
  // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
  struct rlimit value = {static_cast<rlim_t>(limit->value), static_cast<rlim_t>(limit->value)};
  setrlimit(limit->resource, &value);
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

int permissionBits(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type and keeps setuid, setgid and sticky: 0100644 gives 0644.
  return static_cast<int>(st.st_mode & 07777);
}

void setPermissionBits(const std::string& path, int bits) {
  if (chmod(path.c_str(), static_cast<mode_t>(bits)) != 0) {
    throw std::runtime_error("chmod " + path);
  }
}

bool runningAsRoot() { return geteuid() == 0; }

namespace {

void onTerminal(const void* context) {
  int terminal = open(static_cast<const char*>(context), O_RDWR | O_NOCTTY);
  if (terminal < 0 || dup2(terminal, STDOUT_FILENO) < 0 || dup2(terminal, STDERR_FILENO) < 0) {
    _exit(125);
  }
}

}  // namespace

// Both streams of the child go to the terminal, so its output arrives in `shown`, not in `result`.
// Status 125 means the terminal could not be set up, here or in onTerminal.
TerminalRun runOnTerminal(const std::string& program, const std::vector<std::string>& args) {
  TerminalRun run;
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    if (terminal >= 0) close(terminal);
    run.result.status = 125;
    return run;
  }
  // The child's setup gets a pointer into this copy, so it must live until the run ends.
  const std::string name = ptsname(terminal);
  run.result = runProgramWith(program, args, {onTerminal, name.c_str()});
  char buffer[4096];
  ssize_t n;
  // Non-blocking, so a read with nothing left fails instead of waiting.
  if (fcntl(terminal, F_SETFL, O_NONBLOCK) == 0) {
    while ((n = read(terminal, buffer, sizeof buffer)) > 0) run.shown.append(buffer, n);
  }
  close(terminal);
  return run;
}

}  // namespace xrit::testing
