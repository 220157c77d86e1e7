// Runs the built Tovimar (and Ledrane before it, for the whole chain) on
// fixture files and checks standard output, exit status and files on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::kDamagedHeader;
using xrit::e2e::kDecryptionFailed;
using xrit::e2e::kFieldExceedsFile;
using xrit::e2e::kNoKey;
using xrit::e2e::kNoKeyTable;
using xrit::e2e::kNoXritFile;
using xrit::e2e::kTovimarUsage;
using xrit::e2e::kWritingFailed;
using xrit::e2e::tovimarDone;
using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;
using xrit::fixtures::makeXritFile;
using xrit::fixtures::readFile;
using xrit::fixtures::standardRecords;
using xrit::fixtures::writeFile;
using xrit::fixtures::XritLayout;
using xrit::testing::exists;
using xrit::testing::runProgram;
using xrit::testing::TempDir;

// Each test gets a folder of its own with one XRIT path and one key table path. A test first
// writes both files, then calls run(), and compares what was printed, the exit status and the file
// at `output`.
class TovimarTest : public ::testing::Test {
 protected:
  // Writes an XRIT file whose data field is `clear` encrypted under `key`.
  void writeXrit(const Bytes& clear, uint64_t key, uint32_t keyIndex,
                 std::optional<uint64_t> bits = std::nullopt) {
    // Without `bits` the file gets no length of its own choosing; with it, the header declares
    // that many bits whatever the field really holds.
    XritLayout layout{standardRecords(keyIndex), xrit::fixtures::encrypt(clear, key), {}, bits};
    // A failed ASSERT here leaves only this helper: the test that called it goes on, so its later
    // checks may fail as well.
    ASSERT_TRUE(writeFile(xritPath, makeXritFile(layout)));
  }
  void writeTable(const std::vector<KeyTableEntry>& entries) {
    ASSERT_TRUE(writeFile(tablePath, xrit::fixtures::makeKeyTable(entries)));
  }
  // The paths are read at the time of the call, so a test may point tablePath elsewhere or rewrite
  // a file between two runs.
  xrit::testing::RunResult run() { return runProgram(TOVIMAR_PATH, {xritPath, tablePath}); }
  std::string success() { return tovimarDone(output); }

  // The order of these members matters: the paths are built from `dir`, and `output` from
  // xritPath. `output` is set once, so a test that changed xritPath would have to set it again.
  TempDir dir;
  std::string xritPath = dir.file("IMG_DK01_VIS_201712010000_001.lrit");
  std::string tablePath = dir.file("key.bin.dec");
  std::string output = xritPath + ".dec";
  Bytes clear = xrit::fixtures::jpegLikeData(4099);
  uint64_t right = 0x0123456789ABCDEFull;
  uint64_t wrong = 0x133457799BBCDFF1ull;
};

TEST_F(TovimarTest, WholeChainFromKeyMessageToPicture) {
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(5);
  std::string message = dir.file("EncyptionKeyMessage_7E3A61B8D0C2.bin");
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  auto ledrane = runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  // Stops here if Ledrane failed, since without its output Tovimar would only complain about the
  // key table.
  ASSERT_EQ(ledrane.status, 0) << ledrane.out;

  // Ledrane's output, the message's name with .dec added, goes into Tovimar as it is, so the two
  // programs must agree on the table's format.
  tablePath = message + ".dec";
  writeXrit(clear, records[12].key, records[12].keyIndex);
  auto result = run();
  EXPECT_EQ(result.out, success());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(output), clear);
}

TEST_F(TovimarTest, RightKeyAfterAWrongOneWithTheSameIndex) {
  writeXrit(clear, right, 3);
  // Entries are tried in table order. The first one prints the single failure, the one with index
  // 4 is passed over although its key would fit, and the third succeeds. The last wrong key is not
  // tried, or a second failure would be printed.
  writeTable({{3, wrong}, {4, right}, {3, right}, {3, wrong}});
  auto result = run();
  EXPECT_EQ(result.out, kDecryptionFailed + success());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(output), clear);
}

