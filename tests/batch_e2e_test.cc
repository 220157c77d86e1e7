// The batch form, `Tovimar -k KEY_TABLE [OPTIONS] PATH...`, as an operator
// meets it: folders of received files with every kind of file in them, the
// result lines and the exit status, outputs in another folder, runs that
// resume, runs that are killed, and runs that share their outputs.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_fixtures.h"
#include "program_messages.h"
#include "utils/common/text/json.h"

namespace {

using namespace xrit::e2e;

// A receive folder: good files, a damaged one, one whose key is not in the
// table, files that are no XRIT files, an output of an earlier run, and a
// subfolder with more.
struct Received {
  TempDir dir;
  std::string table, rx;
  Bytes clearA = xrit::fixtures::jpegLikeData(3000, 1);
  Bytes clearB = xrit::fixtures::jpegLikeData(70000, 2);
  Bytes clearC = xrit::fixtures::jpegLikeData(500, 3);

  Received() {
    table = write(dir, "keys.dec", keyTable());
    rx = dir.file("rx");
    write(dir, "rx/a.lrit", xritFile(clearA));
    write(dir, "rx/b.hrit", xritFile(clearB));
    Bytes damaged = xritFile(clearA);
    damaged.resize(100);
    write(dir, "rx/damaged.lrit", damaged);
    write(dir, "rx/other-key.lrit", xritFile(clearA, 77));
    write(dir, "rx/notes.txt", Bytes(40, 'n'));
    write(dir, "rx/old.lrit.dec", clearA);
    write(dir, "rx/sub/c.lrit", xritFile(clearC));
  }
};

TEST(Batch, AFolderOfEveryKindOfFile) {
  Received r;
  // --settle 0: the files cut short were made just now, and fail at once.
  auto result =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--settle", "0", "-r", r.rx});
  const std::string rx = r.rx + kSeparator;
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{
                "0\t" + rx + "a.lrit\t" + rx + "a.lrit.dec",
                "0\t" + rx + "b.hrit\t" + rx + "b.hrit.dec",
                "-3\t" + rx + "damaged.lrit\tInvalid XRIT file: damaged header",
                "-7\t" + rx +
                    "other-key.lrit\tCan not found the coincident KEY INDEX\tkey index 77 (0x004D) "
                    "is in no key table: a newer key message may be needed",
                "0\t" + rx + nativePath("sub/c.lrit\t") + rx + nativePath("sub/c.lrit.dec"),
            }));
  EXPECT_EQ(result.status, 246);  // -10: some file failed
  EXPECT_EQ(readFile(rx + "a.lrit.dec"), r.clearA);
  EXPECT_EQ(readFile(rx + "b.hrit.dec"), r.clearB);
  EXPECT_EQ(readFile(rx + "sub/c.lrit.dec"), r.clearC);
  EXPECT_EQ(readFile(rx + "old.lrit.dec"), r.clearA);  // an earlier output, left alone
  EXPECT_FALSE(exists(rx + "notes.txt.dec"));
  EXPECT_FALSE(exists(rx + "damaged.lrit.dec"));
  if (xrit::testing::kPosix) {
    EXPECT_NE(result.err.find("3 decrypted, 2 failed (-7: 1) (-3: 1)"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("1 not XRIT, 1 earlier outputs"), std::string::npos) << result.err;
  }

  // Without -r the subfolder is left out; every file taken decrypted: 0.
  std::filesystem::remove(rx + "damaged.lrit");
  std::filesystem::remove(rx + "other-key.lrit");
  auto flat = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, r.rx});
  EXPECT_EQ(linesOf(flat.out).size(), 2u) << flat.out;
  EXPECT_EQ(flat.status, 0);
}

