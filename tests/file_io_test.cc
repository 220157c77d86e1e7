/*
 * Exercises the operating-system layer against real files, pipes, signals and processes. Tests
 * that need files work in a temporary folder of their own, so they share no paths. Tests that
 * change something a process cannot take back, such as ending by a signal, a lowered size limit or
 * closed standard descriptors, do it in a forked child. That child leaves through _exit with a
 * code, and the parent reads the verdict with waitpid. Fake /proc and cgroup trees and hand-built
 * access lists stand in for system state that a test cannot arrange otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fixtures.h"
#include "run_program.h"
#include "utils/common/os/console.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_facts.h"
#include "utils/common/os/temporary_files.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::testing::TempDir;

// The system itself lets a folder be opened read-only, and only a later read fails. The refusal
// therefore has to come from openForReading.
TEST(FileIo, OpenForReadingRefusesMissingPathsAndFolders) {
  TempDir dir;
  EXPECT_FALSE(xrit::openForReading(dir.file("missing")).isOpen());
  EXPECT_FALSE(xrit::openForReading(dir.path()).isOpen());
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), Bytes{1}));
  EXPECT_TRUE(xrit::openForReading(dir.file("f")).isOpen());
}

// Size 0 has to come with an open handle: an empty file is a success, not a sign of failure.
TEST(FileIo, ARegularFileOpenKnowsTheFileSize) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{16}, size_t{30000}}) {
    std::string path = dir.file(size == 0 ? "empty" : size == 16 ? "short" : "long");
    ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes(size, 0x5A)));
    xrit::RegularFileOpen opened = xrit::openRegularFile(path);
    ASSERT_TRUE(opened.file.isOpen()) << opened.error;
    EXPECT_EQ(opened.size, size);
  }
}

// A count below the one asked for means the end of the file, not an error: 550 asked of 100 bytes
// gives 100, the next call gives 0 rather than no value, and from offset 98 two bytes are left.
TEST(FileIo, ReadUpToStopsAtTheEndOfFileAndSizeIsKnown) {
  TempDir dir;
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), Bytes(100, 0x5A)));
  xrit::FileHandle file = xrit::openForReading(dir.file("f"));
  auto kind = xrit::fileKind(file);
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->regular);
  EXPECT_EQ(kind->size, 100u);
  uint8_t buffer[550];
  EXPECT_EQ(xrit::readUpTo(file, buffer, sizeof buffer), 100u);
  EXPECT_EQ(xrit::readUpTo(file, buffer, sizeof buffer), 0u);
  ASSERT_TRUE(xrit::seekTo(file, 98));
  EXPECT_EQ(xrit::readUpTo(file, buffer, sizeof buffer), 2u);
}

TEST(FileIo, APipeIsNoRegularFileAndIsReadWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than a Linux pipe holds by default (64 KiB), so the writer blocks until someone reads and
  // needs a thread of its own. The reader in turn has to gather the content from many short reads.
  Bytes content = xrit::fixtures::jpegLikeData(300000);
  std::thread writer([&] {
    // The handle owns the write end and closes it when the thread ends. Without that close the
    // reader, which asks for more than is sent, would never see the end of input.
    xrit::FileHandle out(fds[1]);
    EXPECT_TRUE(xrit::writeAll(out, content));
  });
  xrit::FileHandle in(fds[0]);
  auto kind = xrit::fileKind(in);
  ASSERT_TRUE(kind);
  EXPECT_FALSE(kind->regular);
  // Ten bytes more than will come, so that the read ends at the end of input and not because the
  // buffer is full.
  Bytes got(content.size() + 10);
  EXPECT_EQ(xrit::readUpTo(in, got.data(), got.size()), content.size());
  writer.join();
  got.resize(content.size());
  EXPECT_EQ(got, content);
}

TEST(FileIo, AFifoWaitsForItsWriterAndGivesWhatItSends) {
  // The usual `program fifo & producer > fifo`: the producer comes a moment
  // later, and what it sends is read whole, as `cat` would read it.
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string content(100000, 'f');
  std::thread producer([&] {
    // The pause lets openForReading reach the fifo while it has no writer. An open that did not
    // wait would then read 0 bytes, which looks like an empty file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A blocking write to a pipe returns once everything has gone in, so one call is expected to
    // report all 100000 bytes although the pipe holds fewer at a time.
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  });
  xrit::FileHandle file = xrit::openForReading(fifo);
  ASSERT_TRUE(file.isOpen());
  std::string got(content.size() + 1, '\0');
  auto n = xrit::readUpTo(file, reinterpret_cast<uint8_t*>(got.data()), got.size());
  // Joined before the ASSERT on the count: leaving the test with the thread still joinable would
  // call std::terminate.
  producer.join();
  ASSERT_TRUE(n.has_value());
  got.resize(*n);
  EXPECT_EQ(got, content);
}

TEST(FileIo, AnInterruptEndsAReadThatWaitsForAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  xrit::FileHandle readEnd(fds[0]);
  xrit::ReadInterrupt interrupt;
  // Armed before the thread starts, so that fire() cannot come ahead of it.
  interrupt.arm();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interrupt.fire();
  });
  uint8_t byte;
  // The writer stays open and silent: without the interrupt this read would wait for ever.
  EXPECT_FALSE(xrit::readUpTo(readEnd, &byte, 1, &interrupt).has_value());
  // A failed read also gives no value; fired() is what tells an interrupt from an error.
  EXPECT_TRUE(interrupt.fired());
  stopper.join();
  // Closed only after the read: an earlier close would end the input, and the read would return 0
  // bytes instead of being interrupted.
  close(fds[1]);
}

// The handle tells only that nothing was created. `taken` tells why: true when the name is already
// in use, false for another failure such as a missing parent folder.
TEST(FileIo, CreateNewFileNeverOpensWhatStands) {
  TempDir dir;
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("file"), Bytes{1}));
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    // Starts with the opposite of the expected answer, as does the later `taken = true`, so the
    // call has to set it in both directions.
    bool taken = false;
    EXPECT_FALSE(xrit::createNewFile(dir.file(name), false, taken).isOpen());
    EXPECT_TRUE(taken);
  }
  // Following the dangling link would have created its target.
  EXPECT_FALSE(xrit::testing::exists(dir.file("target")));
  bool taken = true;
  EXPECT_FALSE(xrit::createNewFile(dir.file("missing/x"), false, taken).isOpen());
  EXPECT_FALSE(taken);
}

// Each call that fails hands back the system's reason for its own failure,
// whatever a later call does to errno.
TEST(FileIo, AFailedCallReturnsItsOwnReason) {
  TempDir dir;
  xrit::SystemError error;
  EXPECT_FALSE(xrit::openForReading(dir.file("missing"), &error).isOpen());
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.text, std::strerror(ENOENT));
  // EISDIR is not what the system's read-only open reports, as that succeeds on a folder; the
  // reason has to be supplied for the refusal itself.
  EXPECT_FALSE(xrit::openForReading(dir.path(), &error).isOpen());
  EXPECT_EQ(error.code, EISDIR) << error.text;
  EXPECT_FALSE(xrit::listFolder(dir.file("missing"), &error));
  EXPECT_EQ(error.code, ENOENT);
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), Bytes{1}));
  EXPECT_FALSE(xrit::makeFolders(dir.file("f/sub"), &error));
  EXPECT_EQ(error.code, ENOTDIR) << error.text;
  // A plain mkdir would say EEXIST here, since something stands at the path. ENOTDIR tells the
  // caller that it is no folder.
  EXPECT_FALSE(xrit::makeFolders(dir.file("f"), &error));
  EXPECT_EQ(error.code, ENOTDIR) << error.text;
  xrit::FileHandle full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.isOpen());
  // Clears what earlier calls left, so that ENOSPC can only come from this write.
  errno = 0;
  EXPECT_FALSE(xrit::writeAll(full, Bytes(10, 1), &error));
  EXPECT_EQ(error.code, ENOSPC);
  xrit::FileHandle writeOnly(open(dir.file("f").c_str(), O_WRONLY | O_CLOEXEC));
  uint8_t byte;
  EXPECT_FALSE(xrit::readUpTo(writeOnly, &byte, 1, nullptr, &error));
  EXPECT_EQ(error.code, EBADF);
}

TEST(FileIo, WriteToAFullDeviceFails) {
  xrit::FileHandle full(open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full.isOpen());
  EXPECT_FALSE(xrit::writeAll(full, Bytes(10, 1)));
}

TEST(FileIo, CloseReportsAnAlreadyClosedHandle) {
  xrit::FileHandle none;
  EXPECT_FALSE(xrit::closeFile(none));
}

namespace {

// The size of this process's table of open files, as the system reports it.
size_t openFileTableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // substr(7) drops "FDSize:", and stoul skips the blanks before the number.
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

// The count includes the descriptor that the directory iterator itself holds. Each call has that
// one extra, so two counts can be compared with each other.
size_t openFileCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace

// The room is made at once, within the limit, and holds no file open.
TEST(FileIo, RoomForOpenFilesIsMadeAtOnceAndHoldsNone) {
  // Capped by the limit so that the test also holds where it is low: with a limit of 1024, 1024 is
  // asked for and expected.
  const size_t wanted = std::min<size_t>(3000, xrit::openFileLimit());
  const size_t open = openFileCount();
  xrit::reserveOpenFiles(wanted);
  EXPECT_GE(openFileTableSize(), wanted);
  EXPECT_EQ(openFileCount(), open);
  xrit::reserveOpenFiles(xrit::openFileLimit() + 1000);  // beyond the limit: up to it
  EXPECT_EQ(openFileCount(), open);
}

TEST(FileIo, UsableCpusFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  unsigned all = xrit::usableCpuCount();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  // Run on the first CPU of the mask only, as `taskset -c N` does.
  cpu_set_t one;
  // The lowest CPU in the saved mask need not be 0: a process confined to CPUs 4 to 7 gets 4.
  // Asking for one outside the allowed set could fail.
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(xrit::usableCpuCount(), 1u);
  // The mask belongs to the running thread, so later tests would stay on one CPU without this.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(FileIo, EverySignalThatEndsTheProcessRemovesTheTemporaryFileFirst) {
  // Each in a child of its own: it names a temporary file, then a signal
  // that ends it arrives. The file is gone, and the child ended as the signal
  // ends a process.
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGUSR1, SIGUSR2, SIGALRM,
                              SIGPIPE, SIGPROF, SIGVTALRM, SIGXCPU,  SIGIO,   SIGABRT, SIGBUS,
                              SIGFPE,  SIGILL,  SIGSEGV,   SIGRTMIN, SIGRTMAX};
  for (int number : signals) {
    SCOPED_TRACE(testing::Message() << "signal " << number);
    // Owned by the parent: the child ends without destructors, so the folder is still there to be
    // looked at after the child is gone.
    TempDir dir;
    const std::string name = ".x.dec.abcdef";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<xrit::Folder> folder = xrit::openFolderOf(dir.file("x.dec"));
      bool taken = false;
      xrit::FileHandle file =
          folder ? xrit::createNewFileIn(*folder, name, false, taken) : xrit::FileHandle();
      // The exit codes tell the failures apart: 100 no file was created, 102 it could not be
      // registered, 101 the process survived the signal.
      if (!file.isOpen()) _exit(100);
      if (xrit::registerTemporaryFile(*folder, name.c_str()) < 0) _exit(102);
      raise(number);
      _exit(101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Cleaning up and then calling exit would not do: the parent must see a death by this very
    // signal, as a shell or a service manager would.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), number);
    EXPECT_FALSE(xrit::testing::exists(dir.file(name)));
  }
}

TEST(FileIo, AFileSizeLimitIsAFailedWrite) {
  // Made and removed here: the child ends without running destructors.
  TempDir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A write beyond the size limit raises SIGXFSZ, which by default ends the process. After this
    // call the write has to fail with an error instead.
    xrit::prepareSignals();
    // 8192 bytes are written against a limit of 4096: the first half fits, and the attempt to go
    // on is what fails.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::optional<xrit::Folder> folder = xrit::openFolderOf(dir.file("x"));
    bool taken = false;
    xrit::FileHandle file = xrit::createNewFileIn(*folder, "x", false, taken);
    Bytes bytes(8192, 1);
    // Reversed on purpose: 0, the success the parent expects, means that the write failed.
    _exit(xrit::writeAll(file, bytes) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fake /proc/self/cgroup and cgroup tree: what each level holds.
struct CgroupCase {
  const char* name;
  const char* procSelfCgroup;  // nullptr: no such file
  // Path below the fake cgroup root, and the text of the file there.
  std::map<std::string, std::string> files;
  // Quota divided by period, rounded up to whole CPUs; no value where no level sets a quota.
  std::optional<unsigned> cpus;
};

// Each level from the own group up to the root may set a quota, and the smallest counts. With
// 250000/100000 in a and 800000/100000 in a/b, the parent's 2.5 wins over 8 and rounds up to 3. A
// quota of 20000/100000 is 0.2 and gives 1, never 0. In v1 the line is chosen by "cpu" as a whole
// name in its controller list, so "cpuacct,cpu" matches and "cpuset" does not.
TEST(FileIo, TheCpuQuotaIsTheSmallestOfTheOwnCgroupAndTheGroupsAboveIt) {
  const CgroupCase cases[] = {
      {"v2, own group",
       "0::/user.slice/run.scope\n",
       {{"cpu.max", "max 100000\n"},
        {"user.slice/cpu.max", "max 100000\n"},
        {"user.slice/run.scope/cpu.max", "20000 100000\n"}},
       1u},
      {"v2, a parent's smaller quota",
       "0::/a/b\n",
       {{"a/cpu.max", "250000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}},
       3u},
      {"v2, no quota anywhere",
       "0::/a\n",
       {{"cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1, own group",
       "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "20000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       1u},
      // Inside a container the mount shows its own group, under the host's path.
      {"v1, the group at the mount",
       "4:cpuacct,cpu:/docker/abc\n",
       {{"cpu/cpu.cfs_quota_us", "150000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"v1, a quota of -1 is none",
       "4:cpu:/a\n",
       {{"cpu/a/cpu.cfs_quota_us", "-1\n"}, {"cpu/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1, cpuset is not cpu",
       "3:cpuset:/a\n",
       {{"cpuset/a/cpu.cfs_quota_us", "10000\n"}, {"cpuset/a/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no /proc/self/cgroup: the root", nullptr, {{"cpu.max", "50000 100000\n"}}, 1u},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string proc = dir.file("cgroup"), root = dir.file("sys");
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // cgroupCpuQuota reads it.
    if (c.procSelfCgroup != nullptr) std::ofstream(proc) << c.procSelfCgroup;
    for (const auto& [path, text] : c.files) {
      std::filesystem::path file = std::filesystem::path(root) / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    EXPECT_EQ(xrit::cgroupCpuQuota(proc, root), c.cpus);
  }
}

TEST(FileIo, ClosedStandardDescriptorsAreOpenedSoThatNoFileTakesTheirPlace) {
  TempDir dir;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // open() hands out the lowest free descriptor. With 0 and 1 closed, the next file would become
    // standard input or output, and anything printed could end up inside it.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    xrit::openStandardDescriptors();
    int file = open(dir.file("f").c_str(), O_WRONLY | O_CREAT, 0600);
    // The file takes no standard descriptor, and standard output cannot be written.
    if (file <= STDERR_FILENO) _exit(1);
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) _exit(2);
    if (write(STDOUT_FILENO, "x", 1) >= 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file is removed only when nobody holds it and it is older than this
// process: a run that has just created its file, and not yet taken hold of
// it, keeps it.
TEST(FileIo, AFileIsRemovedOnlyWhenNobodyHoldsIt) {
  TempDir dir;
  const std::string path = dir.file(".x.dec.abcdef");
  auto make = [&](bool old) {
    ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes{1}));
    if (!old) return;
    // Sets the modification time to 1000000000 seconds after 1970, in 2001 and so before this
    // process began, and leaves the access time alone.
    struct timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  };
  // The three calls of make change one condition at a time: old but held stays, unheld but new
  // stays, old and unheld goes.
  make(true);
  {
    xrit::FileHandle held = xrit::openForReading(path);
    // The hold has to count between two opens within one process, which ordinary fcntl record
    // locks would not give. It ends when the handle is closed at the end of this block.
    ASSERT_TRUE(xrit::holdWhileOpen(held));
    EXPECT_FALSE(xrit::removeUnheldFile(dir.path(), ".x.dec.abcdef"));
    EXPECT_TRUE(xrit::testing::exists(path));
  }
  make(false);
  EXPECT_FALSE(xrit::removeUnheldFile(dir.path(), ".x.dec.abcdef"));
  make(true);
  EXPECT_TRUE(xrit::removeUnheldFile(dir.path(), ".x.dec.abcdef"));
  EXPECT_FALSE(xrit::testing::exists(path));
  // Neither a folder nor a link is removed.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(xrit::removeUnheldFile(dir.path(), ".x.dec.abcdef"));
  std::filesystem::remove(path);
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("target"), Bytes{1}));
  std::filesystem::create_symlink(dir.file("target"), path);
  EXPECT_FALSE(xrit::removeUnheldFile(dir.path(), ".x.dec.abcdef"));
  // is_symlink looks at the link itself, not at what it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// An access list as the system stores it: entries of tag, bits and id,
// sorted by tag and id as the system wants them.
std::vector<uint8_t> accessList(std::vector<std::array<uint32_t, 3>> entries) {
  std::vector<uint8_t> list = {2, 0, 0, 0};
  for (const auto& [tag, bits, id] : entries) {
    for (uint32_t value : {tag, bits}) {
      list.push_back(static_cast<uint8_t>(value));
      list.push_back(static_cast<uint8_t>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<uint8_t>(id >> shift));
  }
  return list;
}

// Who besides the owner may use a file: its group's and others' bits, or
// what an access list grants, where the user this process runs as is no
// other (a credential given to a service); a mask bounds the named entries.
TEST(SharedAccess, TheBitsOrTheAccessListTellWhoElseMayUseAFile) {
  // kAnyone fills the id field of entries that name no particular user or group.
  constexpr uint32_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kNamedGroup = 0x08, kMask = 0x10,
                     kOthers = 0x20, kAnyone = 0xFFFFFFFF;
  const uint32_t self = geteuid(), stranger = self + 4242;
  const struct {
    const char* what;
    mode_t mode;
    std::vector<std::array<uint32_t, 3>> list;  // none: the bits alone
    // The expected bits, in the places of a file mode: what a named user or group is granted shows
    // among the group's bits, so a stranger's read is 040. A mask of 0 leaves nothing of a named
    // user's 6.
    uint32_t shared;
  } cases[] = {
      {"owner only", 0600, {}, 0},
      {"group may read", 0640, {}, 040},
      {"others may write", 0602, {}, 02},
      {"read by the user this process runs as",
       0400,
       {{kOwner, 4, kAnyone},
        {kUser, 4, self},
        {kGroup, 0, kAnyone},
        {kMask, 4, kAnyone},
        {kOthers, 0, kAnyone}},
       0},
      {"read by another user",
       0400,
       {{kOwner, 4, kAnyone},
        {kUser, 4, stranger},
        {kGroup, 0, kAnyone},
        {kMask, 4, kAnyone},
        {kOthers, 0, kAnyone}},
       040},
      {"read by a named group",
       0600,
       {{kOwner, 6, kAnyone},
        {kGroup, 0, kAnyone},
        {kNamedGroup, 4, 4242},
        {kMask, 4, kAnyone},
        {kOthers, 0, kAnyone}},
       040},
      {"another user held back by the mask",
       0600,
       {{kOwner, 6, kAnyone},
        {kUser, 6, stranger},
        {kGroup, 0, kAnyone},
        {kMask, 0, kAnyone},
        {kOthers, 0, kAnyone}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("station.key");
    ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes(13, '0')));
    // Set before the access list: once a file has a list, chmod writes the group bits into its
    // mask and would change the case under test.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (!c.list.empty()) {
      std::vector<uint8_t> list = accessList(c.list);
      // A file system without access lists skips only this case, and the cases that rest on the
      // mode bits still run. Any other error fails the test.
      if (setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
        ASSERT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
        std::printf("[   NOTE   ] %s: no access lists on this file system\n", c.what);
        continue;
      }
    }
    xrit::FileHandle file = xrit::openForReading(path);
    ASSERT_TRUE(file.isOpen());
    // With a list in place, the group bits of the mode show the mask. The case that grants only
    // this process's own user has a mask of 4, so the mode alone would report 040 where 0 is
    // right.
    std::optional<xrit::SharedAccess> access = xrit::sharedAccessOf(file);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->shared, c.shared);
    EXPECT_EQ(access->accessList, !c.list.empty());
    EXPECT_TRUE(xrit::closeFile(file));
  }
}

}  // namespace
