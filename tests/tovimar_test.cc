/*
 * Checks the signature test, the key search, the decryption and the XRIT header reading behind the
 * decryption of a file. The key tests build a table from `KeyRecord` entries and a field encrypted
 * under `kRight`, then compare both the key found and the number of failed attempts, so that a
 * right key reached by a wrong path still fails. The XRIT tests take `parseXritFile`, which works
 * on a whole file in memory, as the reference, and `XritInput` must agree with it on a regular
 * file and, outside Windows, on a pipe.
 */
#include "utils/Tovimar/tovimar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cipher/des.h"
#ifndef _WIN32
#include <unistd.h>
#endif

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyRecord;

// DES ignores the lowest bit of each key byte, so two keys that differ there alone would decrypt
// alike. These two differ in other bits as well: the first bytes 0x01 and 0x13 differ in 0x12.
constexpr uint64_t kRight = 0x0123456789ABCDEFull;
constexpr uint64_t kWrong = 0x133457799BBCDFF1ull;

TEST(IsAcceptedDataField, KnowsEachKindByItsFirstBytes) {
  const Bytes jp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  const Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The three helpers take their bytes by value, so `jp2` and `png` stay whole for the rows that
  // follow.
  auto with = [](Bytes bytes, std::initializer_list<uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return bytes;
  };
  auto without = [](Bytes bytes) {
    bytes.pop_back();
    return bytes;
  };
  // One flipped bit is the smallest damage: `changed(jp2, 11)` turns the last 0x0A into 0x0B,
  // which a comparison stopping a byte early would miss.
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
  // Both entries carry the index searched for, the wrong key first, so each search has to reject
  // one candidate before it succeeds.
  KeyRecord entries[] = {{2, kWrong}, {2, kRight}};
  Bytes table = xrit::fixtures::makeKeyTable(entries);
  // Fields of 12 to 20 bytes: the signature spans the first whole block and
  // either a partial block left as it stands or a second whole block.
  for (size_t size : {12, 13, 15, 16, 17, 20}) {
    SCOPED_TRACE(size);
    Bytes clear = jp2;
    // Size 12 adds no padding and leaves 4 signature bytes in a partial block; size 16 puts them
    // in a second whole block with four 0x33 bytes.
    clear.resize(size, 0x33);
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(table, 2, xrit::fixtures::encrypt(clear, kRight));
    EXPECT_EQ(search.key, kRight);
    EXPECT_EQ(search.failedAttempts, 1);
  }
  // A field of 11 bytes cannot hold the signature.
  Bytes shortField(jp2.begin(), jp2.begin() + 11);
  // The right key is in the table, so the refusal comes from the missing twelfth byte and not from
  // the key.
  EXPECT_FALSE(xrit::findDecryptionKey(table, 2, xrit::fixtures::encrypt(shortField, kRight)).key);
}

// The 16-bit index of an entry is widened as a signed number before it is compared: 0x8001 becomes
// 0xFFFF8001 and so does not match 0x00008001. The file's index keeps its 32 bits: 0x00010001 is
// not cut down to 0x0001.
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
    KeyRecord entry{c.entryIndex, kRight};
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(xrit::fixtures::makeKeyTable({&entry, 1}), c.fileIndex, field);
    EXPECT_EQ(search.key.has_value(), c.match);
    // Zero holds for the rows without a match too: an entry with another index is passed over, not
    // counted as a failed attempt.
    EXPECT_EQ(search.failedAttempts, 0);
  }
}

TEST(FindDecryptionKey, TriesEveryMatchingEntryOnTheFieldAsReceived) {
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  // Searching for 5, the first and third entries fail, the second is skipped though its key would
  // fit, and the fourth succeeds: two failures. A trial that left its output in the field would
  // spoil the input of the next, and the fourth entry would fail as well.
  std::vector<KeyRecord> entries = {{5, kWrong}, {6, kRight}, {5, kWrong}, {5, kRight}, {5, 0}};
  xrit::KeySearchResult search = xrit::findDecryptionKey(xrit::fixtures::makeKeyTable(entries), 5, field);
  EXPECT_EQ(search.key, kRight);
  EXPECT_EQ(search.failedAttempts, 2);
}

