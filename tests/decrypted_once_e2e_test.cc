// Nothing decrypted twice: --new passes and the watch's first pass after a
// restart take an unchanged input as up to date however coarse the clock
// that stamps file times, and an input changed since its output was made,
// even within the same size and times, is always decrypted again. A file
// that stays cut short is failed once per change, not at every pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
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

const std::string kCutShort = "Invalid XRIT file: data field exceeds the file";

// A file that stays cut short (a reception loss), under a cron job's
// `--new` passes: its failure is told by the first pass only, and counted
// as failed earlier by the passes after, which end with 0; cut again
// (still short) it is told once more; made whole, it is decrypted and its
// record goes. Beside the inputs and in an output folder alike.
TEST(DecryptedOnce, AFileThatStaysCutShortFailsOncePerChange) {
  for (bool outputFolder : {false, true}) {
    SCOPED_TRACE(outputFolder);
    TempDir dir;
    const std::string table = write(dir, "keys.dec", keyTable());
    const Bytes clear = xrit::fixtures::jpegLikeData(20000, 5);
    const Bytes whole = xritFile(clear);
    const std::string good = write(dir, "rx/good.lrit", xritFile(clear));
    const std::string cut = write(dir, "rx/cut.lrit", Bytes(whole.begin(), whole.begin() + 5000));
    const std::string out = outputFolder ? dir.file("out") : dir.file("rx");
    std::vector<std::string> args = {"-k", table, "--new", "--settle", "0"};
    if (outputFolder) args.insert(args.end(), {"-o", out});
    args.push_back(dir.file("rx"));
    const std::string record = out + "/.cut.lrit.failed.dec";
    // The summary's words for a pass that skips `earlier` files failed
    // earlier; the record is one of the earlier outputs where the walk
    // meets it, beside the `beside` outputs.
    auto skipped = [&](int upToDate, int earlier, int beside) {
      return "skipped " + std::to_string(upToDate) + " up to date, " + std::to_string(earlier) +
             " failed earlier, 0 not XRIT, " +
             std::to_string(outputFolder ? 0 : beside + (exists(record) ? 1 : 0)) +
             " earlier outputs";
    };

    auto first = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(linesOf(first.out),
              (std::vector<std::string>{"-3\t" + cut + "\t" + kCutShort,
                                        "0\t" + good + "\t" + out + "/good.lrit.dec"}));
    EXPECT_EQ(first.status, 246);
    EXPECT_NE(first.err.find("1 decrypted, 1 failed (-3: 1)"), std::string::npos) << first.err;
    EXPECT_TRUE(exists(record));
    for (int pass = 2; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      auto next = xrit::testing::runProgram(TOVIMAR_PATH, args);
      EXPECT_EQ(next.out, "");
      EXPECT_EQ(next.status, 0);
      EXPECT_NE(next.err.find("0 decrypted, 0 failed, 0 waiting"), std::string::npos) << next.err;
      EXPECT_NE(next.err.find(skipped(1, 1, 1)), std::string::npos) << next.err;
    }
    std::vector<std::string> json = args;
    json.insert(json.begin(), "--json");
    auto quiet = xrit::testing::runProgram(TOVIMAR_PATH, json);
    EXPECT_EQ(quiet.out, "");
    EXPECT_NE(quiet.err.find("\"up_to_date\":1,\"failed_earlier\":1,"), std::string::npos)
        << quiet.err;

    // More of it came, and it is still short: told once more.
    write(dir, "rx/cut.lrit", Bytes(whole.begin(), whole.begin() + 9000));
    auto longer = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(linesOf(longer.out), std::vector<std::string>{"-3\t" + cut + "\t" + kCutShort});
    EXPECT_EQ(longer.status, 246);
    auto after = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(after.out, "");
    EXPECT_EQ(after.status, 0);

    // Whole at last: decrypted, and nothing left of its failure.
    write(dir, "rx/cut.lrit", whole);
    auto made = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(linesOf(made.out),
              std::vector<std::string>{"0\t" + cut + "\t" + out + "/cut.lrit.dec"});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(readFile(out + "/cut.lrit.dec"), clear);
    EXPECT_FALSE(exists(record));
    auto last = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(last.out, "");
    EXPECT_NE(last.err.find(skipped(2, 0, 2)), std::string::npos) << last.err;
  }
}

