// Inputs that never end, or end later than they say: a device that has no
// end is refused at once, and a pipe is read only to the end its header
// declares, whether its writer keeps it open or closes it early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "e2e_fixtures.h"
#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using namespace xrit::e2e;

TEST(BoundedReads, ADeviceThatNeverEndsIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    auto start = std::chrono::steady_clock::now();
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {device, dir.file("keys.dec")});
    EXPECT_EQ(result.status, 253) << result.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST(BoundedReads, APipeIsReadOnlyToTheDeclaredEnd) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  Bytes clear = xrit::fixtures::jpegLikeData(5000);
  Bytes file = xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}});
  const std::string fifo = dir.file("feed.lrit");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool wholeFile : {true, false}) {
    SCOPED_TRACE(wholeFile ? "whole file, kept open" : "cut short, then closed");
    RunningProgram run(TOVIMAR_PATH, {fifo, dir.file("keys.dec")});
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    size_t size = wholeFile ? file.size() : file.size() - 100;
    ASSERT_EQ(write(feed, file.data(), size), static_cast<ssize_t>(size));
    if (wholeFile) {
      // The writer keeps the pipe open: the run must end all the same.
      auto result = run.wait();
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_EQ(readFile(fifo + ".dec"), clear);
      close(feed);
    } else {
      close(feed);
      auto result = run.wait();
      EXPECT_EQ(result.out, kFieldExceedsFile);
      EXPECT_EQ(result.status, 253);
    }
  }
}

}  // namespace
