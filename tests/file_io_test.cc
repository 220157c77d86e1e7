#include "utils/common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(FileIo, OpeningAFifoWithoutAWriterDoesNotHang) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  xrit::FileHandle file = xrit::openForReading(dir.file("fifo"));
  ASSERT_TRUE(file.isOpen());
  uint8_t byte;
  EXPECT_EQ(xrit::readUpTo(file, &byte, 1), 0u);  // no writer: the end at once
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

}  // namespace
