// Runs the built Ledrane on fixture files and checks what a user sees: the
// bytes on standard output, the exit status and the files on disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::kLedraneExists;
using xrit::e2e::kLedraneNoInput;
using xrit::e2e::kLedraneUsage;
using xrit::e2e::kLedraneWrongKey;
using xrit::e2e::kLedraneWrongSize;
using xrit::e2e::ledraneDone;
using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::exists;
using xrit::testing::permissionBits;
using xrit::testing::runProgram;
using xrit::testing::TempDir;

class LedraneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    message = xrit::fixtures::makeKeyMessage(station, records);
    ASSERT_TRUE(writeFile(input, message));
  }
  xrit::testing::RunResult run(const std::vector<std::string>& args) {
    return runProgram(LEDRANE_PATH, args);
  }
  std::string doneText(const std::string& path) { return ledraneDone(path); }

  TempDir dir;
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(11);
  Bytes message;
  std::string input = dir.file("EncyptionKeyMessage_7E3A61B8D0C2.bin");
  std::string output = input + ".dec";
};

TEST_F(LedraneTest, RightStationKeyWritesTheKeyTable) {
  auto result = run({input, "7E3A61B8D0C2"});
  EXPECT_EQ(result.out, doneText(output));
  EXPECT_EQ(result.status, 0);
  auto table = readFile(output);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 302u);
  EXPECT_EQ(*table, xrit::fixtures::makeKeyTable(records));
  if (xrit::testing::kPosix) {
    EXPECT_EQ(permissionBits(output), 0600);  // it holds clear keys
  }
}

TEST_F(LedraneTest, StationKeyCaseAndTrailingCharactersDoNotMatter) {
  for (const char* key : {"7e3a61b8d0c2", "7e3A61b8D0c2", "7E3A61B8D0C2 extra", "7E3A61B8D0C2zz"}) {
    SCOPED_TRACE(key);
    // Removing the table of the round before makes sure this round's run wrote the one that is
    // compared. The first round has none to remove.
    ASSERT_TRUE(!exists(output) || std::filesystem::remove(output));
    auto result = run({input, key});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(output), xrit::fixtures::makeKeyTable(records));
  }
}

TEST_F(LedraneTest, OnlyTheFirst550BytesCount) {
  Bytes longer = message;
  for (int i = 0; i < 100; ++i) longer.push_back(static_cast<uint8_t>(i));
  longer[0] ^= 0xFF;    // leading bytes: not interpreted
  longer[549] ^= 0xFF;  // trailing bytes: not interpreted
  ASSERT_TRUE(writeFile(input, longer));
  auto result = run({input, "7E3A61B8D0C2"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(output), xrit::fixtures::makeKeyTable(records));
}

TEST_F(LedraneTest, RelativePathIsReportedAsGiven) {
  auto result = runProgram(LEDRANE_PATH, {"EncyptionKeyMessage_7E3A61B8D0C2.bin", "7E3A61B8D0C2"},
                           dir.path());
  EXPECT_EQ(result.out, doneText("EncyptionKeyMessage_7E3A61B8D0C2.bin.dec"));
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(exists(output));
}

TEST_F(LedraneTest, ExistingTableIsReplacedAndMadePrivate) {
  // The old file is longer than the 302 bytes of a table, so any of it left behind would show in
  // the comparison; its open mode shows that the permissions are tightened on a file that exists.
  ASSERT_TRUE(writeFile(output, Bytes(1000, 0xEE)));
  xrit::testing::setPermissionBits(output, 0644);
  auto result = run({input, "7E3A61B8D0C2"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(output), xrit::fixtures::makeKeyTable(records));
  if (xrit::testing::kPosix) {
    EXPECT_EQ(permissionBits(output), 0600);
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;  // "@in" stands for the key message path
  std::string out;
  int status;
};

TEST_F(LedraneTest, FailuresLeaveTheOutputPathUntouched) {
  const FailureCase cases[] = {
      {"no argument", {}, kLedraneUsage, 255},
      {"one argument", {"@in"}, kLedraneUsage, 255},
      {"three arguments", {"@in", "7E3A61B8D0C2", "x"}, kLedraneUsage, 255},
      {"missing key message, bad station key", {"@in.missing", "zz"}, kLedraneNoInput, 254},
      {"key message is a folder", {"@dir", "7E3A61B8D0C2"}, kLedraneNoInput, 254},
      {"empty key message", {"@empty", "7E3A61B8D0C2"}, kLedraneWrongSize, 253},
      {"549-byte key message", {"@short", "7E3A61B8D0C2"}, kLedraneWrongSize, 253},
      {"short key message, bad station key", {"@short", "x"}, kLedraneWrongSize, 253},
      {"11 characters", {"@in", "7E3A61B8D0C"}, "Invalid input key.", 252},
      {"empty station key", {"@in", ""}, "Invalid input key.", 252},
      {"blank", {"@in", "7E3A61 8D0C2"}, "Invalid input key.", 252},
      {"sign", {"@in", "-7E3A61B8D0C"}, "Invalid input key.", 252},
      {"leading 0x", {"@in", "0x7E3A61B8D0C2"}, "Invalid input key.", 252},
      {"non-ASCII", {"@in", "7E3A61B8D0\xC3\xA9"}, "Invalid input key.", 252},
      {"wrong station key", {"@in", "7E3A61B8D0C4"}, kLedraneWrongKey, 1},
  };
  ASSERT_TRUE(writeFile(dir.file("empty"), Bytes{}));
  ASSERT_TRUE(writeFile(dir.file("short"), Bytes(message.begin(), message.end() - 1)));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("dir")));
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
      args.push_back(arg.starts_with("@in") ? input + arg.substr(3)
                     : arg.starts_with("@") ? dir.file(arg.substr(1))
                                            : arg);
    }
    auto result = run(args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(exists(output));
    EXPECT_FALSE(exists(dir.file("empty.dec")));
    EXPECT_FALSE(exists(dir.file("short.dec")));
    EXPECT_FALSE(exists(dir.file("dir.dec")));
  }
}

