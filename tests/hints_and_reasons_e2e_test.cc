// Hints and reasons on standard error: files mixed up get the documented
// message on standard output and a hint of what they look like; missing
// inputs, a read-only output folder, a folder given as the key table and a
// refused output get the system's or the program's reason. Standard output
// carries the documented lines only.
#include <gtest/gtest.h>

#include <cstdlib>
#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "options_e2e.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

TEST_F(OptionsTest, MixedUpFilesGetTheDocumentedMessageAndAHint) {
  const std::string oddTable =
      write("odd.dec", makeKeyTable(std::vector<KeyTableEntry>(30, {1, kKey}), 7));
  // An XRIT file long enough to be read as a key message.
  const Bytes field = pictureField(kJpeg, 700);
  const std::string bigXrit = write(
      "big.lrit",
      makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  ASSERT_TRUE(writeFile(dir.file("ok.dec"), makeKeyTable(records)));
  const std::string fullTable = dir.file("ok.dec");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string hint;
  };
  const Case cases[] = {
      {TOVIMAR_PATH,
       {xritPath, messagePath},
       kNoKey,
       249,
       messagePath + " looks like a key message, not a key table: run Ledrane on it with the "
                     "station key first"},
      {TOVIMAR_PATH,
       {xritPath, bigXrit},
       kNoKey,
       249,
       bigXrit + " looks like an XRIT file, not a key table"},
      {TOVIMAR_PATH,
       {xritPath, oddTable},
       kNoKey,
       249,
       oddTable + " has the size of a key table but an entry count of 7, not 30: it may be "
                  "damaged"},
      {TOVIMAR_PATH,
       {messagePath, tablePath},
       kDamagedHeader,
       253,
       messagePath + " looks like a key message, not an XRIT file: run Ledrane on it with the "
                     "station key"},
      {TOVIMAR_PATH,
       {fullTable, tablePath},
       kDamagedHeader,
       253,
       fullTable + " looks like a key table, not an XRIT file: pass it to Tovimar as the key "
                   "table"},
      {LEDRANE_PATH,
       {bigXrit, kStationKey},
       kLedraneWrongKey,
       1,
       bigXrit + " looks like an XRIT file, not a key message"},
      {LEDRANE_PATH,
       {fullTable, kStationKey},
       kLedraneWrongSize,
       253,
       fullTable + " looks like a key table already: pass it to Tovimar as the key table"},
      {LEDRANE_PATH,
       {oddTable, kStationKey},
       kLedraneWrongSize,
       253,
       oddTable + " has the size of a key table but an entry count of 7, not 30: it may be "
                  "damaged"},
  };
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    if (kPosix) {
      const char* name = c.program == std::string(LEDRANE_PATH) ? "Ledrane: " : "Tovimar: ";
      // A key search that failed says first which key index it looked for.
      const std::string keyLine =
          c.status == 249 ? std::string("Tovimar: key index ") + std::to_string(kKeyIndex) +
                                " (0x0017) is in no key table: a newer key message may be needed\n"
                          : "";
      EXPECT_EQ(result.err, keyLine + name + c.hint + "\n");
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

TEST_F(OptionsTest, MissingInputsGetTheSystemsReasonOnStandardError) {
  const std::string none = dir.file("none.bin");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {LEDRANE_PATH, {none, kStationKey}, kLedraneNoInput},
      {LEDRANE_PATH, {"-o", dir.file("t.dec"), none, kStationKey}, kLedraneNoInput},
      {TOVIMAR_PATH, {none, tablePath}, kNoXritFile},
      {TOVIMAR_PATH, {xritPath, none}, kNoKeyTable},
      {TOVIMAR_PATH, {"--xrit", "-o", dir.file("x"), xritPath, none}, kNoKeyTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 254);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, none + ": No such file or directory\n")) << result.err;
    }
  }
}

#ifndef _WIN32
// Runs the program as the unprivileged user "nobody", where the tests run as
// root: root writes into any folder.
void dropToNobody(const void*) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}
#endif

