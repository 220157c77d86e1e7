// Nothing decrypted twice: --new passes and the watch's first pass after a
// restart take an unchanged input as up to date however coarse the clock
// that stamps file times, and an input changed since its output was made,
// even within the same size and times, is always decrypted again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;

int64_t nanoseconds(const struct timespec& time) {
  return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the modification time of `path` to `time`, to the nanosecond.
void setModified(const std::string& path, const struct timespec& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = time;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string line(const std::string& input) { return "0\t" + input + "\t" + input + ".dec"; }

// A --new pass run the moment the files were written, then another: the
// second decrypts nothing, although the outputs were made within the clock
// step of their inputs' last writes (each output's time is its input's
// change time, to the nanosecond: the case an output "newer than its
// input" cannot tell from an input changed after it).
TEST(DecryptedOnce, ANewPassRightAfterTheWritesIsNotRepeatedByTheNext) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  std::vector<std::string> inputs;
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "rx/IMG_" + std::to_string(100 + i) + ".lrit";
    inputs.push_back(write(dir, name, xritFile(xrit::fixtures::jpegLikeData(2000 + i, i))));
    lines.push_back(line(inputs.back()));
  }
  auto first = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--new", dir.file("rx")});
  EXPECT_EQ(linesOf(first.out), lines);
  EXPECT_EQ(first.status, 0);
  for (const std::string& input : inputs) {
    EXPECT_EQ(nanoseconds(statOf(input + ".dec").st_mtim), nanoseconds(statOf(input).st_ctim))
        << input;
  }
  auto second = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--new", dir.file("rx")});
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("0 decrypted, 0 failed"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("skipped 20 up to date"), std::string::npos) << second.err;
}

// An input rewritten after its output was made is decrypted again, even
// with the same size and its modification time put back to what it was
// (a receiver that keeps the times it was sent, or two writes in one
// step of the clock): a change of any kind moves its change time.
TEST(DecryptedOnce, AnInputRewrittenWithTheSameSizeAndTimesIsDecryptedAgain) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes before = xrit::fixtures::jpegLikeData(3000, 1);
  const Bytes after = xrit::fixtures::jpegLikeData(3000, 2);
  ASSERT_NE(before, after);
  const std::string input = write(dir, "rx/IMG_000.lrit", xritFile(before));
  const std::string kept = write(dir, "rx/IMG_001.lrit", xritFile(before));
  auto first = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--new", dir.file("rx")});
  EXPECT_EQ(linesOf(first.out), (std::vector<std::string>{line(input), line(kept)}));
  const struct stat written = statOf(input);
  write(dir, "rx/IMG_000.lrit", xritFile(after));
  setModified(input, written.st_mtim);
  ASSERT_EQ(statOf(input).st_size, written.st_size);
  ASSERT_EQ(nanoseconds(statOf(input).st_mtim), nanoseconds(written.st_mtim));
  for (const char* pass : {"rewritten", "taken again only once"}) {
    SCOPED_TRACE(pass);
    auto next = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--new", dir.file("rx")});
    if (std::string(pass) == "rewritten") {
      EXPECT_EQ(linesOf(next.out), std::vector<std::string>{line(input)});
    } else {
      EXPECT_EQ(next.out, "");
    }
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(readFile(input + ".dec"), after);
    EXPECT_EQ(readFile(kept + ".dec"), before);
  }
}

// Files that come one by one, each decrypted by the watch within a few
// milliseconds of its last write, and a restart of the watch: its first
// pass decrypts none of them again, even where each output's time is its
// input's last change to the nanosecond.
TEST(DecryptedOnce, AWatchRestartDecryptsNoneOfTheFilesThatCameOneByOne) {
  TempDir dir;
  const std::string table = write(dir, "keys/keys.dec", keyTable());
  const std::string rx = dir.file("rx");
  std::filesystem::create_directories(rx);
  const std::vector<std::string> args = {"-k", table, "--watch", rx};
  std::vector<std::string> lines;
  {
    RunningProgram watch(TOVIMAR_PATH, args);
    for (int i = 0; i < 30; ++i) {
      const std::string name = "rx/IMG_" + std::to_string(100 + i) + ".lrit";
      const std::string input = write(dir, name, xritFile(xrit::fixtures::jpegLikeData(1500, i)));
      lines.push_back(line(input));
      ASSERT_TRUE(eventually([&] { return exists(input + ".dec"); })) << input;
    }
    watch.signal(SIGTERM);
    auto result = watch.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(linesOf(result.out), lines);
  }
  // Each output made in the clock step of its input's last write, as a
  // clock with a coarse step stamps them (their times equal to the
  // nanosecond), whatever this machine's clock did.
  for (const std::string& each : lines) {
    const std::string input = each.substr(2, each.find('\t', 2) - 2);
    setModified(input + ".dec", statOf(input).st_ctim);
  }
  RunningProgram again(TOVIMAR_PATH, args);
  // Named to come last in the first pass, which commits in name order; or
  // it comes after that pass, as an arrival.
  const std::string marker = write(dir, "rx/ZZZ.lrit", xritFile(xrit::fixtures::jpegLikeData(99)));
  ASSERT_TRUE(eventually([&] { return exists(marker + ".dec"); }));
  again.signal(SIGTERM);
  auto result = again.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(linesOf(result.out), std::vector<std::string>{line(marker)});
  EXPECT_NE(result.err.find("skipped 30 up to date"), std::string::npos) << result.err;
}

}  // namespace