TEST(Batch, JsonLinesAndAKeyTableThatCannotBeRead) {
  Received r;
  const std::string rx = r.rx + kSeparator;
  auto result = xrit::testing::runProgram(
      TOVIMAR_PATH, {"--json", "--settle", "0", "-k", r.table, rx + "a.lrit", rx + "damaged.lrit"});
  // Paths as JSON strings: a Windows path's backslashes come doubled. Each
  // line begins with its time, which is left out here.
  auto json = [](const std::string& path) { return xrit::jsonString(path); };
  std::vector<std::string> lines = linesOf(result.out);
  for (std::string& line : lines) {
    ASSERT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
    line.erase(1, line.find(',') + 1 - 1);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"status\":0,\"input\":" + json(rx + "a.lrit") +
                           ",\"output\":" + json(rx + "a.lrit.dec") + "}",
                       "{\"status\":-3,\"input\":" + json(rx + "damaged.lrit") +
                           ",\"error\":\"Invalid XRIT file: damaged header\"}",
                   }));
  EXPECT_EQ(result.status, 246);

  // A key table that cannot be read stops the run before any file.
  std::filesystem::remove(rx + "a.lrit.dec");
  auto noTable = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.dir.file("none.dec"), r.rx});
  EXPECT_EQ(noTable.out, kNoKeyTable);
  EXPECT_EQ(noTable.status, 254);
  EXPECT_FALSE(exists(rx + "a.lrit.dec"));
}

// The walk hands its inputs on as it goes: an output path where a file
// stands already is checked against every input of the run, also those
// named after the folder, which the walk has not reached when the first
// files are planned. The file is not replaced.
TEST(Batch, AnOutputThatWouldReplaceAnInputNamedLaterIsRefused) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(3000, 1), standing = xritFile(clear);
  write(dir, "rx/a.lrit", xritFile(clear));
  // Many files before the one named and after it: the inputs' files are
  // kept as the run goes, and the one asked about is among many.
  for (int i = 0; i < 600; ++i) write(dir, "more/f" + std::to_string(1000 + i) + ".lrit", standing);
  for (int i = 0; i < 300; ++i) write(dir, "last/f" + std::to_string(1000 + i) + ".lrit", standing);
  const std::string out = dir.file("out"), named = write(dir, "out/a.lrit", standing);
  auto result = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", table, "--xrit", "--picture-name", "-o", out, dir.file("rx"),
                     dir.file("more"), named, dir.file("last")});
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 902u) << result.err;
  EXPECT_EQ(lines[0], "-1\t" + dir.file("rx/a.lrit") + "\tOutput path refused\tthe output path " +
                          named + " is one of the inputs");
  EXPECT_EQ(lines[601], "-1\t" + named + "\tOutput path refused\tthe output path " + named +
                            " is one of the inputs");
  EXPECT_EQ(result.status, 246);
  EXPECT_EQ(readFile(named), standing);
}

TEST(Batch, OutputsInAnotherFolderAndInputsThatWouldShareAnOutput) {
  Received r;
  const std::string rx = r.rx + kSeparator, out = r.dir.file("out");
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "-r", "-o", out, r.rx});
  EXPECT_EQ(result.status, 246);
  EXPECT_EQ(readFile(out + "/a.lrit.dec"), r.clearA);
  EXPECT_EQ(readFile(out + "/sub/c.lrit.dec"), r.clearC);  // the subfolder made there
  EXPECT_FALSE(exists(rx + "a.lrit.dec"));

  // Two inputs of one name in one output folder: the second is refused,
  // the first's output kept.
  write(r.dir, "rx2/a.lrit", xritFile(r.clearC));
  const std::string flat = r.dir.file("flat");
  auto twice = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", r.table, "-o", flat, rx + "a.lrit", r.dir.file("rx2/a.lrit")});
  std::vector<std::string> lines = linesOf(twice.out);
  ASSERT_EQ(lines.size(), 2u) << twice.out;
  EXPECT_EQ(lines[0], "0\t" + rx + "a.lrit\t" + flat + kSeparator + "a.lrit.dec");
  EXPECT_EQ(lines[1].rfind("-1\t" + r.dir.file("rx2/a.lrit") + "\tOutput path refused\t", 0), 0u)
      << lines[1];
  EXPECT_EQ(twice.status, 246);
  EXPECT_EQ(readFile(flat + "/a.lrit.dec"), r.clearA);

  // An output that would replace an input of the run is refused: with
  // --xrit --picture-name an output keeps its input's name, here in the
  // input's own folder.
  auto onto = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", r.table, "--xrit", "--picture-name", "-o", r.rx, rx + "a.lrit"});
  EXPECT_EQ(onto.out.rfind("-1\t" + rx + "a.lrit\t", 0), 0u) << onto.out;
  EXPECT_EQ(readFile(rx + "a.lrit"), xritFile(r.clearA));
}