TEST_F(OptionsTest, ReadOnlyOutputFolderGetsTheSystemsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "needs POSIX folder modes and another user";
#else
  // As root the programs run as nobody, who must be able to reach them: a
  // checkout in a private folder is out of its reach, and the suite's run as
  // nobody (script/test) covers this test then.
  if (xrit::testing::runningAsRoot() &&
      std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                   std::string(LEDRANE_PATH) + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "nobody cannot reach the programs here";
  }
  const xrit::testing::InChild asNobody{xrit::testing::runningAsRoot() ? dropToNobody : nullptr};
  const std::string readOnly = dir.file("ro");
  const std::string message = write("ro/km.bin", xrit::fixtures::makeKeyMessage(station, records));
  for (const std::string& path : {dir.path(), readOnly}) {
    xrit::testing::setPermissionBits(path, 0755);
  }
  const std::string other = write("km2.bin", xrit::fixtures::makeKeyMessage(station, records));
  for (const std::string& path : {xritPath, tablePath, message, other}) {
    xrit::testing::setPermissionBits(path, 0644);
  }
  xrit::testing::setPermissionBits(readOnly, 0555);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {LEDRANE_PATH, {message, kStationKey}, kLedraneExists, 250, message + ".dec"},
      {LEDRANE_PATH,
       {"-o", readOnly, other, kStationKey},
       kLedraneExists,
       250,
       readOnly + "/km2.bin.dec"},
      {TOVIMAR_PATH,
       {"-o", readOnly, xritPath, tablePath},
       kDecryptionFailed + kWritingFailed,
       250,
       readOnly + "/IMG_FD_047_IR105_20190722_075006_01.lrit.dec"},
      {TOVIMAR_PATH,
       {"--xrit", "-o", readOnly + "/whole.lrit", xritPath, tablePath},
       kDecryptionFailed + kWritingFailed,
       250,
       readOnly + "/whole.lrit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = xrit::testing::runProgramWith(c.program, c.args, asNobody);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(contains(result.err, c.output + ": Permission denied\n")) << result.err;
    EXPECT_EQ(namesIn(readOnly), std::vector<std::string>{"km.bin"});
  }
  xrit::testing::setPermissionBits(readOnly, 0755);
#endif
}

// A folder given as the key table, in each form that reads one: the reason
// says it is a folder, or, where -k takes the key tables of a folder, that
// this one holds none.
TEST_F(OptionsTest, AFolderGivenAsTheKeyTableIsSaidToBeOne) {
  const std::string tables = folder("tables");
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } forms[] = {
      {{xritPath, tables}, "is a folder, not a key table"},
      {{"-k", tables, xritPath}, "holds no key table"},
      {{"--info", "-k", tables, xritPath}, "is a folder, not a key table"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.args[0]);
    RunResult result = runProgram(TOVIMAR_PATH, form.args);
    EXPECT_EQ(result.out, kNoKeyTable);
    EXPECT_EQ(result.status, 254);
    if (kPosix) {  // standard error is not captured under Wine
      EXPECT_TRUE(contains(result.err, tables + ": " + form.reason + "\n")) << result.err;
    }
  }
}

// An output refused once the key is known prints nothing of the decryption:
// no success line before the refusal.
TEST_F(OptionsTest, ARefusedOutputPrintsNoSuccessLine) {
  const std::string in = folder("x1/in");
  const std::string input = write("x1/in/A.lrit", *readFile(xritPath));
  const Snapshot before = snapshotOf(in);
  RunResult result =
      runProgram(TOVIMAR_PATH, {"--xrit", "--picture-name", "-o", in, input, tablePath});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 255);
  if (kPosix) {
    EXPECT_TRUE(contains(result.err, "is one of the inputs: refused, nothing written"))
        << result.err;
  }
  EXPECT_EQ(snapshotOf(in), before);
}

}  // namespace
