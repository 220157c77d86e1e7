// Both programs as shell and cmd users call them: options after the paths,
// "/o" and quotes that cmd keeps, -o folders that do not exist yet, globs
// over folders that hold earlier outputs, a key file of the wrong kind in
// the batch form, the progress line on a terminal, and outputs that the
// file system takes for one file under two names.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "e2e_fixtures.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using xrit::testing::kPosix;
using xrit::testing::kSeparator;
using xrit::testing::runProgram;

struct Station {
  TempDir dir;
  std::string table, message;
  Bytes clearA = xrit::fixtures::jpegLikeData(3000, 1);
  Bytes clearB = xrit::fixtures::jpegLikeData(5000, 2);
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(11);

  Station() {
    table = write(dir, "keys.dec", keyTable());
    message = write(dir, "km.bin", xrit::fixtures::makeKeyMessage(station, records));
    write(dir, "rx/a.lrit", xritFile(clearA));
    write(dir, "rx/b.lrit", xritFile(clearB));
  }
  std::string rx(const std::string& name) const { return dir.file("rx/" + name); }
};

TEST(Shell, OptionsAfterThePaths) {
  Station s;
  const std::string out = s.dir.file("out");
  // The batch form and the single form, -o after the paths.
  auto batch = runProgram(TOVIMAR_PATH, {"-k", s.table, s.rx("a.lrit"), "-o", out});
  EXPECT_EQ(batch.out, ownLines("0\t" + s.rx("a.lrit") + "\t" + out + kSeparator + "a.lrit.dec\n"));
  EXPECT_EQ(batch.status, 0);
  auto single = runProgram(TOVIMAR_PATH, {s.rx("b.lrit"), s.table, "-o", out + "/"});
  EXPECT_EQ(single.out, tovimarDone(out + "/b.lrit.dec"));
  EXPECT_EQ(readFile(out + "/b.lrit.dec"), s.clearB);
  auto ledrane = runProgram(
      LEDRANE_PATH,
      {s.message, std::string(xrit::fixtures::kSampleStationKey), "--output", out + "/"});
  EXPECT_EQ(ledrane.status, 0) << ledrane.out;
  EXPECT_EQ(readFile(out + "/km.bin.dec"), xrit::fixtures::makeKeyTable(s.records));
  // "--" still ends the options: what follows is a path.
  auto ended = runProgram(TOVIMAR_PATH, {"-k", s.table, s.rx("a.lrit"), "--", "-o"});
  EXPECT_EQ(linesOf(ended.out).back().rfind("-2\t-o\tCan not found XRIT data input file path", 0),
            0u)
      << ended.out;
}

TEST(Shell, HintsForWhatTheShellMadeOfTheCommandLine) {
  Station s;
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string hint;
  } cases[] = {
      {{"/o", "out", s.rx("a.lrit"), s.table},
       kTovimarUsage,
       255,
       "Tovimar: /o was taken as a path: options begin with \"-\" (-o)\n"},
      // cmd's `-o "my out\" rx`: the quote kept, the rest of the line joined.
      {{"-k", s.table, "-o", "my out\" " + s.rx("")},
       kTovimarUsage,
       255,
       "holds a quote: in cmd a backslash before a closing quote"},
      {{s.rx("a.lrit"), s.rx("b.lrit"), s.table},
       kTovimarUsage,
       255,
       "Tovimar: for many XRIT files at once: Tovimar -k KEY_TABLE PATH...\n"},
      // A wildcard in the two-argument form: its -2, and the batch form named.
      {{s.rx("*.lrit"), s.table},
       kNoXritFile,
       254,
       "Tovimar: a wildcard is expanded only in the batch form: Tovimar -k KEY_TABLE PATH...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto result = runProgram(TOVIMAR_PATH, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, c.hint)) << result.err;
    }
  }
  if (!kPosix) return;
  // A run that works out shows no hint.
  auto fine = runProgram(TOVIMAR_PATH, {"-k", s.table, s.rx("a.lrit"), "-o", s.dir.file("o\"")});
  EXPECT_EQ(fine.status, 0);
  EXPECT_FALSE(contains(fine.err, "holds a quote")) << fine.err;
  auto ledrane = runProgram(LEDRANE_PATH, {"/o", "x", s.message, "7E3A61B8D0C2"});
  EXPECT_EQ(ledrane.status, 255);
  EXPECT_TRUE(contains(ledrane.err, "Ledrane: /o was taken as a path")) << ledrane.err;
}