TEST_F(TovimarTest, OnlyWholeBytesOfTheDataFieldAreDecryptedAndWritten) {
  // 1001 bits are 125 whole bytes and one bit over; that bit is dropped, although more of the
  // field follows in the file.
  writeXrit(clear, right, 3, 1001);
  writeTable({{3, right}});
  auto result = run();
  EXPECT_EQ(result.out, success());
  // 125 bytes hold 15 whole blocks, which are decrypted, and 5 bytes of the
  // next block, which the cipher leaves as they stand in the file.
  Bytes expected(clear.begin(), clear.begin() + 120);
  // The whole picture is encrypted here, so bytes 120 to 124 are the start of a full encrypted
  // block, just as they stand in the XRIT file.
  Bytes encrypted = xrit::fixtures::encrypt(clear, right);
  expected.insert(expected.end(), encrypted.begin() + 120, encrypted.begin() + 125);
  EXPECT_EQ(readFile(output), expected);
}

TEST_F(TovimarTest, KeyIndexesAreSignExtended) {
  // The table's 16-bit 0x8001 is widened with its sign to 0xFFFF8001. A file that asks for
  // 0x00008001 therefore finds no key, and one that asks for 0xFFFF8001 does.
  writeTable({{0x8001, right}});
  writeXrit(clear, right, 0x00008001);
  auto result = run();
  EXPECT_EQ(result.out, kNoKey);
  EXPECT_EQ(result.status, 249);
  EXPECT_FALSE(exists(output));

  writeXrit(clear, right, 0xFFFF8001);
  result = run();
  EXPECT_EQ(result.out, success());
  EXPECT_EQ(result.status, 0);
}

TEST_F(TovimarTest, EndOfImageMarkerAtTheStartIsAccepted) {
  Bytes endFirst = clear;
  // The picture now opens with the JPEG end marker FF D9 where a start marker FF D8 is usual. If
  // the test for a right key took FF D8 alone, this key would be turned down.
  endFirst[1] = 0xD9;
  writeXrit(endFirst, right, 3);
  writeTable({{3, right}});
  EXPECT_EQ(run().out, success());
  EXPECT_EQ(readFile(output), endFirst);
}

TEST_F(TovimarTest, OtherHeaderLayouts) {
  // The key header stands last in the first layout and between two other records in the second, so
  // it has to be found by going through the records, not at a fixed place.
  const std::vector<Bytes> layouts[] = {
      {xrit::fixtures::headerRecord(1, 6), xrit::fixtures::headerRecord(2, 48),
       xrit::fixtures::headerRecord(3, 29), xrit::fixtures::headerRecord(5, 7),
       xrit::fixtures::keyHeader(3)},
      {xrit::fixtures::headerRecord(6, 100), xrit::fixtures::keyHeader(3),
       xrit::fixtures::headerRecord(130, 20)},
  };
  writeTable({{3, right}});
  for (const auto& records : layouts) {
    ASSERT_TRUE(writeFile(xritPath,
                          makeXritFile({records, xrit::fixtures::encrypt(clear, right), {}, {}})));
    // The second round finds the first one's output with the same bytes, so it is this line that
    // shows the second run succeeded.
    EXPECT_EQ(run().out, success());
    EXPECT_EQ(readFile(output), clear);
  }
}

TEST_F(TovimarTest, EarlierOutputIsReplaced) {
  // The old file is longer than the 4099 bytes of the picture: if it were overwritten without
  // being cut, its tail would stay and the comparison would fail.
  ASSERT_TRUE(writeFile(output, Bytes(10000, 0xEE)));
  writeXrit(clear, right, 3);
  writeTable({{3, right}});
  EXPECT_EQ(run().status, 0);
  EXPECT_EQ(readFile(output), clear);
}