#ifndef _WIN32
void setTime(const std::string& path, int secondsAgo) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secondsAgo;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Batch, NewOnlyDecryptsWhatArrivedOrChangedSinceTheLastRun) {
  Received r;
  const std::string rx = r.rx + kSeparator;
  std::filesystem::remove(rx + "damaged.lrit");
  std::filesystem::remove(rx + "other-key.lrit");
  // A file still being received: its data field is cut short.
  Bytes growing = xritFile(r.clearB);
  Bytes part(growing.begin(), growing.begin() + 5000);
  write(r.dir, "rx/growing.lrit", part);
  for (const char* name : {"a.lrit", "b.hrit", "growing.lrit"}) setTime(rx + name, 100);
  // Setting a time is a change the clock stamps: the run comes a few ticks later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // --settle 0: cut short, it fails at once instead of waiting.
  auto first =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--new", "--settle", "0", r.rx});
  EXPECT_EQ(linesOf(first.out).size(), 3u) << first.out;
  EXPECT_NE(first.out.find("-3\t" + rx + "growing.lrit\tInvalid XRIT file: data field exceeds"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.status, 246);

  // The file is complete now, and one input was replaced by a newer one.
  write(r.dir, "rx/growing.lrit", growing);
  write(r.dir, "rx/a.lrit", xritFile(r.clearC));
  // Times come from a clock that may give an input and a later change the
  // same tick: the rewritten input is read once that tick is past.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--new", r.rx});
  EXPECT_EQ(linesOf(second.out),
            (std::vector<std::string>{"0\t" + rx + "a.lrit\t" + rx + "a.lrit.dec",
                                      "0\t" + rx + "growing.lrit\t" + rx + "growing.lrit.dec"}));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(readFile(rx + "a.lrit.dec"), r.clearC);
  EXPECT_EQ(readFile(rx + "growing.lrit.dec"), r.clearB);
  EXPECT_NE(second.err.find("skipped 1 up to date"), std::string::npos) << second.err;

  // Nothing changed since: nothing to do.
  auto third = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--new", r.rx});
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(third.status, 0);
}

TEST(Batch, SymbolicLinksAreFollowedOnlyWhenNamedAndALoopEnds) {
  Received r;
  const std::string rx = r.rx + kSeparator;
  ASSERT_EQ(symlink(r.rx.c_str(), (rx + "sub/loop").c_str()), 0);
  ASSERT_EQ(symlink((rx + "a.lrit").c_str(), (rx + "link.lrit").c_str()), 0);
  auto result =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--settle", "0", "-r", r.rx});
  EXPECT_EQ(linesOf(result.out).size(), 5u) << result.out;
  EXPECT_FALSE(exists(rx + "link.lrit.dec"));
  EXPECT_NE(result.err.find("2 links"), std::string::npos) << result.err;
  // Named, a link is followed.
  auto named = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, rx + "link.lrit"});
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_EQ(readFile(rx + "link.lrit.dec"), r.clearA);
}

// Many files of a few hundred KiB, each with its own clear bytes.
struct ManyFiles {
  TempDir dir;
  std::string table, rx;
  std::vector<Bytes> clear;
  explicit ManyFiles(size_t count, size_t size) {
    table = write(dir, "keys.dec", keyTable());
    rx = dir.file("rx");
    for (size_t i = 0; i < count; ++i) {
      clear.push_back(xrit::fixtures::jpegLikeData(size, static_cast<uint32_t>(i + 1)));
      write(dir, "rx/f" + std::to_string(1000 + i) + ".lrit", xritFile(clear.back()));
    }
  }
  std::string input(size_t i) const { return rx + "/f" + std::to_string(1000 + i) + ".lrit"; }
};