// -o is a folder when it ends in a separator, with --picture-name, and in
// the batch form; such a folder is made with its parents. An -o into a
// folder that does not exist says so.
TEST(Shell, OutputFoldersThatDoNotExistYet) {
  Station s;
  const std::string a = s.rx("a.lrit"), station(xrit::fixtures::kSampleStationKey);
  write(s.dir, "plain", Bytes(3, 'p'));
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string output;  // "" for none
    std::string err;     // a piece of standard error
  } cases[] = {
      {TOVIMAR_PATH, {"-o", s.dir.file("n1/deep/"), a, s.table}, 0, "n1/deep/a.lrit.dec", ""},
      {TOVIMAR_PATH, {"--xrit", "-o", s.dir.file("n2/"), a, s.table}, 0, "n2/a.lrit.dec", ""},
      {TOVIMAR_PATH, {"--picture-name", "-o", s.dir.file("pics"), a, s.table}, 0, "pics/a.jpg", ""},
      {TOVIMAR_PATH, {"-k", s.table, "-o", s.dir.file("n3/sub"), a}, 0, "n3/sub/a.lrit.dec", ""},
      {LEDRANE_PATH, {"-o", s.dir.file("nokeys/"), s.message, station}, 0, "nokeys/km.bin.dec", ""},
      {TOVIMAR_PATH,
       {"-o", s.dir.file("missing/out.dec"), a, s.table},
       250,
       "",
       "the folder " + s.dir.file("missing") + " does not exist"},
      {LEDRANE_PATH,
       {"-o", s.dir.file("missing/t.dec"), s.message, station},
       250,
       "",
       "the folder " + s.dir.file("missing") + " does not exist"},
      {TOVIMAR_PATH,
       {"--picture-name", "-o", s.dir.file("plain"), a, s.table},
       250,
       "",
       "cannot make the folder " + s.dir.file("plain")},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    auto result = runProgram(c.program, c.args);
    EXPECT_EQ(result.status, c.status) << result.out;
    if (!c.output.empty()) {
      auto made = readFile(s.dir.file(c.output));
      ASSERT_TRUE(made.has_value());
      EXPECT_EQ(made->size(), c.program == std::string(LEDRANE_PATH) ? 302u
                              : contains(c.args[0], "xrit")          ? xritFile(s.clearA).size()
                                                                     : s.clearA.size());
    } else {
      EXPECT_FALSE(exists(s.dir.file("missing")));
      EXPECT_EQ(result.out,
                c.program == std::string(LEDRANE_PATH) ? kLedraneExists : kWritingFailed);
      if (kPosix) {
        EXPECT_TRUE(contains(result.err, c.err)) << result.err;
      }
    }
  }
}

// What a glob names after a run that wrote beside its inputs: the outputs
// of that run are skipped and counted, as a walk of the folder skips them.
TEST(Shell, AGlobOverEarlierOutputsActsAsTheFolder) {
  Station s;
  const std::string rx = s.dir.file("rx");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--picture-name"}}) {
    SCOPED_TRACE(options.empty() ? "default names" : "--picture-name");
    std::vector<std::string> args = {"-k", s.table};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> folderArgs = args;
    folderArgs.push_back(rx);
    auto first = runProgram(TOVIMAR_PATH, folderArgs);
    ASSERT_EQ(first.status, 0) << first.out;
    write(s.dir, "rx/.a.lrit.dec.Xy12Z9", Bytes(10, 't'));  // a run's temporary file
    // The glob, as a shell expands rx/*: every name in the folder, sorted.
    std::vector<std::string> globArgs = args;
    for (const std::string& name : namesIn(rx)) globArgs.push_back(rx + kSeparator + name);
    ASSERT_GT(globArgs.size(), args.size() + 3);
    auto glob = runProgram(TOVIMAR_PATH, globArgs);
    auto folder = runProgram(TOVIMAR_PATH, folderArgs);
    EXPECT_EQ(glob.out, folder.out);
    EXPECT_EQ(linesOf(glob.out).size(), 2u) << glob.out;
    EXPECT_EQ(glob.status, 0);
    if (kPosix) {
      EXPECT_TRUE(contains(glob.err, "0 failed, ")) << glob.err;
    }
    std::filesystem::remove(xrit::fixtures::pathFromUtf8(rx + "/.a.lrit.dec.Xy12Z9"));
  }
}

