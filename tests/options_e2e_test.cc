// The options of both programs, run as a user runs them: the built Ledrane
// and Tovimar on fixture files, checked by their standard output bytes, exit
// status, standard error where it carries a reason or a hint, and the files
// on disk afterwards. The two-argument form's documented messages must come
// out byte for byte whatever option is added; hints and reasons go to
// standard error only; no mode ever shows a key byte.
//
// Here: help and version, wrong command lines, and the two-argument form
// with paths that begin with a dash. Each option has a file of its own
// (output_option, xrit_option, picture_name_option, info_option), and the
// hints and reasons on standard error have theirs (hints_and_reasons).
#include "options_e2e.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

// ---- 1. Help and version

TEST(OptionsHelp, HelpAndVersionGoToStandardOutputWithStatus0) {
  struct Case {
    const char* program;
    const char* name;
    const char* typed;  // the program as its usage lines show it
  };
  for (const Case& c : {Case{TOVIMAR_PATH, "Tovimar", kPosix ? "Tovimar" : "Tovimar.exe"},
                        Case{LEDRANE_PATH, "Ledrane", "Ledrane"}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> helps = {
        {"--help"}, {"-h"}, {"-h", "x"}, {"-?"}, {"-?", "x"}};
    if (!kPosix) helps.push_back({"/?"});
    std::string first;
    for (const auto& args : helps) {
      SCOPED_TRACE(args[0]);
      RunResult result = runProgram(c.program, args);
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out.rfind(std::string(c.name) + ": decrypts ", 0), 0u) << result.out;
      EXPECT_TRUE(contains(result.out, ownLines("Usage:\n  ") + c.typed + " ")) << result.out;
      EXPECT_TRUE(contains(result.out, "--version")) << result.out;
      EXPECT_EQ(result.err, "");
      if (first.empty()) first = result.out;
      EXPECT_EQ(result.out, first);
    }
    // How a watch is stopped, on each system.
    if (c.program == std::string(TOVIMAR_PATH)) {
      for (const char* way :
           kPosix ? std::vector<const char*>{"SIGTERM", "Ctrl+C"}
                  : std::vector<const char*>{"Ctrl+C", "Ctrl+Break", "Closing the console",
                                             "taskkill /f", "schtasks /end"}) {
        EXPECT_TRUE(contains(first, way)) << way;
      }
    }
    if (kPosix) {
      // "/?" is a file name here, and one argument is not enough.
      RunResult result = runProgram(c.program, {"/?"});
      EXPECT_EQ(result.status, 255);
    }

    RunResult version = runProgram(c.program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(
        version.out,
        std::regex(c.name +
                   ownLines(" [0-9]+\\.[0-9]+\\.[0-9]+\nlibgcrypt [0-9]+\\.[0-9]+\\.[0-9]+\n"))))
        << version.out;
    EXPECT_EQ(version.err, "");
  }
}

// ---- 2. Wrong command lines

TEST_F(OptionsTest, WrongCommandLinesPrintTheLegacyUsageAndAReason) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string reason;  // a part of the stderr line
  };
  const std::string x = xritPath, t = tablePath, m = messagePath, out = dir.file("out");
  const Case cases[] = {
      {TOVIMAR_PATH, {"--bogus", x, t}, "unknown option --bogus"},
      {TOVIMAR_PATH, {"-z", x, t}, "unknown option -z"},
      {TOVIMAR_PATH, {"-hk", x, t}, "unknown option -hk"},
      {TOVIMAR_PATH, {"--xrit=yes", x, t}, "option --xrit=yes takes no value"},
      {TOVIMAR_PATH, {"-o"}, "option -o needs a value"},
      {TOVIMAR_PATH, {"--xrit", "--output"}, "option --output needs a value"},
      {TOVIMAR_PATH, {"--output=", x, t}, "needs a value that is not empty"},
      {TOVIMAR_PATH, {"--info", "-k"}, "option -k needs a value"},
      {TOVIMAR_PATH, {"--info"}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--info", "--json"}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--info", "-k", t}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--json", x, t}, "--json goes with --info"},
      {TOVIMAR_PATH, {"--info", "-o", out, x}, "--info writes nothing"},
      {TOVIMAR_PATH, {"--info", "--xrit", x}, "--info writes nothing"},
      {TOVIMAR_PATH, {"--info", "--picture-name", x}, "--info writes nothing"},
      {TOVIMAR_PATH, {}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {x}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {x, t, t}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {"--", x}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {"-o", out, x}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {"--log", out, x, t}, "--log goes with -k KEY_TABLE"},
      {TOVIMAR_PATH, {"--log", out, "--info", x}, "--log goes with -k KEY_TABLE"},
      {LEDRANE_PATH, {"--bogus", m, kStationKey}, "unknown option --bogus"},
      {LEDRANE_PATH, {"--info", m, kStationKey}, "unknown option --info"},
      {LEDRANE_PATH, {"-o"}, "option -o needs a value"},
      {LEDRANE_PATH, {"--output"}, "option --output needs a value"},
      {LEDRANE_PATH, {}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {m}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {m, kStationKey, kStationKey}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {"-o", out, m}, "a key message and a station key are needed"},
  };
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(std::string(c.program == std::string(LEDRANE_PATH) ? "Ledrane" : "Tovimar") +
                 line);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, c.program == std::string(LEDRANE_PATH) ? kLedraneUsage : kTovimarUsage);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
      EXPECT_TRUE(contains(result.err, "--help tells more")) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