TEST(Batch, AKilledBatchLeavesWholeOutputsOnlyAndListsThem) {
  ManyFiles many(240, 300 << 10);
  for (int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal);
    for (size_t i = 0; i < many.clear.size(); ++i) std::filesystem::remove(many.input(i) + ".dec");
    xrit::testing::RunningProgram run(TOVIMAR_PATH, {"-k", many.table, "-j", "4", many.rx});
    // Once the first outputs are there, the batch is well under way.
    for (int wait = 0; wait < 20000 && !exists(many.input(0) + ".dec"); ++wait) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    run.signal(signal);
    auto result = run.wait();
    if (result.status == 0) GTEST_SKIP() << "the batch ended before the signal arrived";
    EXPECT_EQ(result.status, 1000 + signal);
    // Every line printed names a whole output; every output there is whole.
    std::vector<std::string> lines = linesOf(result.out);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], "0\t" + many.input(i) + "\t" + many.input(i) + ".dec");
    }
    for (size_t i = 0; i < many.clear.size(); ++i) {
      if (exists(many.input(i) + ".dec")) {
        EXPECT_EQ(readFile(many.input(i) + ".dec"), many.clear[i]) << i;
      } else {
        EXPECT_GE(i, lines.size());
      }
    }
    // No temporary file, after any signal (they have no names while written).
    for (const std::string& name : xrit::testing::namesIn(many.rx)) {
      EXPECT_NE(name[0], '.') << name;
    }
  }
}

TEST(Batch, BatchesSharingTheirOutputsBothSucceed) {
  ManyFiles many(60, 100 << 10);
  xrit::testing::RunningProgram first(TOVIMAR_PATH, {"-k", many.table, "-j", "3", many.rx});
  xrit::testing::RunningProgram second(TOVIMAR_PATH, {"-k", many.table, "-j", "3", many.rx});
  auto a = first.wait(), b = second.wait();
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(linesOf(a.out).size(), 60u);
  for (size_t i = 0; i < many.clear.size(); ++i) {
    EXPECT_EQ(readFile(many.input(i) + ".dec"), many.clear[i]) << i;
  }
}

TEST(Batch, OneJobOrThreadsRefusedGiveTheSameOutputs) {
  ManyFiles many(20, 50 << 10);
  std::vector<std::string> expected;
  for (size_t i = 0; i < many.clear.size(); ++i) {
    expected.push_back("0\t" + many.input(i) + "\t" + many.input(i) + ".dec");
  }
  auto one = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", many.table, "-j", "1", many.rx});
  EXPECT_EQ(linesOf(one.out), expected);
  EXPECT_EQ(one.status, 0);
  if (!xrit::testing::runningAsRoot()) {
    // ulimit -u: the system refuses the threads; the batch goes on without.
    for (size_t i = 0; i < many.clear.size(); ++i) std::filesystem::remove(many.input(i) + ".dec");
    Limit limit{RLIMIT_NPROC, 1};
    auto limited = xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", many.table, many.rx},
                                                 {applyLimit, &limit});
    EXPECT_EQ(linesOf(limited.out), expected);
    EXPECT_EQ(limited.status, 0);
  }
  for (size_t i = 0; i < many.clear.size(); ++i) {
    EXPECT_EQ(readFile(many.input(i) + ".dec"), many.clear[i]) << i;
  }
}