TEST(FindDecryptionKey, EntryCountLimitsTheWalk) {
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), kRight);
  xrit::fixtures::KeyRecords records = xrit::fixtures::sampleRecords();
  // The wanted entry is the thirtieth, so a count of 30 just reaches it and 29 stops before it.
  // Counts of 0x8000 and 0xFFFF find nothing, as if read as the negative numbers -32768 and -1.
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
  std::vector<KeyRecord> entries = {{1, kWrong}, {2, kWrong}, {3, kRight}};
  // The table announces 30 entries but holds three, so its length has to end the walk.
  Bytes table = xrit::fixtures::makeKeyTable(entries, 30);
  for (size_t n = 0; n <= table.size(); ++n) {
    SCOPED_TRACE(n);
    xrit::KeySearchResult search = xrit::findDecryptionKey(std::span(table).first(n), 3, field);
    // The right key is in the last entry, so a table even one byte short must give no key, and an
    // incomplete entry must not be read past the end of the span.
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
  // With no whole block there is nothing to decrypt, so even the wrong key is accepted when the
  // bytes as they stand begin like a picture. A refusal still counts as one failed attempt.
  KeyRecord entry{1, kWrong};
  for (const auto& [field, accepted] : cases) {
    xrit::KeySearchResult search =
        xrit::findDecryptionKey(xrit::fixtures::makeKeyTable({&entry, 1}), 1, field);
    EXPECT_EQ(search.key.has_value(), accepted);
    EXPECT_EQ(search.failedAttempts, accepted ? 0 : 1);
  }
}

TEST(FindDecryptionKey, ACipherThatCannotBeSetUpIsNoMissingKey) {
  const uint64_t key = 0x0123456789ABCDEFull;
  Bytes table = xrit::fixtures::makeKeyTable(std::vector<xrit::fixtures::KeyRecord>{{5, key}});
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(64), key);
  // The table and the field are made before this call, and the setting is changed again right
  // after the search, so that the search alone runs under it.
  DES::failOpensForTesting(0, 1);
  xrit::KeySearchResult search = xrit::findDecryptionKey(table, 5, field);
  DES::failOpensForTesting(0, 0);
  EXPECT_TRUE(search.cipherFailed);
  EXPECT_FALSE(search.key);
  // The key was never tried on the field, so it must not count as a failed one; `cipherFailed`
  // tells this case from a table without the key.
  EXPECT_EQ(search.failedAttempts, 0);
  EXPECT_FALSE(search.cipherError.empty());
}

TEST(DecryptDataField, RestoresTheClearBytesWithThePartialBlockAsItIs) {
  // 805 bytes make 100 whole blocks and 5 bytes over.
  Bytes clear = xrit::fixtures::jpegLikeData(8 * 100 + 5);
  Bytes field = xrit::fixtures::encrypt(clear, kRight);
  // Without this check, an encryption and a decryption that both did nothing would pass.
  EXPECT_NE(field, clear);
  xrit::decryptDataField(field, kRight);
  EXPECT_EQ(field, clear);
}

// The XRIT files of the agreement test below: the standard layout and
// others, cut at every length, with odd record lengths, and with random
// bytes changed in their headers.
std::vector<Bytes> xritSamples() {
  using xrit::fixtures::makeXritFile;
  using xrit::fixtures::standardRecords;
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(300), kRight);
  std::vector<Bytes> samples;
  Bytes standard = makeXritFile({standardRecords(5), field, {}, {}});
  // Lengths go up by one as far as 200, then by 37 (237, 274 and so on), so the full length need
  // not be among them.
  for (size_t size = 0; size <= standard.size(); size += size < 200 ? 1 : 37) {
    samples.emplace_back(standard.begin(), standard.begin() + static_cast<long>(size));
  }
  // A primary header whose own record length is not 16: the next record
  // begins inside it, or past it.
  for (uint8_t length = 0; length <= 24; ++length) {
    Bytes file = standard;
    file[1] = 0;
    file[2] = length;
    samples.push_back(file);
  }
  // A key header that begins inside the primary header and ends past it:
  // the primary header says it is 14 bytes long, and its data field length
  // (1,792 bits) ends in the key header's type 7 and the high byte of its
  // length 7, whose low byte is byte 16.
  Bytes straddling = {0, 0, 14, 0, 0, 0,    0,    24,   0,    0, 0, 0,
                      0, 0, 7,  0, 7, 0x12, 0x34, 0x56, 0x78, 0, 0, 0};
  // The 224 bytes are tied to the header above: 0x0700 in its bytes 14 and 15 is 1,792 bits, or
  // 224 bytes. Another size could change byte 14, which must stay 7 to serve as the key header's
  // type.
  Bytes straddlingField = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(224), kRight);
  straddling.insert(straddling.end(), straddlingField.begin(), straddlingField.end());
  samples.push_back(straddling);
  samples.push_back(makeXritFile({{xrit::fixtures::keyHeader(9)}, field, {}, {}}));
  samples.push_back(makeXritFile({{xrit::fixtures::headerRecord(1, 6)}, field, {}, {}}));
  // Extreme values for the two arguments left empty elsewhere: the largest 32-bit number, then the
  // largest multiple of 8 in 64 bits. A sum with either can wrap round in its own width.
  samples.push_back(makeXritFile({standardRecords(5), field, 0xFFFFFFFF, {}}));
  samples.push_back(makeXritFile({standardRecords(5), field, {}, 0xFFFFFFFFFFFFFFF8ull}));
  // The fixed seed gives the same 400 files on each run; one more draw anywhere in the loop
  // changes the files after it.
  std::mt19937 random(12);
  for (int i = 0; i < 400; ++i) {
    Bytes file = standard;
    for (int changes = 1 + i % 3; changes > 0; --changes) {
      file[random() % 178] = static_cast<uint8_t>(random());
    }
    samples.push_back(file);
  }
  return samples;
}