TEST_F(TovimarTest, KeyNotFound) {
  struct Case {
    const char* name;
    Bytes table;
    std::string out;
  };
  std::vector<KeyTableEntry> others = {{1, right}, {2, right}};
  std::vector<KeyTableEntry> wrongOnly = {{3, wrong}, {3, 0x0101010101010101ull}};
  // The table claims 30 entries but holds one, and that one lacks its last byte. Reading has to
  // end at the end of the file, and the incomplete entry must not be used.
  Bytes cutTable = xrit::fixtures::makeKeyTable(std::vector<KeyTableEntry>{{3, right}}, 30);
  cutTable.pop_back();
  // Each key that is tried and fails prints a line of its own before the final one, hence two
  // failures for the two wrong keys. The count 0x8000 is -32768 as a signed 16-bit number and acts
  // like 0.
  const Case cases[] = {
      {"no entry carries the index", xrit::fixtures::makeKeyTable(others), kNoKey},
      {"entry count 0", xrit::fixtures::makeKeyTable(std::vector<KeyTableEntry>{{3, right}}, 0),
       kNoKey},
      {"negative entry count",
       xrit::fixtures::makeKeyTable(std::vector<KeyTableEntry>{{3, right}}, 0x8000), kNoKey},
      {"wrong keys only", xrit::fixtures::makeKeyTable(wrongOnly),
       kDecryptionFailed + kDecryptionFailed + kNoKey},
      {"empty table", {}, kNoKey},
      {"table cut inside the right entry", cutTable, kNoKey},
  };
  writeXrit(clear, right, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(tablePath, c.table));
    auto result = run();
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 249);
    EXPECT_FALSE(exists(output));
  }
}

TEST_F(TovimarTest, OutputThatCannotBeOpened) {
  writeXrit(clear, right, 3);
  writeTable({{3, right}});
  // A folder that is not empty takes the output's name, so it can neither be opened as a file nor
  // be removed by a plain delete. The last check makes sure its content survives.
  ASSERT_TRUE(std::filesystem::create_directories(output + "/inside"));
  auto result = run();
  EXPECT_EQ(result.out, kWritingFailed);
  EXPECT_EQ(result.status, 250);
  EXPECT_TRUE(exists(output + "/inside"));
}

TEST_F(TovimarTest, ArgumentsAndInputsThatCannotBeOpened) {
  writeXrit(clear, right, 3);
  writeTable({{3, right}});
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("folder")));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::string xritMissing = kNoXritFile;
  const std::string tableMissing = kNoKeyTable;
  // Where both inputs are missing, the XRIT file is the one reported, which fixes the order of
  // opening. A folder given as an input counts as a file that cannot be opened.
  const Case cases[] = {
      {{}, kTovimarUsage, 255},
      {{xritPath}, kTovimarUsage, 255},
      {{xritPath, tablePath, tablePath}, kTovimarUsage, 255},
      {{dir.file("missing"), tablePath}, xritMissing, 254},
      {{dir.file("missing"), dir.file("missing too")}, xritMissing, 254},
      {{dir.file("folder"), tablePath}, xritMissing, 254},
      {{xritPath, dir.file("missing")}, tableMissing, 254},
      {{xritPath, dir.file("folder")}, tableMissing, 254},
  };
  for (const Case& c : cases) {
    auto result = runProgram(TOVIMAR_PATH, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(exists(output));
  }
}