TEST_F(LedraneTest, WrongStationKeyKeepsAnEarlierGoodTable) {
  ASSERT_EQ(run({input, "7E3A61B8D0C2"}).status, 0);
  auto good = readFile(output);
  auto result = run({input, "7E3A61B8D0C4"});
  EXPECT_EQ(result.out, kLedraneWrongKey);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(readFile(output), good);
}

TEST_F(LedraneTest, BadFillerInAnyRecordFailsWithoutOutput) {
  for (size_t bad : {size_t{1}, size_t{15}, size_t{29}}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(writeFile(input, xrit::fixtures::makeKeyMessage(station, records, bad)));
    auto result = run({input, "7E3A61B8D0C2"});
    EXPECT_EQ(result.out, kLedraneWrongKey);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists(output));
  }
}

TEST_F(LedraneTest, WrongStationKeyIsReportedBeforeTheOutputIsOpened) {
  ASSERT_TRUE(std::filesystem::create_directories(output + "/inside"));
  auto result = run({input, "7E3A61B8D0C4"});
  EXPECT_EQ(result.out, kLedraneWrongKey);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(exists(output + "/inside"));
}

TEST_F(LedraneTest, OutputThatCannotBeOpened) {
  ASSERT_TRUE(std::filesystem::create_directories(output + "/inside"));
  auto result = run({input, "7E3A61B8D0C2"});
  EXPECT_EQ(result.out, kLedraneExists);
  EXPECT_EQ(result.status, 250);
  EXPECT_TRUE(exists(output + "/inside"));
}

TEST_F(LedraneTest, UnreadableKeyMessage) {
  if (!xrit::testing::kPosix) GTEST_SKIP() << "needs POSIX file modes";
  if (xrit::testing::runningAsRoot()) GTEST_SKIP() << "root reads every file";
  xrit::testing::setPermissionBits(input, 0);
  auto result = run({input, "7E3A61B8D0C2"});
  EXPECT_EQ(result.out, kLedraneNoInput);
  EXPECT_EQ(result.status, 254);
  EXPECT_FALSE(exists(output));
}

// ---- Standard output and standard error in one place

struct Redirected {
  std::string out, err;  // the two files; with one file for both, `out` holds it all
  int status = -1;
};

#ifndef _WIN32
struct RedirectFiles {
  const char* out;
  const char* err;  // null for the same file as standard output
};

