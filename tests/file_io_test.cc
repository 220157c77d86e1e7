#include "utils/common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::testing::TempDir;

TEST(FileIo, OpenForReadingRefusesMissingPathsAndFolders) {
  TempDir dir;
  EXPECT_FALSE(xrit::openForReading(dir.file("missing")).isOpen());
  EXPECT_FALSE(xrit::openForReading(dir.path()).isOpen());
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), Bytes{1}));
  EXPECT_TRUE(xrit::openForReading(dir.file("f")).isOpen());
}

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
  Bytes content = xrit::fixtures::jpegLikeData(300000);
  std::thread writer([&] {
    xrit::FileHandle out(fds[1]);
    EXPECT_TRUE(xrit::writeAll(out, content));
  });
  xrit::FileHandle in(fds[0]);
  auto kind = xrit::fileKind(in);
  ASSERT_TRUE(kind);
  EXPECT_FALSE(kind->regular);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  });
  xrit::FileHandle file = xrit::openForReading(fifo);
  ASSERT_TRUE(file.isOpen());
  std::string got(content.size() + 1, '\0');
  auto n = xrit::readUpTo(file, reinterpret_cast<uint8_t*>(got.data()), got.size());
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
  interrupt.arm();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    interrupt.fire();
  });
  uint8_t byte;
  // The writer stays open and silent: without the interrupt this read would wait for ever.
  EXPECT_FALSE(xrit::readUpTo(readEnd, &byte, 1, &interrupt).has_value());
  EXPECT_TRUE(interrupt.fired());
  stopper.join();
  close(fds[1]);
}

TEST(FileIo, CreateNewFileNeverOpensWhatStands) {
  TempDir dir;
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("file"), Bytes{1}));
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char* name : {"file", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    bool taken = false;
    EXPECT_FALSE(xrit::createNewFile(dir.file(name), false, taken).isOpen());
    EXPECT_TRUE(taken);
  }
  EXPECT_FALSE(xrit::testing::exists(dir.file("target")));
  bool taken = true;
  EXPECT_FALSE(xrit::createNewFile(dir.file("missing/x"), false, taken).isOpen());
  EXPECT_FALSE(taken);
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

TEST(FileIo, UsableCpusFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  unsigned all = xrit::usableCpuCount();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  // Run on the first CPU of the mask only, as `taskset -c N` does.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(xrit::usableCpuCount(), 1u);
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
    TempDir dir;
    const std::string name = ".x.dec.abcdef";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::optional<xrit::Folder> folder = xrit::openFolderOf(dir.file("x.dec"));
      bool taken = false;
      xrit::FileHandle file =
          folder ? xrit::createNewFileIn(*folder, name, false, taken) : xrit::FileHandle();
      if (!file.isOpen()) _exit(100);
      if (xrit::registerTemporaryFile(*folder, name.c_str()) < 0) _exit(102);
      raise(number);
      _exit(101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), number);
    EXPECT_FALSE(xrit::testing::exists(dir.file(name)));
  }
}

TEST(FileIo, AFileSizeLimitIsAFailedWrite) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    xrit::prepareSignals();
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    TempDir dir;
    std::optional<xrit::Folder> folder = xrit::openFolderOf(dir.file("x"));
    bool taken = false;
    xrit::FileHandle file = xrit::createNewFileIn(*folder, "x", false, taken);
    Bytes bytes(8192, 1);
    _exit(xrit::writeAll(file, bytes) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