// How many times a batch into `out` flushes its file system, counted by
// strace; nothing where strace is missing or cannot trace here.
std::optional<long> syncfsCalls(const ManyFiles& many, const std::string& out) {
  const std::string strace = "/usr/bin/strace", counts = many.dir.file("strace.txt");
  if (!exists(strace)) return std::nullopt;
  auto run =
      xrit::testing::runProgram(strace, {"-f", "-c", "-e", "trace=syncfs", "-o", counts,
                                         TOVIMAR_PATH, "-k", many.table, "-o", out, many.rx});
  std::optional<Bytes> text = readFile(counts);
  if (run.status != 0 || !text) return std::nullopt;
  std::istringstream report(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(report, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
    if (!words.empty() && words.back() == "syncfs" && words.size() >= 5) return std::stol(words[3]);
  }
  return 0;
}

// An output folder still to be made is flushed as seldom as one made
// beforehand: the kind of temporary file is asked of the folder itself once
// it is made, not of a folder that is not there yet.
TEST(Batch, AMissingOutputFolderIsFlushedAsSeldomAsAMadeOne) {
  ManyFiles many(80, 2000);
  const std::string made = many.dir.file("made"), missing = many.dir.file("new/out");
  std::filesystem::create_directories(made);
  std::optional<long> intoMade = syncfsCalls(many, made);
  if (!intoMade) GTEST_SKIP() << "strace is missing or cannot trace on this machine";
  std::optional<long> intoMissing = syncfsCalls(many, missing);
  ASSERT_TRUE(intoMissing.has_value());
  EXPECT_EQ(*intoMissing, *intoMade);
  EXPECT_LE(*intoMade, 4);  // 80 files: one group, or a few where files have names
  for (size_t i = 0; i < many.clear.size(); ++i) {
    const std::string name = "/f" + std::to_string(1000 + i) + ".lrit.dec";
    EXPECT_EQ(readFile(missing + name), many.clear[i]) << i;
  }
}

// The flushes of a batch, in the order strace saw them: each call where it
// ended (a flush) or began (a link or rename, a line on stdout).
struct Flushes {
  long fileSystem = 0, data = 0;      // syncfs, fdatasync
  bool dataBeforeEachPlacing = true;  // every fdatasync over before the first link or rename
  bool folderAfterPlacing = false;    // an fsync over after the last link or rename...
  bool linesAfterFolder = false;      // ...and before the first line on stdout
  long placings = 0;
};

std::optional<Flushes> flushesOf(const ManyFiles& many, const std::string& out) {
  const std::string strace = "/usr/bin/strace", log = many.dir.file("strace.txt");
  if (!exists(strace)) return std::nullopt;
  auto run = xrit::testing::runProgram(
      strace, {"-f", "-qq", "-e", "trace=fdatasync,fsync,syncfs,linkat,renameat,renameat2,write",
               "-e", "signal=none", "-o", log, TOVIMAR_PATH, "-k", many.table, "-o", out, many.rx});
  std::optional<Bytes> text = readFile(log);
  std::filesystem::remove(log);
  if (run.status != 0 || !text) return std::nullopt;
  Flushes seen;
  long lastFolderFlush = -1, lastPlacing = -1, firstLine = -1, position = 0;
  std::istringstream lines(std::string(text->begin(), text->end()));
  for (std::string line; std::getline(lines, line); ++position) {
    const auto ended = [&](const std::string& call) {
      return (line.find(" " + call + "(") != std::string::npos &&
              line.find("<unfinished") == std::string::npos) ||
             line.find("<... " + call + " resumed>") != std::string::npos;
    };
    const auto began = [&](const std::string& call) {
      return line.find(" " + call + "(") != std::string::npos;
    };
    if (ended("syncfs")) ++seen.fileSystem;
    if (ended("fdatasync")) {
      ++seen.data;
      if (seen.placings != 0) seen.dataBeforeEachPlacing = false;
    }
    if (ended("fsync")) lastFolderFlush = position;
    if (began("linkat") || began("renameat") || began("renameat2")) {
      ++seen.placings;
      lastPlacing = position;
    }
    if (firstLine < 0 && line.find(" write(1, ") != std::string::npos) firstLine = position;
  }
  seen.folderAfterPlacing = lastFolderFlush > lastPlacing;
  seen.linesAfterFolder = firstLine > lastFolderFlush;
  return seen;
}

// A group of a few small outputs flushes each of them, not the whole file
// system; a group of many, or of a few large ones, flushes its file system
// once. Either way every output is flushed before it is put in place, and
// its folder after, before any line names it.
TEST(Batch, AFewSmallOutputsAreFlushedEachAndManyWithTheirFileSystem) {
  struct Case {
    size_t files, size;
    bool each;
  };
  for (const Case& c : {Case{3, 2000, true}, Case{40, 2000, false}, Case{3, 600 << 10, false}}) {
    SCOPED_TRACE(testing::Message() << c.files << " x " << c.size);
    ManyFiles many(c.files, c.size);
    const std::string out = many.dir.file("out");
    std::filesystem::create_directories(out);
    std::optional<Flushes> seen = flushesOf(many, out);
    if (!seen) GTEST_SKIP() << "strace is missing or cannot trace on this machine";
    EXPECT_EQ(seen->placings, static_cast<long>(c.files));
    if (c.each) {
      EXPECT_EQ(seen->fileSystem, 0);
      EXPECT_EQ(seen->data, static_cast<long>(c.files));
      EXPECT_TRUE(seen->dataBeforeEachPlacing);
    } else {
      EXPECT_GE(seen->fileSystem, 1);
      EXPECT_EQ(seen->data, 0);
    }
    EXPECT_TRUE(seen->folderAfterPlacing);
    EXPECT_TRUE(seen->linesAfterFolder);
    for (size_t i = 0; i < many.clear.size(); ++i) {
      EXPECT_EQ(readFile(out + "/f" + std::to_string(1000 + i) + ".lrit.dec"), many.clear[i]) << i;
    }
  }
}

// A flush of its own that fails refuses that output, with the reason: a
// second flush could find the lost pages clean and pass, and the output
// would be listed though the disk never had it.
TEST(Batch, AnOutputWhoseOwnFlushFailsIsRefusedAndNeverPutInPlace) {
  ManyFiles many(3, 2000);
  const std::string out = many.dir.file("out"), strace = "/usr/bin/strace";
  if (!exists(strace)) GTEST_SKIP() << "strace is missing";
  std::filesystem::create_directories(out);
  // The first fdatasync, that of the first output, fails.
  auto run = xrit::testing::runProgram(
      strace, {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync,fsync", "-e",
               "inject=fdatasync:error=EIO:when=1", "-e", "signal=none", TOVIMAR_PATH, "-j", "1",
               "-k", many.table, "-o", out, many.rx});
  std::vector<std::string> lines = linesOf(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
  EXPECT_EQ(lines[0], "-6\t" + many.input(0) + "\tWriting File Error!\tInput/output error");
  EXPECT_FALSE(exists(out + "/f1000.lrit.dec"));
  for (size_t i = 1; i < 3; ++i) {
    const std::string output = out + "/f" + std::to_string(1000 + i) + ".lrit.dec";
    EXPECT_EQ(lines[i], "0\t" + many.input(i) + "\t" + output);
    EXPECT_EQ(readFile(output), many.clear[i]) << i;
  }
  EXPECT_NE(run.status, 0);
}

// Inputs planned group by group give the lines a plan of the whole run
// gives: a collision with an input hundreds of files earlier is refused,
// files up to date are skipped, and one job or many change nothing.
TEST(Batch, AStreamedPlanRefusesCollisionsAcrossGroupsWhateverTheJobs) {
  ManyFiles many(600, 300);
  const std::string late = write(many.dir, "late/f1000.lrit", xritFile(many.clear[0]));
  const std::string out = many.dir.file("out");
  std::vector<std::string> expected;
  for (size_t i = 0; i < many.clear.size(); ++i) {
    expected.push_back("0\t" + many.input(i) + "\t" + out + "/f" + std::to_string(1000 + i) +
                       ".lrit.dec");
  }
  expected.push_back("-1\t" + late + "\tOutput path refused\tthe output path " + out +
                     "/f1000.lrit.dec is taken by " + many.input(0));
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::remove_all(out);
    auto run = xrit::testing::runProgram(
        TOVIMAR_PATH, {"-k", many.table, "-j", jobs, "-o", out, many.rx, many.dir.file("late")});
    EXPECT_EQ(linesOf(run.out), expected);
    EXPECT_NE(run.status, 0);
    // Again with --new: every output up to date but the refused one.
    auto again = xrit::testing::runProgram(
        TOVIMAR_PATH,
        {"-k", many.table, "-j", jobs, "--new", "-o", out, many.rx, many.dir.file("late")});
    EXPECT_EQ(linesOf(again.out), std::vector<std::string>{expected.back()});
  }
  for (size_t i = 0; i < many.clear.size(); i += 97) {
    EXPECT_EQ(readFile(out + "/f" + std::to_string(1000 + i) + ".lrit.dec"), many.clear[i]) << i;
  }
}
#endif

#ifdef _WIN32
TEST(Batch, WindowsExpandsWildcardsAndKeepsNamesWithExclamationMarks) {
  Received r;
  const std::string rx = r.rx + kSeparator;
  write(r.dir, "rx/IMG_VIS_!urgent!_011.lrit", xritFile(r.clearC));
  // --settle 0: the file cut short among them was made just now, and fails at once.
  auto result =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", r.table, "--settle", "0", r.rx + "\\*.lrit"});
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0].substr(0, 2), "0\t");
  EXPECT_NE(result.out.find("IMG_VIS_!urgent!_011.lrit.dec"), std::string::npos) << result.out;
  EXPECT_EQ(readFile(rx + "IMG_VIS_!urgent!_011.lrit.dec"), r.clearC);
  EXPECT_FALSE(exists(rx + "b.hrit.dec"));  // not matched by *.lrit
}
#endif