// A folder of many files, some cut short, under --new passes: the looks at
// a group's outputs and records are made side by side, and each file is
// still planned by its own. The second pass takes none; after some are
// changed (cut ones made whole, whole ones rewritten), the third takes
// those and only those, in input order, and the records of the files made
// whole go while those of the files still cut stay.
TEST(DecryptedOnce, AGroupOfManyFilesTakesOnlyThoseThatChanged) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::vector<std::string> args = {"-k", table, "--new", "--settle", "0", dir.file("rx")};
  constexpr int kFiles = 48;
  auto isCut = [](int i) { return i % 6 == 1; };  // 8 of the 48
  std::vector<std::string> names, inputs, firstLines;
  std::vector<Bytes> wholes;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.lrit", i);
    names.push_back(name);
    wholes.push_back(xritFile(xrit::fixtures::jpegLikeData(3000, i)));
    const Bytes& whole = wholes.back();
    inputs.push_back(write(dir, "rx/" + names.back(),
                           isCut(i) ? Bytes(whole.begin(), whole.begin() + 1000) : whole));
    firstLines.push_back(isCut(i) ? "-3\t" + inputs.back() + "\t" + kCutShort
                                  : line(inputs.back()));
  }
  auto record = [&](int i) { return dir.file("rx/." + names[i] + ".failed.dec"); };
  auto first = xrit::testing::runProgram(TOVIMAR_PATH, args);
  EXPECT_EQ(linesOf(first.out), firstLines);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(exists(record(i)), isCut(i)) << record(i);

  auto second = xrit::testing::runProgram(TOVIMAR_PATH, args);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("skipped 40 up to date, 8 failed earlier"), std::string::npos)
      << second.err;

  const std::vector<int> madeWhole = {1, 19, 43}, rewritten = {6, 30};
  std::vector<std::string> thirdLines;
  for (int i = 0; i < kFiles; ++i) {
    const bool whole = std::count(madeWhole.begin(), madeWhole.end(), i) != 0;
    const bool again = std::count(rewritten.begin(), rewritten.end(), i) != 0;
    if (!whole && !again) continue;
    write(dir, "rx/" + names[i],
          again ? xritFile(xrit::fixtures::jpegLikeData(3000, 100 + i)) : wholes[i]);
    thirdLines.push_back(line(inputs[i]));
  }
  auto third = xrit::testing::runProgram(TOVIMAR_PATH, args);
  EXPECT_EQ(linesOf(third.out), thirdLines);
  EXPECT_EQ(third.status, 0);
  EXPECT_NE(third.err.find("skipped 38 up to date, 5 failed earlier"), std::string::npos)
      << third.err;
  for (int i = 0; i < kFiles; ++i) {
    const bool stillCut = isCut(i) && std::count(madeWhole.begin(), madeWhole.end(), i) == 0;
    EXPECT_EQ(exists(record(i)), stillCut) << record(i);
  }
  EXPECT_EQ(readFile(inputs[30] + ".dec"), xrit::fixtures::jpegLikeData(3000, 130));
  EXPECT_EQ(readFile(inputs[19] + ".dec"), xrit::fixtures::jpegLikeData(3000, 19));
}

// Without --new every file named is taken as asked, a failed one too, and
// no record is left.
TEST(DecryptedOnce, WithoutNewAFileCutShortFailsEveryTimeAndLeavesNoRecord) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes whole = xritFile(xrit::fixtures::jpegLikeData(20000, 5));
  const std::string cut = write(dir, "rx/cut.lrit", Bytes(whole.begin(), whole.begin() + 5000));
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    auto result =
        xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--settle", "0", dir.file("rx")});
    EXPECT_EQ(linesOf(result.out), std::vector<std::string>{"-3\t" + cut + "\t" + kCutShort});
    EXPECT_EQ(result.status, 246);
  }
  EXPECT_FALSE(exists(dir.file("rx/.cut.lrit.failed.dec")));
}

// The watch fails a file that stays cut short once its settle time is up,
// and a restart's first pass counts it as failed earlier, with no line.
TEST(DecryptedOnce, AWatchRestartDoesNotTellAFileThatStaysCutShortAgain) {
  TempDir dir;
  const std::string table = write(dir, "keys/keys.dec", keyTable());
  const Bytes whole = xritFile(xrit::fixtures::jpegLikeData(20000, 6));
  const std::string cut = write(dir, "rx/cut.lrit", Bytes(whole.begin(), whole.begin() + 5000));
  const std::vector<std::string> args = {"-k", table, "--settle", "0", "--watch", dir.file("rx")};
  for (const char* run : {"first", "restart"}) {
    SCOPED_TRACE(run);
    RunningProgram watch(TOVIMAR_PATH, args);
    const std::string marker = write(dir, std::string("rx/zzz-") + run + ".lrit",
                                     xritFile(xrit::fixtures::jpegLikeData(99)));
    ASSERT_TRUE(eventually([&] { return exists(marker + ".dec"); }));
    watch.signal(SIGTERM);
    auto result = watch.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = {line(marker)};
    if (std::string(run) == "first") lines.insert(lines.begin(), "-3\t" + cut + "\t" + kCutShort);
    EXPECT_EQ(linesOf(result.out), lines);
    if (std::string(run) == "restart") {
      EXPECT_NE(result.err.find("1 failed earlier"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
