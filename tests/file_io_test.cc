#include "utils/common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::testing::TempDir;

TEST(FileIo, OpenForReadingRefusesMissingPathsAndDirectories) {
  TempDir dir;
  EXPECT_FALSE(xrit::openForReading(dir.file("missing")).isOpen());
  EXPECT_FALSE(xrit::openForReading(dir.path()).isOpen());
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), Bytes{1}));
  EXPECT_TRUE(xrit::openForReading(dir.file("f")).isOpen());
}

TEST(FileIo, ReadUpToStopsAtTheEndOfFile) {
  TempDir dir;
  Bytes content(100, 0x5A);
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), content));
  xrit::FileDescriptor file = xrit::openForReading(dir.file("f"));
  uint8_t buffer[550];
  EXPECT_EQ(xrit::readUpTo(file, buffer, sizeof buffer), 100);
  EXPECT_EQ(xrit::readUpTo(file, buffer, sizeof buffer), 0);
}

TEST(FileIo, ReadToEndReadsFilesOfEverySize) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    SCOPED_TRACE(size);
    Bytes content = xrit::fixtures::jpegLikeData(size < 4 ? 4 : size);
    content.resize(size);
    ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("f"), content));
    EXPECT_EQ(xrit::fixtures::readFile(dir.file("f")), content);
  }
}

TEST(FileIo, ReadToEndReadsAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Bytes content = xrit::fixtures::jpegLikeData(300000);
  std::thread writer([&] {
    xrit::FileDescriptor out(fds[1]);
    EXPECT_TRUE(xrit::writeAll(out, content));
  });
  xrit::FileDescriptor in(fds[0]);
  xrit::Buffer buffer;
  ASSERT_TRUE(xrit::readToEnd(in, buffer));
  writer.join();
  EXPECT_EQ(Bytes(buffer.bytes.get(), buffer.bytes.get() + buffer.size), content);
}

TEST(FileIo, WriteToAFullDeviceFails) {
  xrit::FileDescriptor full = xrit::openForWriting("/dev/full", 0600);
  ASSERT_TRUE(full.isOpen());
  EXPECT_FALSE(xrit::writeAll(full, Bytes(10, 1)));
}

TEST(FileIo, CloseReportsAnAlreadyClosedDescriptor) {
  xrit::FileDescriptor none;
  EXPECT_FALSE(xrit::closeFile(none));
}

}  // namespace