// An output folder that is also the folder named: the outputs go beside
// their inputs, however the folder is spelled.
TEST(Batch, AnOutputFolderThatIsTheInputFolderPutsOutputsBesideTheInputs) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(2000, 4);
  const std::string oo = dir.file("oo");
  const std::string input = write(dir, "oo/a.lrit", xritFile(clear));
  write(dir, "oo/sub/b.lrit", xritFile(clear));
  const std::pair<std::string, std::string> spellings[] = {
      {oo, oo}, {oo + "/", oo}, {oo, oo + "/"}, {oo + "/.", oo}};
  for (const auto& [output, folder] : spellings) {
    SCOPED_TRACE(output + " " + folder);
    std::filesystem::remove(input + ".dec");
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "-o", output, folder});
    ASSERT_EQ(linesOf(result.out).size(), 1u) << result.out << result.err;
    EXPECT_EQ(linesOf(result.out)[0].rfind("0\t", 0), 0u) << result.out;
    EXPECT_EQ(readFile(input + ".dec"), clear);
    EXPECT_EQ(result.status, 0);
  }
  // With -r, the subfolder's outputs go beside their inputs as well.
  auto deep = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "-r", "-o", oo, oo});
  EXPECT_EQ(linesOf(deep.out).size(), 2u) << deep.out;
  EXPECT_EQ(readFile(dir.file("oo/sub/b.lrit.dec")), clear);
  EXPECT_FALSE(exists(dir.file("oo/sub/sub")));
  EXPECT_EQ(deep.status, 0);
}

