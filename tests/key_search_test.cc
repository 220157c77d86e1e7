/*
 * Tests the search that finds a file's key by trial: table entries with the file's key index are
 * tried in order until one decrypts the data field to a start that is accepted. The tests build
 * the table and the encrypted field themselves, so they know which entry has to win and how many
 * matching entries fail before it. Decrypting a whole field in place is checked at the end.
 */
#include "utils/Tovimar/key_search.h"

#include <gtest/gtest.h>

#include "cipher/des.h"
#include "fixtures.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;

constexpr uint64_t kRight = 0x0123456789ABCDEFull;
constexpr uint64_t kWrong = 0x133457799BBCDFF1ull;

TEST(IsAcceptedDataField, KnowsEachKindByItsFirstBytes) {
  const Bytes jp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  auto with = [](Bytes bytes, std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  auto without = [](Bytes bytes) {
    bytes.pop_back();
    return bytes;
  };
  // One flipped bit is enough to reject, at the first byte, the last byte or between, so the
  // comparison has to cover the whole signature.
  auto changed = [](Bytes bytes, size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  const std::pair<Bytes, bool> cases[] = {
      // JPEG: two bytes only.
      {{0xFF, 0xD8}, true},
      {{0xFF, 0xD9}, true},
      {{0xFF, 0xD8, 0, 0}, true},
      {{0xFF, 0xD7}, false},
      {{0xFF, 0xDA}, false},
      {{0xFE, 0xD8}, false},
      {{0xD8, 0xFF}, false},
      {{0, 0, 0xFF, 0xD9}, false},
      {{0xFF}, false},
      {{}, false},
      // A JPEG 2000 codestream: start of codestream, then the size marker.
      {{0xFF, 0x4F, 0xFF, 0x51}, true},
      {{0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F}, true},
      {{0xFF, 0x4F, 0xFF}, false},
      {{0xFF, 0x4F, 0xFF, 0x52}, false},
      {{0xFF, 0x4F, 0xFF, 0x90}, false},
      // JP2 and PNG: the whole signature, and not one byte less.
      {jp2, true},
      {with(jp2, {0, 0, 0, 0x14}), true},
      {without(jp2), false},
      {changed(jp2, 11), false},
      {changed(jp2, 3), false},
      {png, true},
      {with(png, {0, 0, 0, 0x0D}), true},
      {without(png), false},
      {changed(png, 7), false},
      {changed(png, 0), false},
  };
  for (const auto& [bytes, accepted] : cases) {
    EXPECT_EQ(xrit::isAcceptedDataField(bytes), accepted) << testing::PrintToString(bytes);
  }
}

TEST(FindDecryptionKey, SignaturesLongerThanABlockFollowTheWholeBlockRule) {
  const Bytes jp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  KeyTableEntry entries[] = {{2, kWrong}, {2, kRight}};
  Bytes table = xrit::fixtures::makeKeyTable(entries);
  // Fields of 12 to 20 bytes: the signature spans the first whole block and
  // either a partial block left as it stands or a second whole block.
  for (size_t size : {12, 13, 15, 16, 17, 20}) {
    SCOPED_TRACE(size);
    Bytes clear = jp2;
    // At 13 bytes, bytes 0 to 7 are encrypted and the other five stay clear; at 20 there are two
    // encrypted blocks and four clear bytes.
    clear.resize(size, 0x33);
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(table, 2, xrit::fixtures::encrypt(clear, kRight));
    EXPECT_EQ(search.key, kRight);
    EXPECT_EQ(search.failedAttempts, 1);
  }
  // A field of 11 bytes cannot hold the signature.
  Bytes shortField(jp2.begin(), jp2.begin() + 11);
  EXPECT_FALSE(xrit::findDecryptionKey(table, 2, xrit::fixtures::encrypt(shortField, kRight)).key);
}

// The 16-bit index of an entry is widened as a signed number and then compared in all 32 bits:
// 0x8001 becomes 0xFFFF8001, so it does not match 0x00008001, and 0x0001 does not match
// 0x00010001.
TEST(FindDecryptionKey, KeyIndexesMatchWithSignExtension) {
  struct Case {
    uint16_t entryIndex;
    uint32_t fileIndex;
    bool match;
  };
  const Case cases[] = {
      {0x0001, 0x00000001, true},  {0x7FFF, 0x00007FFF, true}, {0x8001, 0x00008001, false},
      {0x8001, 0xFFFF8001, true},  {0xFFFF, 0xFFFFFFFF, true}, {0xFFFF, 0x0000FFFF, false},
      {0x0001, 0x00010001, false}, {0x0000, 0x00000000, true},
  };
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryIndex);
    KeyTableEntry entry{c.entryIndex, kRight};
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(xrit::fixtures::makeKeyTable({&entry, 1}), c.fileIndex, field);
    EXPECT_EQ(search.key.has_value(), c.match);
    EXPECT_EQ(search.failedAttempts, 0);
  }
}

