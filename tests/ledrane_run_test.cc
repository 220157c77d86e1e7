// The key message decryptor's run, called as main calls it, on fixture
// files in a temporary folder: every way it ends, what it tells main and
// what it leaves on the disk.
#include <gtest/gtest.h>

#include "utils/Ledrane/run.h"
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::KeyMessageStatus;
using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::namesIn;
using xrit::testing::TempDir;

// The wrong station key of the failure table ends in C4 where this one ends in C2. The two bytes
// differ in bits 1 and 2, not in bit 0, which DES ignores as parity, so the cipher sees two
// different keys.
constexpr const char* kStationKey = "7E3A61B8D0C2";

// One run on the files of SetUp. The status and its code are both given, so a status table row
// that changes its code fails here even when the run still ends with the right status.
struct RunCase {
  const char* name;
  const char* message;  // the key message's name in the folder
  const char* stationKey;
  const char* output;  // the request's output, "@" for the key message itself
  bool cipherRefused;  // the cipher library refuses DES
  KeyMessageStatus status;
  int code;
  bool systemError;  // whether the system's words come back
  const char* hint;  // what the mix-up hint says after the path ("" for none)
};

class LedraneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes message = xrit::fixtures::makeKeyMessage(station, records);
    ASSERT_TRUE(writeFile(dir.file("km.bin"), message));
    ASSERT_TRUE(writeFile(dir.file("short.bin"), Bytes(message.begin(), message.end() - 1)));
    ASSERT_TRUE(writeFile(dir.file("table.dec"), xrit::fixtures::makeKeyTable(records)));
    ASSERT_TRUE(writeFile(dir.file("filler.bin"),
                          xrit::fixtures::makeKeyMessage(station, records, size_t{29})));
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("folder")));
    // This folder lies exactly where the default output of taken.bin would go. The entry inside
    // gives the test something to find again, to show that the run neither emptied nor replaced
    // the folder.
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("taken.bin.dec/inside")));
    ASSERT_TRUE(writeFile(dir.file("taken.bin"), message));
  }

  TempDir dir;
  uint64_t station = xrit::fixtures::stationKeyValue(kStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(5);
};

TEST_F(LedraneRun, EveryFailureSaysWhyAndWritesNothing) {
  using S = KeyMessageStatus;
  const RunCase cases[] = {
      {"output is the key message", "km.bin", kStationKey, "@", false, S::refused, -1, false, ""},
      {"missing key message", "none.bin", kStationKey, "", false, S::cannotOpen, -2, true, ""},
      {"key message is a folder", "folder", kStationKey, "", false, S::cannotOpen, -2, true, ""},
      {"549 bytes", "short.bin", kStationKey, "", false, S::tooShort, -3, false, ""},
      {"a key table", "table.dec", kStationKey, "", false, S::tooShort, -3, false,
       " looks like a key table already: pass it to Tovimar as the key table"},
      {"short and a bad station key", "short.bin", "x", "", false, S::tooShort, -3, false, ""},
      {"11 digits", "km.bin", "7E3A61B8D0C", "", false, S::badStationKey, -4, false, ""},
      {"no digit", "km.bin", "7E3A61B8D0CG", "", false, S::badStationKey, -4, false, ""},
      {"output is a folder", "taken.bin", kStationKey, "", false, S::cannotCreate, -6, true, ""},
      {"bad filler in the last record", "filler.bin", kStationKey, "", false, S::wrongStationKey, 1,
       false, ""},
      {"wrong station key", "km.bin", "7E3A61B8D0C4", "", false, S::wrongStationKey, 1, false, ""},
      {"cipher refused", "km.bin", kStationKey, "", true, S::cipherFailed, -8, false, ""},
  };
  // Taken once before the loop: as no case may add or remove a name, a file left by one run also
  // fails the cases after it.
  const std::vector<std::string> before = namesIn(dir.path());
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.message);
    // An empty output asks for the default, the message's path with .dec added; the @ of the table
    // becomes the message's own path here.
    xrit::KeyMessageRequest request{path, c.stationKey, c.output == std::string("@") ? path : ""};
    if (c.cipherRefused) DES::failOpensForTesting(0, 1);
    xrit::KeyMessageResult result = xrit::decryptKeyMessageFile(request);
    // Reset after every case, refused or not, so that a forced failure cannot reach the next run.
    DES::failOpensForTesting(0, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(xrit::keyMessageStatusRow(result.status).code, c.code);
    EXPECT_EQ(result.outputPath, c.output == std::string("@") ? path : path + ".dec");
    EXPECT_EQ(!result.systemError.empty(), c.systemError) << result.systemError;
    EXPECT_EQ(!result.cipherError.empty(), c.cipherRefused) << result.cipherError;
    if (*c.hint != '\0') {
      EXPECT_EQ(result.mixUpHint, path + c.hint);
    } else {
      // Without a hint the optional must be absent; an empty string would count as a hint and
      // fail.
      EXPECT_FALSE(result.mixUpHint) << *result.mixUpHint;
    }
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(namesIn(dir.file("taken.bin.dec")), std::vector<std::string>{"inside"});
  }
}

TEST_F(LedraneRun, ARunThatEndsWellWritesTheKeyTable) {
  const std::string message = dir.file("km.bin");
  const Bytes table = xrit::fixtures::makeKeyTable(records);
  struct Case {
    std::string output;
    std::string path;  // where the key table goes
  };
  // An existing folder gets the message's name with .dec, while folder/keys names nothing that
  // exists and so is taken as the file itself. The lower-case station key with a tail checks on
  // the way that only the first 12 characters count.
  const Case cases[] = {
      {"", message + ".dec"},
      {dir.file("folder"), dir.file("folder/km.bin.dec")},
      {dir.file("folder/keys"), dir.file("folder/keys")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    xrit::KeyMessageResult result =
        xrit::decryptKeyMessageFile({message, "7e3a61b8d0c2 extra", c.output});
    EXPECT_EQ(result.status, KeyMessageStatus::ok);
    EXPECT_EQ(xrit::keyMessageStatusRow(result.status).code, 0);
    EXPECT_EQ(result.outputPath, c.path);
    EXPECT_EQ(result.systemError, "");
    EXPECT_FALSE(result.mixUpHint);
    EXPECT_EQ(readFile(c.path), table);
    if (xrit::testing::kPosix) {
      EXPECT_EQ(xrit::testing::permissionBits(c.path), 0600);
    }
  }
}

#ifndef _WIN32
// A file size limit (`ulimit -f`) below the table's 302 bytes: the table
// is created but cannot be written.
TEST_F(LedraneRun, AWriteThatFailsIsNoTableCreatedAndLeavesNothing) {
  const std::string message = dir.file("km.bin");
  const std::vector<std::string> before = namesIn(dir.path());
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be set again without privileges.
  small.rlim_cur = 100;
  // SIGXFSZ would end the test process at the first write past the limit. Ignored, it lets the
  // write fail with an error instead, whose words are checked below.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  xrit::KeyMessageResult result = xrit::decryptKeyMessageFile({message, kStationKey, ""});
  // Limit and signal handler go back before the expectations, which may have to write a report to
  // a file longer than 100 bytes.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result.status, KeyMessageStatus::cannotWrite);
  EXPECT_EQ(xrit::keyMessageStatusRow(result.status).code, -5);
  EXPECT_EQ(result.outputPath, message + ".dec");
  EXPECT_EQ(result.systemError, "File too large");
  // The table's file had already been created when the write failed, so an unchanged list means
  // that the run removed it.
  EXPECT_EQ(namesIn(dir.path()), before);
}
#endif

}  // namespace