// What stands at an output path that is not a regular file is never up to
// date: --new fails it as a run without --new does.
TEST(Batch, NewTakesOnlyARegularFileAsUpToDate) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string input =
      write(dir, "x/IMG_000.lrit", xritFile(xrit::fixtures::jpegLikeData(500)));
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(input + ".dec"));
  std::filesystem::last_write_time(
      xrit::fixtures::pathFromUtf8(input),
      std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100));
  for (bool onlyNew : {false, true}) {
    SCOPED_TRACE(onlyNew);
    std::vector<std::string> args = {"-k", table, dir.file("x")};
    if (onlyNew) args.insert(args.begin(), "--new");
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(linesOf(result.out).size(), 1u) << result.out;
    EXPECT_EQ(result.out.rfind("-6\t" + input + "\tWriting File Error!", 0), 0u) << result.out;
    if (xrit::testing::kPosix) {  // standard error is not captured under Wine
      EXPECT_NE(result.err.find("skipped 0 up to date"), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.status, 246);
  }
}

// A symbolic link at the output path, even to a file newer than the input,
// is not up to date either: --new replaces it, as a run without --new does,
// and leaves the file it led to alone.
TEST(Batch, NewTakesALinkAtTheOutputPathAsNotUpToDate) {
  if (!xrit::testing::kPosix) GTEST_SKIP() << "symbolic links need a privilege on Windows";
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(500);
  const std::string input = write(dir, "nx/IMG_000.lrit", xritFile(clear));
  std::filesystem::last_write_time(
      input, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(100));
  const std::string fresh = write(dir, "fresh", Bytes(3, 'f'));
  for (bool onlyNew : {false, true}) {
    SCOPED_TRACE(onlyNew);
    std::filesystem::remove(input + ".dec");
    std::filesystem::create_symlink(fresh, input + ".dec");
    std::vector<std::string> args = {"-k", table, dir.file("nx")};
    if (onlyNew) args.insert(args.begin(), "--new");
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(linesOf(result.out), std::vector<std::string>{"0\t" + input + "\t" + input + ".dec"});
    EXPECT_NE(result.err.find("skipped 0 up to date"), std::string::npos) << result.err;
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(input + ".dec"));
    EXPECT_EQ(readFile(input + ".dec"), clear);
    EXPECT_EQ(readFile(fresh), Bytes(3, 'f'));
  }
}