#ifndef _WIN32
void bothStreamsToOne(const void*) {
  if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) _exit(125);
}
#endif

// A key message or an XRIT file given as the batch's key table: the single
// form's hint once, before the first result line; --info -k too.
TEST(Shell, TheBatchFormSaysWhenTheKeyTableIsAnotherKindOfFile) {
#ifdef _WIN32
  GTEST_SKIP() << "standard error is captured on POSIX only";
#else
  Station s;
  const struct {
    std::string key;
    std::string hint;
  } cases[] = {
      {s.message, "Tovimar: " + s.message +
                      " looks like a key message, not a key table: run Ledrane on it with the "
                      "station key first\n"},
      {s.rx("b.lrit"),
       "Tovimar: " + s.rx("b.lrit") + " looks like an XRIT file, not a key table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto together = xrit::testing::runProgramWith(
        TOVIMAR_PATH, {"-k", c.key, s.rx("a.lrit"), s.rx("b.lrit")}, {bothStreamsToOne, nullptr});
    EXPECT_EQ(together.out.rfind(c.hint + "-7\t" + s.rx("a.lrit") + "\t", 0), 0u) << together.out;
    size_t first = together.out.find("looks like");
    EXPECT_EQ(together.out.find("looks like", first + 1), std::string::npos) << together.out;
    auto info = runProgram(TOVIMAR_PATH, {"--info", "-k", c.key, s.rx("a.lrit")});
    EXPECT_TRUE(contains(info.err, c.hint)) << info.err;
  }
  // A key table of the right kind: no hint.
  auto right = runProgram(TOVIMAR_PATH, {"-k", s.table, s.rx("a.lrit")});
  EXPECT_FALSE(contains(right.err, "looks like")) << right.err;
#endif
}

#ifndef _WIN32
// The lines a terminal shows for `bytes`: a carriage return moves to the
// start of the line, what follows overwrites what stood there; spaces at
// the end of a line do not show.
std::vector<std::string> shownLines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\r') {
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}
#endif

TEST(Shell, ProgressAndResultsNeverShareALine) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal";
#else
  Station s;
  for (int i = 0; i < 6; ++i)
    write(s.dir, "rx/c" + std::to_string(i) + ".lrit", xritFile(s.clearA));
  write(s.dir, "rx/z.lrit", xritFile(s.clearA, 77));  // no key for it: -7
  auto [result, shown] =
      xrit::testing::runOnTerminal(TOVIMAR_PATH, {"-k", s.table, "-j", "1", s.dir.file("rx")});
  EXPECT_EQ(result.status, 246);
  EXPECT_TRUE(contains(shown, "Tovimar: 1 of 9 files")) << shown;  // progress was shown
  std::vector<std::string> lines = shownLines(shown);
  ASSERT_EQ(lines.size(), 10u) << shown;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("0\t") || lines[i].starts_with("-7\t")) << lines[i];
  }
  EXPECT_TRUE(lines.back().starts_with("Tovimar: 8 decrypted, 1 failed")) << lines.back();
#endif
}