TEST_F(TovimarTest, MalformedFilesAreRefusedBeforeTheKeyTableIsOpened) {
  struct Case {
    const char* name;
    Bytes file;
    std::string out;
  };
  const std::string damaged = kDamagedHeader;
  const std::string noKeyHeader = "Invalid XRIT file: no key header\n";
  const std::string exceeds = kFieldExceedsFile;
  Bytes good = makeXritFile({standardRecords(3), xrit::fixtures::encrypt(clear, right), {}, {}});
  // These two helpers declare a false length over an otherwise good file. The data can stay
  // unencrypted because the file is refused before anything is decrypted.
  auto withHeaderLength = [&](uint32_t length) {
    return makeXritFile({standardRecords(3), clear, length, {}});
  };
  auto withBits = [&](uint64_t bits) {
    return makeXritFile({standardRecords(3), clear, {}, bits});
  };
  // The last case declares 0x100000010 bytes: cut to 32 bits that would be 16, which fits the
  // file, so the count has to be kept in 64 bits. 0xFFFFFFFFFFFFFFF8 is -8 as a signed number.
  const Case cases[] = {
      {"empty file", {}, damaged},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), damaged},
      {"cut inside the headers", Bytes(good.begin(), good.begin() + 100), damaged},
      {"header length 8", withHeaderLength(8), damaged},
      {"header length past the end", withHeaderLength(0x80000000), damaged},
      {"bad record length", makeXritFile({{Bytes{3, 0, 2}}, clear, {}, {}}), damaged},
      {"no key header", makeXritFile({{xrit::fixtures::headerRecord(1, 6)}, clear, {}, {}}),
       noKeyHeader},
      {"negative data field length", withBits(0xFFFFFFFFFFFFFFF8ull), exceeds},
      {"cut inside the data field", Bytes(good.begin(), good.end() - 1), exceeds},
      {"byte count wraps at 32 bits", withBits(8 * 0x100000010ull), exceeds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(xritPath, c.file));
    // The key table does not exist: if it were opened before the headers are checked, the status
    // would be 254 and not 253.
    auto result = runProgram(TOVIMAR_PATH, {xritPath, dir.file("no such table")});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 253);
    EXPECT_FALSE(exists(output));
  }
}

TEST_F(TovimarTest, FilesLargerThan4GiBAreMeasuredRight) {
  // Sparse files: only their headers and the first data field bytes take room.
  Bytes field = xrit::fixtures::encrypt(clear, right);
  // The good field comes first and leaves its output behind, so the second round cannot check that
  // no output exists.
  for (bool fieldTooLong : {false, true}) {
    SCOPED_TRACE(fieldTooLong ? "a field of 2.5 GiB" : "a field of 4099 bytes");
    std::optional<uint64_t> bits;
    // The length is declared in bits, hence the 8: 5 << 29 is 2684354560 bytes. The refusal is
    // expected even though the file itself is 5 GiB long.
    if (fieldTooLong) bits = (uint64_t{5} << 29) * 8;
    ASSERT_TRUE(writeFile(xritPath, makeXritFile({standardRecords(3), field, {}, bits})));
    // Growing the file keeps its start and adds zeros behind the field. It has to follow
    // writeFile(), and the zeros must not reach the output.
    std::filesystem::resize_file(xritPath, uint64_t{5} << 30);
    writeTable({{3, right}});
    auto result = run();
    if (fieldTooLong) {
      EXPECT_EQ(result.out, kFieldExceedsFile);
      EXPECT_EQ(result.status, 253);
    } else {
      EXPECT_EQ(result.out, success());
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(readFile(output), clear);
    }
  }
}

}  // namespace

namespace {

TEST_F(TovimarTest, UnreadableInputsCountAsOnesThatCannotBeOpened) {
  if (!xrit::testing::kPosix) GTEST_SKIP() << "needs POSIX file modes";
  if (xrit::testing::runningAsRoot()) GTEST_SKIP() << "root reads every file";
  writeXrit(clear, right, 3);
  writeTable({{3, right}});
  xrit::testing::setPermissionBits(tablePath, 0);
  auto result = run();
  EXPECT_EQ(result.out, kNoKeyTable);
  EXPECT_EQ(result.status, 254);
  // The table is still unreadable here, so the message about the XRIT file shows again that it is
  // opened first.
  xrit::testing::setPermissionBits(xritPath, 0);
  result = run();
  EXPECT_EQ(result.out, kNoXritFile);
  EXPECT_EQ(result.status, 254);
  EXPECT_FALSE(exists(output));
}

}  // namespace