// An output folder that names an existing file: the reason names the path.
TEST(Batch, AnOutputFolderThatIsAFileIsNamedInTheReason) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string input = write(dir, "rx/a.lrit", xritFile(xrit::fixtures::jpegLikeData(500)));
  const std::string file = write(dir, "taken", Bytes(3, 'x'));
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "-o", file, dir.file("rx")});
  EXPECT_EQ(result.out.rfind("-6\t" + input + "\tWriting File Error!\t" + file + ": ", 0), 0u)
      << result.out;
  EXPECT_EQ(result.status, 246);
  EXPECT_EQ(readFile(file), Bytes(3, 'x'));
}

#ifndef _WIN32
// A Linux name may hold a tab, a line end or a terminal escape. In text
// output such bytes show escaped, so that a name cannot split a result line
// or drive the terminal; JSON escapes them as JSON does, and a hint on
// standard error shows them as the result lines do.
TEST(Batch, ControlCharactersInNamesAreShownEscaped) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(900);
  for (const char* name : {"a\tb.lrit", "c\nd.lrit", "e\x1b[2Jf.lrit"}) {
    write(dir, std::string("rx/") + name, xritFile(clear));
  }
  const std::string rx = dir.file("rx") + "/";
  auto text = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, dir.file("rx")});
  EXPECT_EQ(text.out, "0\t" + rx + "a\\tb.lrit\t" + rx + "a\\tb.lrit.dec\n" + "0\t" + rx +
                          "c\\nd.lrit\t" + rx + "c\\nd.lrit.dec\n" + "0\t" + rx +
                          "e\\x1b[2Jf.lrit\t" + rx + "e\\x1b[2Jf.lrit.dec\n");
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(readFile(rx + "c\nd.lrit.dec"), clear);

  auto json = xrit::testing::runProgram(TOVIMAR_PATH, {"--json", "-k", table, rx + "a\tb.lrit"});
  const std::string object = "\"status\":0,\"input\":" + xrit::jsonString(rx + "a\tb.lrit") +
                             ",\"output\":" + xrit::jsonString(rx + "a\tb.lrit.dec") + "}\n";
  EXPECT_TRUE(json.out.ends_with(object)) << json.out;
  EXPECT_EQ(linesOf(json.out).size(), 1u) << json.out;

  auto hint = xrit::testing::runProgram(TOVIMAR_PATH, {rx + "g\x1b]0;x\x07.lrit", table});
  EXPECT_EQ(hint.status, 254);
  EXPECT_NE(hint.err.find(rx + "g\\x1b]0;x\\x07.lrit: No such file or directory\n"),
            std::string::npos)
      << hint.err;
  EXPECT_EQ(hint.err.find('\x1b'), std::string::npos) << hint.err;
}
#endif

}  // namespace