// Two inputs whose outputs are one file: the second is refused (-1), the
// first's output kept, whatever makes the two names one.
void expectOneOutputKept(const Station& s, const std::vector<std::string>& args,
                         const std::string& firstOutput, const std::string& second) {
  auto result = runProgram(TOVIMAR_PATH, args);
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_TRUE(lines[0].starts_with("0\t")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("-1\t" + second + "\tOutput path refused\t")) << lines[1];
  EXPECT_TRUE(contains(lines[1], " is taken by ")) << lines[1];
  EXPECT_EQ(result.status, 246);
  EXPECT_EQ(readFile(firstOutput), s.clearA);
}

// A folder link that leads where the run makes another folder: the two
// output paths name one file only once the run has made it.
TEST(Shell, OutputsThatBecomeOneFileThroughALinkAreACollision) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
  Station s;
  write(s.dir, "in/a/x.lrit", xritFile(s.clearA));
  write(s.dir, "in/b/x.lrit", xritFile(s.clearB));
  const std::string out = s.dir.file("out");
  std::filesystem::create_directories(out);
  std::filesystem::create_directory_symlink("a", out + "/b");  // dangling until a is made
  expectOneOutputKept(s, {"-k", s.table, "-r", "-j", "1", "-o", out, s.dir.file("in")},
                      out + "/a/x.lrit.dec", s.dir.file("in/b/x.lrit"));
#endif
}

// A folder that folds case: on Windows any folder (NTFS, and Wine's view
// of the Linux file system, fold case); on Linux a case-folding folder of a
// loop-mounted ext4 image, or "" with `why` set when this machine cannot
// make one. `mounted` is set to what must be unmounted.
std::string caseFoldingFolder(const TempDir& dir, std::string& why, std::string& mounted) {
#ifdef _WIN32
  static_cast<void>(why);
  static_cast<void>(mounted);
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(dir.file("outcase")));
  return dir.file("outcase");
#else
  const std::string image = dir.file("fold.img"), mount = dir.file("fold");
  std::filesystem::create_directories(mount);
  if (geteuid() != 0) {
    why = "making a case-folding folder needs root (a loop-mounted ext4 image)";
    return "";
  }
  std::string make = "truncate -s 8M '" + image + "' && mkfs.ext4 -q -O casefold '" + image +
                     "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mount +
                     "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    why = "no ext4 image with case folding could be mounted here";
    return "";
  }
  mounted = mount;
  std::string folder = mount + "/out";
  std::string fold = "mkdir '" + folder + "' && chattr +F '" + folder + "' 2>/dev/null";
  if (std::system(fold.c_str()) != 0) {
    why = "the mounted ext4 image takes no case-folding folder";
    return "";
  }
  return folder;
#endif
}

// Unmounts what caseFoldingFolder() mounted, however the test ends.
struct Unmount {
  std::string& mounted;
  ~Unmount() {
#ifndef _WIN32
    if (!mounted.empty()) static_cast<void>(std::system(("umount '" + mounted + "'").c_str()));
#endif
  }
};

TEST(Shell, NamesThatDifferOnlyInCaseInAFoldingFolderAreACollision) {
  Station s;
  std::string why, mounted;
  Unmount unmount{mounted};
  const std::string folder = caseFoldingFolder(s.dir, why, mounted);
  if (folder.empty()) GTEST_SKIP() << why;
  write(s.dir, "ca/SEG_01.lrit", xritFile(s.clearA));
  write(s.dir, "cb/seg_01.lrit", xritFile(s.clearB));
  const std::string a = s.dir.file("ca/SEG_01.lrit"), b = s.dir.file("cb/seg_01.lrit");
  expectOneOutputKept(s, {"-k", s.table, "-o", folder, a, b}, folder + "/SEG_01.lrit.dec", b);
  // Again with --new: the first is up to date, and the second still may not
  // replace its output.
  auto again = runProgram(TOVIMAR_PATH, {"-k", s.table, "--new", "-o", folder, a, b});
  EXPECT_TRUE(again.out.starts_with("-1\t" + b + "\t")) << again.out;
  EXPECT_EQ(readFile(folder + "/SEG_01.lrit.dec"), s.clearA);
}

}  // namespace
