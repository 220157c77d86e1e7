// -o: Tovimar's output to a file or into a folder, and never onto one of its
// inputs; Ledrane's key table to a file or a folder, and never onto the key
// message. A refused output is refused before anything is written.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "options_e2e.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

TEST_F(OptionsTest, TovimarOutputToAFileOrIntoAFolder) {
  folder("out");
  const std::string name = "IMG_FD_047_IR105_20190722_075006_01.lrit.dec";
  struct Case {
    std::vector<std::string> options;
    std::string output;
  };
  const Case cases[] = {
      {{"-o", dir.file("picture.bin")}, dir.file("picture.bin")},
      {{"-o" + dir.file("joined.bin")}, dir.file("joined.bin")},
      {{"--output", dir.file("long.bin")}, dir.file("long.bin")},
      {{"--output=" + dir.file("equals.bin")}, dir.file("equals.bin")},
      {{"-o", dir.file("out")}, dir.file("out") + kSeparator + name},
      {{"-o", dir.file("out") + "/"}, dir.file("out") + "/" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {xritPath, tablePath});
    RunResult result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(c.output));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(c.output), clear);
    std::filesystem::remove(c.output);
  }
  // Nothing beside the input: every output went where -o said.
  EXPECT_FALSE(exists(xritPath + ".dec"));
  EXPECT_EQ(namesIn(dir.file("out")), std::vector<std::string>{});
}

TEST_F(OptionsTest, TovimarOutputOntoAnInputIsRefusedBeforeAnythingIsWritten) {
  // An XRIT file named so that the default name in its folder is the key table.
  const std::string shadow = write("sub/keys", *readFile(xritPath));
  const std::string shadowTable = write("sub/keys.dec", makeKeyTable(entries));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"onto the XRIT file", {"-o", xritPath, xritPath, tablePath}},
      {"onto the key table", {"-o", tablePath, xritPath, tablePath}},
      {"onto the key table, spelt otherwise",
       {"-o", dir.path() + "/./sub/../keys.dec", xritPath, tablePath}},
      {"into a folder where the output name is the key table",
       {"-o", dir.file("sub"), shadow, shadowTable}},
      {"onto the XRIT file, with --xrit", {"--xrit", "-o", xritPath, xritPath, tablePath}},
  };
#ifndef _WIN32
  const std::string xritLink = dir.file("xrit-link"), tableLink = dir.file("table-link");
  ASSERT_EQ(link(xritPath.c_str(), xritLink.c_str()), 0);
  ASSERT_EQ(link(tablePath.c_str(), tableLink.c_str()), 0);
  cases.push_back({"onto a hard link of the XRIT file", {"-o", xritLink, xritPath, tablePath}});
  cases.push_back({"onto a hard link of the key table", {"-o", tableLink, xritPath, tablePath}});
#endif
  const Snapshot before = snapshotOf(dir.path()), beforeSub = snapshotOf(dir.file("sub"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = runProgram(TOVIMAR_PATH, c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 255);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, "is one of the inputs: refused, nothing written"))
          << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
    EXPECT_EQ(snapshotOf(dir.file("sub")), beforeSub);
  }
}

TEST_F(OptionsTest, LedraneOutputToAFileOrAFolderAndNeverOntoTheKeyMessage) {
  folder("tables");
  const Bytes table = makeKeyTable(records);
  struct Case {
    std::string output;  // the -o value
    std::string path;    // where the key table goes
  };
  const Case cases[] = {
      {dir.file("station.tbl"), dir.file("station.tbl")},
      {dir.file("tables"), dir.file("tables/EncyptionKeyMessage_7E3A61B8D0C2.bin.dec")},
      // A separator written by the user is kept as written.
      {dir.file("tables") + "/", dir.file("tables") + "/EncyptionKeyMessage_7E3A61B8D0C2.bin.dec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = runProgram(LEDRANE_PATH, {"-o", c.output, messagePath, kStationKey});
    EXPECT_EQ(result.out, ledraneDone(c.path));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(c.path), table);
    if (kPosix) {
      EXPECT_EQ(xrit::testing::permissionBits(c.path), 0600);
    }
    std::filesystem::remove(c.path);
  }
  EXPECT_FALSE(exists(messagePath + ".dec"));

  std::vector<std::string> refused = {messagePath,
                                      dir.path() + "/./" + "EncyptionKeyMessage_7E3A61B8D0C2.bin"};
#ifndef _WIN32
  ASSERT_EQ(link(messagePath.c_str(), dir.file("message-link").c_str()), 0);
  refused.push_back(dir.file("message-link"));
#endif
  const Snapshot before = snapshotOf(dir.path());
  for (const std::string& output : refused) {
    SCOPED_TRACE(output);
    RunResult result = runProgram(LEDRANE_PATH, {"-o", output, messagePath, kStationKey});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 255);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, "is the key message: refused, nothing written"))
          << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

}  // namespace
