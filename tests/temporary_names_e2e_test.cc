// Files that a receiver or a copier writes under a name they have only until
// they are whole (`x.lrit.part`, `.x.lrit`, `x.lrit~`), and the names of
// --skip: passed over and counted where a folder is walked or watched, taken
// where they are named.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace fs = std::filesystem;

// A receive folder in which every file is a good XRIT file: a name alone
// tells which of them a run takes.
struct Folder {
  TempDir dir;
  std::string table, rx;
  Bytes clear = xrit::fixtures::jpegLikeData(3000, 1);

  explicit Folder(const std::vector<std::string>& names) {
    table = write(dir, "keys.dec", keyTable());
    rx = dir.file("rx");
    for (const std::string& name : names) write(dir, "rx/" + name, xritFile(clear));
  }

  std::string path(const std::string& name) const { return rx + kSeparator + name; }
  std::string line(const std::string& name) const {
    return "0\t" + path(name) + "\t" + path(name) + ".dec";
  }
};

const std::vector<std::string> kUnfinished = {".x.lrit", "x.lrit.part", "x.lrit~"};

TEST(TemporaryNames, AFolderWalkTakesOnlyTheFinishedNameAndCountsTheOthers) {
  std::vector<std::string> names = kUnfinished;
  names.push_back("x.lrit");
  names.push_back("sub/y.hrit.TMP");
  Folder f(names);
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"-k", f.table, "-r", f.rx};
    if (json) args.insert(args.begin(), "--json");
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.status, 0) << result.err;
    if (json) {
      EXPECT_TRUE(contains(result.err, "\"links\":0,\"temporary_names\":4,")) << result.err;
    } else {
      EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{f.line("x.lrit")}));
      EXPECT_TRUE(contains(result.err, " 0 links, 4 temporary names; ")) << result.err;
    }
    // Their first bytes were not even read: no output of any of them.
    EXPECT_EQ(namesIn(f.rx), (std::vector<std::string>{".x.lrit", "sub", "x.lrit", "x.lrit.dec",
                                                       "x.lrit.part", "x.lrit~"}));
    EXPECT_EQ(namesIn(f.rx + "/sub"), (std::vector<std::string>{"y.hrit.TMP"}));
  }
}

TEST(TemporaryNames, NamedFilesAreTakenWhateverTheirName) {
  Folder f(kUnfinished);
  std::vector<std::string> args = {"-k", f.table};
  std::vector<std::string> lines;
  for (const std::string& name : kUnfinished) {
    args.push_back(f.path(name));
    lines.push_back(f.line(name));
  }
  // --skip does not hold for a named file either.
  args.insert(args.end(), {"--skip", "x.*"});
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(linesOf(result.out), lines);
  for (const std::string& name : kUnfinished) {
    EXPECT_EQ(readFile(f.path(name) + ".dec"), f.clear) << name;
  }
  EXPECT_TRUE(contains(result.err, " 0 temporary names; ")) << result.err;
}

TEST(TemporaryNames, SkipAddsPatternsOfNames) {
  Folder f({"IMG_01.lrit", "IMG_012.lrit", "IMG_A1.lrit", "a.lrit.inprogress", "b.lrit"});
  auto result = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", f.table, "--skip", "*.inprogress", f.rx, "--skip", "IMG_[0-9]?.lrit"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(
      linesOf(result.out),
      (std::vector<std::string>{f.line("IMG_012.lrit"), f.line("IMG_A1.lrit"), f.line("b.lrit")}));
  EXPECT_FALSE(exists(f.path("IMG_01.lrit.dec")));
  EXPECT_FALSE(exists(f.path("a.lrit.inprogress.dec")));
  EXPECT_TRUE(contains(result.err, " 2 temporary names; ")) << result.err;
}

TEST(TemporaryNames, AWrongSkipIsAWrongCommandLine) {
  Folder f({"x.lrit"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--skip", "*.part", f.path("x.lrit"), f.table}, "--skip goes with -k KEY_TABLE ("},
      {{"--info", "--skip", "*.part", f.path("x.lrit")},
       "--skip goes with -k KEY_TABLE and no --info"},
      {{"-k", f.table, "--skip", "rx/*.part", f.rx},
       "--skip takes a pattern of file names: a file name holds no / or \\"},
      {{"-k", f.table, "--skip", "x[12.lrit", f.rx},
       "--skip takes a pattern of file names: a [ is not closed by its ]"},
      {{"-k", f.table, "--skip", "", f.rx}, "option --skip needs a value that is not empty"},
      {{"-k", f.table, f.rx, "--skip"}, "--skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(contains(result.out, "Usage:")) << result.out;
    EXPECT_TRUE(contains(result.err, c.err)) << result.err;
    EXPECT_FALSE(exists(f.path("x.lrit.dec")));
  }
}

#ifndef _WIN32

// A receiver that writes each segment under a name of its own and renames
// it a moment after the close: the watch decrypts it once, by its final
// name, and the names it had on the way give no output and no line (the
// patterns of --skip as the names every walk passes over).
TEST(TemporaryNames, TheWatchDecryptsARenamedFileOnceByItsFinalName) {
  Folder f({"first.lrit"});
  RunningProgram run(TOVIMAR_PATH, {"-k", f.table, "--watch", "--skip", "*.incoming", f.rx});
  ASSERT_TRUE(eventually([&] { return exists(f.path("first.lrit.dec")); }));
  for (const std::string& name : {std::string("f.lrit.part"), std::string("g.lrit.incoming")}) {
    write(f.dir, "rx/" + name, xritFile(f.clear));
    // Time for the watch to see the close, and to take the file if it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::rename(f.path(name), f.path(name.substr(0, name.find_last_of('.'))));
  }
  EXPECT_TRUE(eventually([&] { return exists(f.path("g.lrit.dec")); }));
  // A file after them all: once its output is there, they are all handled.
  write(f.dir, "rx/last.lrit", xritFile(f.clear));
  EXPECT_TRUE(eventually([&] { return exists(f.path("last.lrit.dec")); }));
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{f.line("first.lrit"), f.line("f.lrit"),
                                                           f.line("g.lrit"), f.line("last.lrit")}));
  EXPECT_EQ(namesIn(f.rx),
            (std::vector<std::string>{"f.lrit", "f.lrit.dec", "first.lrit", "first.lrit.dec",
                                      "g.lrit", "g.lrit.dec", "last.lrit", "last.lrit.dec"}));
  EXPECT_EQ(readFile(f.path("f.lrit.dec")), f.clear);
}

#endif  // _WIN32

}  // namespace