// ---- 3. The two-argument form

TEST_F(OptionsTest, PathsThatBeginWithADashAreArgumentsUnlessExactlyAnOption) {
  const Bytes table = makeKeyTable(entries);
  const Bytes xrit = *readFile(xritPath);
  // The runs below are started inside the folder and name these files without it, since a path
  // with the folder in front would not begin with a dash.
  write("-x.lrit", xrit);
  write("-k.dec", table);
  write("-o", xrit);
  write("km-.bin", xrit::fixtures::makeKeyMessage(station, records));
  write("-m.bin", xrit::fixtures::makeKeyMessage(station, records));
  folder("OUT");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    std::string output;  // relative to the folder
    Bytes content;
  };
  // This line comes from entry 1 of the key table, the right index with the wrong key; entry 3
  // then succeeds. So a decrypting run with this table prints a failure before the success and
  // still ends with status 0.
  const std::string failed = "Decryption Failed!\n";
  // In the first case both names are taken as files without the -- mark, since neither is exactly
  // an option; after the mark even a plain -o is a file name.
  const Case cases[] = {
      {TOVIMAR_PATH,
       {"-x.lrit", "-k.dec"},
       failed + tovimarDone("-x.lrit.dec"),
       "-x.lrit.dec",
       clear},
      {TOVIMAR_PATH,
       {"-o", "OUT", "--", "-x.lrit", "-k.dec"},
       failed + tovimarDone(nativePath("OUT/-x.lrit.dec")),
       "OUT/-x.lrit.dec",
       clear},
      {TOVIMAR_PATH, {"--", "-o", "-k.dec"}, failed + tovimarDone("-o.dec"), "-o.dec", clear},
      {LEDRANE_PATH,
       {"-m.bin", kStationKey},
       ledraneDone("-m.bin.dec"),
       "-m.bin.dec",
       makeKeyTable(records)},
      {LEDRANE_PATH,
       {"-o", "OUT", "--", "-m.bin", kStationKey},
       ledraneDone(nativePath("OUT/-m.bin.dec")),
       "OUT/-m.bin.dec",
       makeKeyTable(records)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = runProgram(c.program, c.args, dir.path());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir.file(c.output)), c.content);
  }
  // "-o" exactly is the option, whatever file bears the name.
  RunResult result = runProgram(TOVIMAR_PATH, {"-o", "-k.dec"}, dir.path());
  // Here -k.dec becomes the value of -o, so both needed paths are missing.
  EXPECT_EQ(result.out, kTovimarUsage);
  EXPECT_EQ(result.status, 255);
}

// ---- 4. --log

// The batch form's lines go to the log, appended run after run, and nothing
// to the streams; a log that cannot be opened stops the run before any
// file, with the reason where standard error was.
TEST_F(OptionsTest, ALogTakesTheLinesOfBothStreamsAppendedRunAfterRun) {
  const std::string log = dir.file("decrypt.log"), output = xritPath + ".dec";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    RunResult result = runProgram(TOVIMAR_PATH, {"-k", tablePath, "--log", log, xritPath});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  std::optional<Bytes> logged = readFile(log);
  ASSERT_TRUE(logged);
  const std::string text(logged->begin(), logged->end());
  std::vector<std::string> lines = xrit::testing::linesOf(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  for (size_t at : {0u, 2u}) {
    EXPECT_EQ(lines[at], "0\t" + xritPath + "\t" + output);
    EXPECT_EQ(lines[at + 1].rfind("Tovimar: 1 decrypted, 0 failed, ", 0), 0u) << lines[at + 1];
  }
  // Whole lines, each with the line end of the system's text.
  EXPECT_EQ(text.substr(0, text.find("Tovimar")),
            ownLines("0\t" + xritPath + "\t" + output + "\n"));
  EXPECT_EQ(text.substr(text.size() - ownLines(" s\n").size()), ownLines(" s\n"));
  EXPECT_EQ(readFile(output), clear);

  std::filesystem::remove(xrit::fixtures::pathFromUtf8(output));
  const std::string nowhere = dir.file("none/decrypt.log");
  RunResult failed = runProgram(TOVIMAR_PATH, {"-k", tablePath, "--log", nowhere, xritPath});
  EXPECT_EQ(failed.status, 250);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("Tovimar: " + nowhere + ": ", 0), 0u) << failed.err;
  EXPECT_TRUE(contains(failed.err, ownLines(": the log cannot be opened\n"))) << failed.err;
  EXPECT_FALSE(exists(output));
}

}  // namespace