struct ReadOutcome {
  xrit::XritInput::Outcome outcome;
  xrit::XritStatus status = xrit::XritStatus::ok;
  xrit::XritFields fields;
  Bytes start;  // the first chunk of the data field
};

// Takes over the handle and reads the headers, then at most `fieldLimit` bytes of the data field.
// `start` stays empty if the headers are refused or no chunk comes.
ReadOutcome readThrough(xrit::FileHandle file, size_t fieldLimit) {
  xrit::XritInput input(std::move(file));
  ReadOutcome result;
  result.outcome = input.readHeaders(result.fields, result.status);
  if (result.outcome == xrit::XritInput::Outcome::ok) {
    xrit::StreamOptions options;
    auto chunk = xrit::readFirstChunk(
        input, std::min(fieldLimit, static_cast<size_t>(result.fields.dataFieldBytes)), options);
    if (chunk) result.start.assign(chunk->span().begin(), chunk->span().end());
  }
  return result;
}

TEST(XritInput, ReadsWhatTheWholeFileInMemoryGives) {
  // The straddling sample is accepted in memory, with key index 0x12345678.
  size_t accepted = 0;
  xrit::testing::TempDir dir;
  const std::string path = dir.file("x.lrit");
  for (const Bytes& file : xritSamples()) {
    SCOPED_TRACE(testing::PrintToString(
        Bytes(file.begin(), file.begin() + std::min<long>(32, static_cast<long>(file.size())))));
    xrit::XritParse expected = xrit::parseXritFile(file);
    Bytes field;
    if (expected.status == xrit::XritStatus::ok) {
      accepted += expected.fields.keyIndex == 0x12345678u;
      auto begin = file.begin() + expected.fields.totalHeaderLength;
      field.assign(begin, begin + expected.fields.dataFieldBytes);
    }
    ASSERT_TRUE(xrit::fixtures::writeFile(path, file));
    // A regular file: the same outcome, message for message.
    ReadOutcome regular = readThrough(xrit::openForReading(path), SIZE_MAX);
    if (expected.status == xrit::XritStatus::ok) {
      ASSERT_EQ(regular.outcome, xrit::XritInput::Outcome::ok);
      EXPECT_EQ(regular.fields.totalHeaderLength, expected.fields.totalHeaderLength);
      EXPECT_EQ(regular.fields.keyIndex, expected.fields.keyIndex);
      EXPECT_EQ(regular.fields.dataFieldBytes, expected.fields.dataFieldBytes);
      EXPECT_EQ(regular.start, field);
    } else {
      ASSERT_EQ(regular.outcome, xrit::XritInput::Outcome::invalid);
      EXPECT_EQ(regular.status, expected.status);
    }
#ifndef _WIN32
    // A pipe holding the same bytes: refused or accepted alike, with the
    // same fields (the order of two faults may differ: see readHeaders).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads the pipe yet, so this write would block for good if a sample outgrew the
    // pipe's buffer; samples have to stay small.
    ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    // The reader sees the end of the data only once the write end is closed; otherwise a sample
    // cut short would leave it waiting.
    close(fds[1]);
    ReadOutcome streamed = readThrough(xrit::FileHandle(fds[0]), SIZE_MAX);
    // A pipe has no size to hold against the headers, so a field cut short shows only as fewer
    // bytes than announced. This `accepted` hides the outer counter within the loop body.
    bool accepted = streamed.outcome == xrit::XritInput::Outcome::ok &&
                    streamed.start.size() == static_cast<size_t>(streamed.fields.dataFieldBytes);
    ASSERT_EQ(accepted, expected.status == xrit::XritStatus::ok);
    if (accepted) {
      EXPECT_EQ(streamed.fields.keyIndex, expected.fields.keyIndex);
      EXPECT_EQ(streamed.start, field);
    }
#endif
  }
  EXPECT_EQ(accepted, 1u);
}

}  // namespace
