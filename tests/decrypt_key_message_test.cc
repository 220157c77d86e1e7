/*
 * Checks how a key message becomes a clear key table, from the smallest step upward: single hex
 * digits, then a station key's text as bytes and as a 64-bit number, then whole messages. The
 * message tests share a fixture holding a station key and sample records. They build a message
 * from these, pass it to buildKeyTable() and look at the table or at the index of the first bad
 * record. The test of a failing cipher switches on state in DES that outlasts the call, so it
 * resets that state before its checks.
 */
#include "utils/common/format/key_message_decryption.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cipher/des.h"
#include "fixtures.h"

namespace {

using xrit::fixtures::Bytes;

TEST(HexDigitValue, EveryCharacter) {
  // Every hexadecimal digit in both cases, and the characters beside them in
  // ASCII; a character not listed, non-ASCII bytes included, is 255.
  const std::pair<char, uint8_t> values[] = {
      {'0', 0},   {'1', 1},   {'2', 2},   {'3', 3},   {'4', 4},   {'5', 5},   {'6', 6},
      {'7', 7},   {'8', 8},   {'9', 9},   {'a', 10},  {'b', 11},  {'c', 12},  {'d', 13},
      {'e', 14},  {'f', 15},  {'A', 10},  {'B', 11},  {'C', 12},  {'D', 13},  {'E', 14},
      {'F', 15},  {'/', 255}, {':', 255}, {'@', 255}, {'G', 255}, {'`', 255}, {'g', 255},
      {' ', 255}, {'x', 255}, {'X', 255}, {'\0', 255}};
  // An int counter can reach 128 and end the loop, which a signed char could not. The cast turns
  // -128 to -1 into the bytes 0x80 to 0xFF, so all 256 characters are tried.
  for (int c = -128; c < 128; ++c) {
    uint8_t expected = 255;
    for (const auto& [listed, value] : values) {
      if (listed == static_cast<char>(c)) expected = value;
    }
    EXPECT_EQ(xrit::hexDigitValue(static_cast<char>(c)), expected) << c;
  }
}

struct StationKeyCase {
  const char* text;
  bool accepted;
  std::array<uint8_t, 8> key;  // what the key bytes hold afterwards, from 0xCC each
};

TEST(ParseStationKey, Table) {
  // No expected key holds 0xCC, so an untouched byte differs from one set to 0. For "7E3A61B8D0 2"
  // five pairs are stored and the sixth fails, yet bytes 5 to 7 are 0: the key is cleared once the
  // length is accepted.
  const uint8_t C = 0xCC;
  const StationKeyCase cases[] = {
      {"7E3A61B8D0C2", true, {0x7E, 0x3A, 0x61, 0xB8, 0xD0, 0xC2, 0, 0}},
      {"7e3a61b8d0c2", true, {0x7E, 0x3A, 0x61, 0xB8, 0xD0, 0xC2, 0, 0}},
      {"7e3A61b8D0c2", true, {0x7E, 0x3A, 0x61, 0xB8, 0xD0, 0xC2, 0, 0}},
      {"000000000000", true, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"FFFFFFFFFFFF", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      // Not 12 characters long: the key bytes are left as they were.
      {"", false, {C, C, C, C, C, C, C, C}},
      {"7E3A61B8D0C", false, {C, C, C, C, C, C, C, C}},
      {"7E3A61B8D0C2A", false, {C, C, C, C, C, C, C, C}},
      // A character that is no digit: the bytes stored before it stay.
      {"G00000000000", false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"7E3A61B8D0 2", false, {0x7E, 0x3A, 0x61, 0xB8, 0xD0, 0, 0, 0}},
      {"0x3A61B8D0C2", false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"-E3A61B8D0C2", false, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"7E3A61B8D0C\xC3", false, {0x7E, 0x3A, 0x61, 0xB8, 0xD0, 0, 0, 0}},
  };
  for (const StationKeyCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 8> key;
    key.fill(C);
    EXPECT_EQ(xrit::parseStationKey(c.text, key.data()), c.accepted);
    EXPECT_EQ(key, c.key);
  }
}

TEST(StationKeyValue, UsesTheFirstTwelveCharactersShiftedUpBySixteenBits) {
  // Twelve digits are 48 bits, and the shift leaves the low 16 bits zero, which matches the two
  // zero bytes parseStationKey() puts last. Unlike there, longer text is accepted, but a leading
  // blank or sign still fails.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"7E3A61B8D0C2", 0x7E3A61B8D0C20000ull},
      {"7e3a61b8d0c2", 0x7E3A61B8D0C20000ull},
      {"7E3A61B8D0C2 and anything", 0x7E3A61B8D0C20000ull},
      {"7E3A61B8D0C2zz", 0x7E3A61B8D0C20000ull},
      {"7E3A61B8D0C", std::nullopt},
      {"", std::nullopt},
      {" 7E3A61B8D0C2", std::nullopt},
      {"+7E3A61B8D0C2", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    std::optional<xrit::Secret<uint64_t>> key = xrit::stationKeyValue(text);
    // Stops on a mismatch, so that *value below is read only when it exists.
    ASSERT_EQ(key.has_value(), value.has_value()) << text;
    if (key) {
      EXPECT_EQ(**key, *value) << text;
    }
  }
}

class BuildKeyTable : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so records changed in one test do not
  // reach the next.
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(3);
};

TEST_F(BuildKeyTable, GivesTheClearKeysWithTheirIndexes) {
  records[4].keyIndex = 0xFFFF;
  records[5].keyIndex = 0x8001;
  records[6].keyIndex = records[7].keyIndex;  // repeated indexes pass unchanged
  Bytes message = xrit::fixtures::makeKeyMessage(station, records);
  // KeyMessage is given the fixed size whatever the vector holds, so a shorter message would be
  // read past its end.
  ASSERT_EQ(message.size(), xrit::kKeyMessageSize);
  xrit::KeyTableResult result =
      xrit::buildKeyTable(xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station);
  ASSERT_FALSE(result.badRecord);
  EXPECT_EQ(Bytes(result.table->begin(), result.table->end()),
            xrit::fixtures::makeKeyTable(records));
}

TEST_F(BuildKeyTable, ReportsTheFirstRecordWithBadFiller) {
  // Record 0 is included because its index must be told apart from no bad record.
  for (size_t bad : {size_t{0}, size_t{1}, size_t{17}, size_t{29}}) {
    SCOPED_TRACE(bad);
    Bytes message = xrit::fixtures::makeKeyMessage(station, records, bad);
    xrit::KeyTableResult result =
        xrit::buildKeyTable(xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station);
    EXPECT_EQ(result.badRecord, bad);
  }
}

TEST_F(BuildKeyTable, WrongStationKeyFailsAtTheFirstRecord) {
  Bytes message = xrit::fixtures::makeKeyMessage(station, records);
  // Flips bit 17. DES ignores the lowest bit of each key byte, so flipping bit 16 instead would
  // leave the same key in effect.
  xrit::KeyTableResult result = xrit::buildKeyTable(
      xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station ^ 0x0000000000020000ull);
  EXPECT_EQ(result.badRecord, 0u);
}

TEST_F(BuildKeyTable, LeadingAndTrailingBytesPlayNoPart) {
  Bytes message = xrit::fixtures::makeKeyMessage(station, records);
  xrit::KeyTableResult first =
      xrit::buildKeyTable(xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station);
  // XOR with 0xFF changes the byte whatever it held.
  for (size_t i : {0, 3, 7, 548, 549}) message[i] ^= 0xFF;
  xrit::KeyTableResult second =
      xrit::buildKeyTable(xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station);
  EXPECT_EQ(*first.table, *second.table);
}

TEST_F(BuildKeyTable, ACipherThatCannotBeSetUpIsNoWrongStationKey) {
  Bytes message = xrit::fixtures::makeKeyMessage(station, records);
  DES::failOpensForTesting(0, 1);
  xrit::KeyTableResult result =
      xrit::buildKeyTable(xrit::KeyMessage(message.data(), xrit::kKeyMessageSize), station);
  DES::failOpensForTesting(0, 0);
  // The failure has its own flag and leaves badRecord empty, so a caller does not blame the
  // station key. The table is still there, but all zero.
  EXPECT_TRUE(result.cipherFailed);
  EXPECT_FALSE(result.badRecord);
  EXPECT_STRNE(result.cipherError, "");
  EXPECT_EQ(Bytes(result.table->begin(), result.table->end()), Bytes(xrit::kKeyTableSize, 0));
}

}  // namespace