// Sets up the child's output; context has to point to a RedirectFiles. With one file, both streams
// are copies of a single open descriptor and share its offset, so their writes follow each other;
// opening the file twice would let them overwrite each other.
void redirectInChild(const void* context) {
  const RedirectFiles* files = static_cast<const RedirectFiles*>(context);
  int out = open(files->out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = files->err == nullptr ? out : open(files->err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
    // _exit leaves without flushing buffers or running exit handlers copied from the test process.
    // No test expects status 125 of Ledrane, so a failed redirection stands out.
    _exit(125);
  }
}
#endif

// Runs Ledrane with its standard output in one file and its standard error in
// the same file (`>log 2>&1`) or in a file of its own (`>out 2>err`).
Redirected runRedirected(const TempDir& dir, const std::vector<std::string>& args, bool oneFile) {
  const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
  Redirected result;
#ifdef _WIN32
  // Through cmd, as an operator redirects; the paths here hold no blanks.
  std::string command = "\"\"" + std::string(LEDRANE_PATH) + "\"";
  for (const std::string& arg : args) command += " \"" + arg + "\"";
  // The final quote pairs with the one at the very start of the command: cmd strips that outer
  // pair and keeps the quotes around the paths. 2>&1 has to follow the redirection of standard
  // output, or it would copy the old one.
  command += " >\"" + out + "\" 2>" + (oneFile ? "&1" : "\"" + err + "\"") + "\"";
  result.status = std::system(command.c_str()) & 0xFF;
#else
  RedirectFiles files{out.c_str(), oneFile ? nullptr : err.c_str()};
  result.status =
      xrit::testing::runProgramWith(LEDRANE_PATH, args, {redirectInChild, &files}).status;
#endif
  auto text = [](const std::string& path) {
    // A file that was never made reads as (none), which keeps it apart from an empty one.
    std::optional<Bytes> bytes = readFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
  };
  result.out = text(out);
  if (!oneFile) result.err = text(err);
  return result;
}

TEST_F(LedraneTest, AHintStartsItsOwnLineWhereBothStreamsGoToOneFile) {
  const std::string table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(records)));
  const std::string none = dir.file("none.bin");
  struct Case {
    std::vector<std::string> args;
    std::string out;   // standard output, as it always was
    std::string hint;  // how the hint on standard error begins ("" for none)
  };
  // The hints are the program's own lines: their line ends are "\r\n" on Windows.
  const std::string lineEnd = xrit::testing::kPosix ? "\n" : "\r\n";
  const Case cases[] = {
      {{},
       kLedraneUsage,
       "Ledrane: a key message and a station key are needed (Ledrane --help tells more)"},
      {{table, "7E3A61B8D0C2"},
       kLedraneWrongSize,
       "Ledrane: " + table +
           " looks like a key table already: pass it to Tovimar as the key table"},
      {{none, "7E3A61B8D0C2"}, kLedraneNoInput, "Ledrane: " + none + ": "},
      {{input, "7E3A61B8D0C"}, "Invalid input key.", ""},
      {{"-o", input, input, "7E3A61B8D0C2"},
       "",
       "Ledrane: the output path " + input + " is the key message: refused, nothing written"},
      {{input, "7E3A61B8D0C2"}, doneText(output), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + " " + c.hint);
    // Apart: both streams as they always were.
    Redirected apart = runRedirected(dir, c.args, false);
    EXPECT_EQ(apart.out, c.out);
    EXPECT_TRUE(c.hint.empty() ? apart.err.empty()
                               : apart.err.starts_with(c.hint) && apart.err.ends_with(lineEnd))
        << apart.err;
    // Together: the same bytes, in order, with the hint on a line of its own.
    Redirected together = runRedirected(dir, c.args, true);
    EXPECT_EQ(together.status, apart.status);
    const bool lineOpen = !c.out.empty() && !c.out.ends_with("\n");
    EXPECT_EQ(together.out, c.out + (lineOpen && !c.hint.empty() ? lineEnd : "") + apart.err);
  }
}

TEST_F(LedraneTest, OnATerminalAHintStartsItsOwnLine) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal";
#else
  const std::string table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(records)));
  auto [result, shown] = xrit::testing::runOnTerminal(LEDRANE_PATH, {table, "7E3A61B8D0C2"});
  // The message has no line end of its own, so the first \r\n expected below is the break put
  // before the hint and the second ends the hint.
  EXPECT_EQ(result.status, 253);
  // What the terminal shows: it turns each "\n" into "\r\n".
  EXPECT_EQ(shown, "Input data size must be 550 byte.\r\nLedrane: " + table +
                       " looks like a key table already: pass it to Tovimar as the key table\r\n");
#endif
}

}  // namespace