TEST(FindDecryptionKey, TriesEveryMatchingEntryOnTheFieldAsReceived) {
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  // Entries 0 and 2 fail and entry 3 succeeds; entry 1 has the right key under another index and
  // does not count. If a failed trial left its output in the buffer, the right key would then work
  // on altered bytes and be missed.
  std::vector<KeyTableEntry> entries = {{5, kWrong}, {6, kRight}, {5, kWrong}, {5, kRight}, {5, 0}};
  xrit::KeySearchResult search =
      xrit::findDecryptionKey(xrit::fixtures::makeKeyTable(entries), 5, field);
  EXPECT_EQ(search.key, kRight);
  EXPECT_EQ(search.failedAttempts, 2);
}

TEST(FindDecryptionKey, EntryCountLimitsTheWalk) {
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries();
  // The right key sits in the last of 30 records, so a count of 29 stops just short of it. Counts
  // above 30 end with the table, while 0x8000 and 0xFFFF, negative as signed 16-bit numbers, give
  // no entries.
  records[29] = {77, kRight};
  const std::pair<uint16_t, bool> cases[] = {
      {30, true}, {29, false},     {31, true},      {0x7FFF, true},
      {0, false}, {0x8000, false}, {0xFFFF, false},
  };
  for (const auto& [count, found] : cases) {
    SCOPED_TRACE(count);
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(xrit::fixtures::makeKeyTable(records, count), 77, field);
    EXPECT_EQ(search.key.has_value(), found);
  }
}

TEST(FindDecryptionKey, ShortTableUsesOnlyCompleteEntries) {
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  std::vector<KeyTableEntry> entries = {{1, kWrong}, {2, kWrong}, {3, kRight}};
  // The count claims 30 entries where three are present, so the length has to stop the walk. The
  // third entry ends with the table, and one byte less loses it.
  Bytes table = xrit::fixtures::makeKeyTable(entries, 30);
  for (size_t n = 0; n <= table.size(); ++n) {
    SCOPED_TRACE(n);
    xrit::KeySearchResult search = xrit::findDecryptionKey(std::span(table).first(n), 3, field);
    EXPECT_EQ(search.key.has_value(), n == table.size());
  }
}

TEST(FindDecryptionKey, FieldShorterThanABlockIsTestedAsItStands) {
  const std::pair<Bytes, bool> cases[] = {
      {{0xFF, 0xD8, 1, 2, 3, 4, 5}, true},
      {{0xFF, 0xD9}, true},
      {{0xFF}, false},
      {{}, false},
      {{0x00, 0xD8, 1}, false},
  };
  // With less than one block nothing is decrypted, so even the wrong key is returned when the
  // bytes already begin as accepted data.
  KeyTableEntry entry{1, kWrong};
  for (const auto& [field, accepted] : cases) {
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(xrit::fixtures::makeKeyTable({&entry, 1}), 1, field);
    EXPECT_EQ(search.key.has_value(), accepted);
    EXPECT_EQ(search.failedAttempts, accepted ? 0 : 1);
  }
}

TEST(FindDecryptionKey, ACipherThatCannotBeSetUpIsNoMissingKey) {
  const uint64_t key = 0x0123456789ABCDEFull;
  Bytes table = xrit::fixtures::makeKeyTable(std::vector<xrit::fixtures::KeyTableEntry>{{5, key}});
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), key);
  DES::failOpensForTesting(0, 1);
  xrit::KeySearchResult search = xrit::findDecryptionKey(table, 5, field);
  // The setting belongs to the class and outlasts the call, so it is cleared before the checks and
  // before other tests use the cipher.
  DES::failOpensForTesting(0, 0);
  EXPECT_TRUE(search.cipherFailed);
  EXPECT_FALSE(search.key);
  EXPECT_EQ(search.failedAttempts, 0);
  EXPECT_FALSE(search.cipherError.empty());
}

TEST(DecryptDataField, RestoresTheClearBytesWithThePartialBlockAsItIs) {
  // 805 bytes make 100 whole blocks and 5 bytes over, which both directions leave alone.
  Bytes clear = xrit::fixtures::jpegLikeData(8 * 100 + 5);
  Bytes field = xrit::fixtures::encrypt(clear, kRight);
  EXPECT_NE(field, clear);
  xrit::decryptDataField(field, kRight);
  EXPECT_EQ(field, clear);
}

}  // namespace
