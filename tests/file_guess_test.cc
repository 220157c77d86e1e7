/*
 * Checks how a file's kind is told from its size and first bytes, and which advice follows when a
 * file was given in the wrong role. The helpers build a key message, a key table and XRIT files in
 * memory, and the tests bend single header bytes to reach the borders between the kinds. The guess
 * is tried first on bytes with a separately stated size, then on real files in a temporary folder.
 * The hint tests start from guesses written by hand, so they do not depend on the guessing.
 */
#include "utils/common/format/file_guess.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fixtures.h"
#include "run_program.h"
#include "utils/common/format/key_message_decryption.h"
#include "utils/common/format/key_table.h"

namespace {

using xrit::FileLooks;
using xrit::GivenAs;
using xrit::Guess;
using xrit::fixtures::Bytes;

// `count` goes into the entry count field whatever entries are stored, so a table can claim 29 or
// 0x1234 and keep its size.
Bytes sampleTable(uint16_t count) {
  return xrit::fixtures::makeKeyTable(xrit::fixtures::sampleEntries(3), count);
}
Bytes sampleMessage() {
  return xrit::fixtures::makeKeyMessage(
      xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey),
      xrit::fixtures::sampleEntries(3));
}
// The headers take 178 bytes, so 100 field bytes make a file of 278.
Bytes sampleXrit(size_t fieldBytes) {
  return xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(4), Bytes(fieldBytes, 0x5A), {}, {}});
}

// Works on its own copy, so the caller's bytes stay whole. A `size` above the present one would
// pad with zeros instead of cutting.
Bytes cut(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// A key table of entry count 0 whose first key index, 0x10A5, makes its
// first bytes a primary header: its first key lies where the lengths are.
Bytes tableLikeAPrimaryHeader() {
  // With the count 0 the table starts 00 00 10 A5, which also reads as record type 0 with a record
  // length of 0x0010, or 16.
  std::vector<xrit::fixtures::KeyTableEntry> entries = {{0x10A5, 0x8899AABBCCDDEEFFull},
                                                        {0x10A6, 0x0123456789ABCDEFull}};
  return xrit::fixtures::makeKeyTable(entries, 0);
}

// An XRIT file of `size` bytes whose data field length says `bits`.
Bytes xritOfSize(size_t size, uint64_t bits) {
  // `size` must be at least 178: the subtraction is unsigned and would wrap below that. `bits` is
  // written as given, so it can disagree with the bytes that follow.
  xrit::fixtures::XritLayout layout{
      xrit::fixtures::standardRecords(4), Bytes(size - 178, 0x5A), {}, bits};
  return xrit::fixtures::makeXritFile(layout);
}

TEST(GuessFile, FromSizeAndFirstBytes) {
  // The cases below spell these sizes as plain numbers; a changed constant stops the build here.
  static_assert(xrit::kKeyMessageSize == 550 && xrit::kKeyTableSize == 302);
  Bytes xrit302 = sampleXrit(302 - 178);
  Bytes xrit550 = sampleXrit(550 - 178);
  Bytes messageLikeAPrimaryHeader = sampleMessage();
  // Only the 16 bytes of the primary header are copied; the rest stays a key message.
  std::copy_n(xrit550.begin(), 16, messageLikeAPrimaryHeader.begin());
  // The field is 372 bytes or 2976 bits, 0xBA0, so flipping this bit of the lowest byte gives 2984
  // bits, or 373 bytes: 178 + 373 is 551, not 550.
  messageLikeAPrimaryHeader[15] ^= 8;  // a data field one byte longer than the file
  Bytes badLength = sampleXrit(10);
  // The low byte of the total header length, which was 178; 15 is less than the primary header
  // alone takes.
  badLength[7] = 15;  // total header length 15
  Bytes notPrimary = sampleXrit(10);
  notPrimary[2] = 17;  // a first record of 17 bytes
  const struct {
    const char* name;
    Bytes bytes;
    // Empty stands for a pipe, whose size is unknown: then neither the key file sizes nor the fit
    // of the lengths can be checked, and only the first bytes decide.
    std::optional<uint64_t> size;
    FileLooks looks;
    // Stays 0 unless the guess is a key table. The two 302-byte XRIT variants taken for tables
    // also give 0, as their first two bytes are the record type 0 and the high byte of the length
    // 16.
    uint16_t entryCount;
  } cases[] = {
      {"key message", sampleMessage(), 550, FileLooks::keyMessage, 0},
      {"key table", sampleTable(30), 302, FileLooks::keyTable, 30},
      {"key table with 29 entries counted", sampleTable(29), 302, FileLooks::keyTable, 29},
      {"key table counting 0x1234", sampleTable(0x1234), 302, FileLooks::keyTable, 0x1234},
      {"XRIT file", sampleXrit(100), 278, FileLooks::xritFile, 0},
      {"XRIT file from a pipe", sampleXrit(100), std::nullopt, FileLooks::xritFile, 0},
      {"XRIT file of 302 bytes", xrit302, 302, FileLooks::xritFile, 0},
      {"XRIT file of 550 bytes", xrit550, 550, FileLooks::xritFile, 0},
      {"XRIT file of 302 bytes, its last byte partial", xritOfSize(302, 8 * 124 - 3), 302,
       FileLooks::xritFile, 0},
      // Of the size of a key file, and its lengths do not fill it: a key file.
      {"key table that starts like a primary header", tableLikeAPrimaryHeader(), 302,
       FileLooks::keyTable, 0},
      {"302 bytes, the data field a byte short", xritOfSize(302, 8 * 123), 302, FileLooks::keyTable,
       0},
      {"302 bytes, the data field a byte past the end", xritOfSize(302, 8 * 125), 302,
       FileLooks::keyTable, 0},
      {"key message that starts like a primary header", messageLikeAPrimaryHeader, 550,
       FileLooks::keyMessage, 0},
      {"the same key table from a pipe", tableLikeAPrimaryHeader(), std::nullopt,
       FileLooks::xritFile, 0},
      {"total header length below 16", badLength, badLength.size(), FileLooks::other, 0},
      {"first record not 16 bytes", notPrimary, notPrimary.size(), FileLooks::other, 0},
      {"primary header cut short", cut(sampleXrit(0), 15), 15, FileLooks::other, 0},
      {"key message from a pipe", sampleMessage(), std::nullopt, FileLooks::other, 0},
      {"key table of 301 bytes", cut(sampleTable(30), 301), 301, FileLooks::other, 0},
      {"empty", {}, 0, FileLooks::other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At most `kGuessBytes` are handed over, so the guess has to work from the start of the file
    // and the stated size.
    std::span<const uint8_t> first(c.bytes.data(), std::min(c.bytes.size(), xrit::kGuessBytes));
    Guess guess = xrit::guessFile(first, c.size);
    EXPECT_EQ(guess.looks, c.looks);
    EXPECT_EQ(guess.entryCount, c.entryCount);
  }
}

TEST(MixUpHint, NamesTheFileAndWhatToDo) {
  // `oddTable` differs from `table` only in its count, 7 instead of 30. That alone earns a hint
  // even where a key table was expected, and replaces the usual advice where a key message was.
  const Guess message{FileLooks::keyMessage, 0}, table{FileLooks::keyTable, 30},
      oddTable{FileLooks::keyTable, 7}, xritFile{FileLooks::xritFile, 0},
      other{FileLooks::other, 0};
  const struct {
    Guess guess;
    GivenAs givenAs;
    std::optional<std::string> hint;
  } cases[] = {
      {message, GivenAs::keyTable,
       "in/k.bin looks like a key message, not a key table: run Ledrane on it with the station "
       "key first"},
      {table, GivenAs::keyMessage,
       "in/k.bin looks like a key table already: pass it to Tovimar as the key table"},
      {xritFile, GivenAs::keyMessage, "in/k.bin looks like an XRIT file, not a key message"},
      {xritFile, GivenAs::keyTable, "in/k.bin looks like an XRIT file, not a key table"},
      {message, GivenAs::xritFile,
       "in/k.bin looks like a key message, not an XRIT file: run Ledrane on it with the station "
       "key"},
      {table, GivenAs::xritFile,
       "in/k.bin looks like a key table, not an XRIT file: pass it to Tovimar as the key table"},
      {oddTable, GivenAs::keyTable,
       "in/k.bin has the size of a key table but an entry count of 7, not 30: it may be damaged"},
      {oddTable, GivenAs::keyMessage,
       "in/k.bin has the size of a key table but an entry count of 7, not 30: it may be damaged"},
      // What the file was given as, or nothing known: no hint.
      {message, GivenAs::keyMessage, std::nullopt},
      {table, GivenAs::keyTable, std::nullopt},
      {xritFile, GivenAs::xritFile, std::nullopt},
      {other, GivenAs::keyTable, std::nullopt},
      {other, GivenAs::keyMessage, std::nullopt},
  };
  for (const auto& c : cases) {
    // The path is only text for the message; no such file is created. Comparing the whole optional
    // also checks that no hint is given where none is due.
    EXPECT_EQ(xrit::mixUpHint("in/k.bin", c.guess, c.givenAs), c.hint);
  }
}

TEST(NotEncryptedHint, OnlyForKeyIndexZero) {
  EXPECT_EQ(xrit::notEncryptedHint("a.lrit", 0),
            "a.lrit: key index 0 marks a data field that is not encrypted: there is nothing to "
            "decrypt");
  EXPECT_EQ(xrit::notEncryptedHint("a.lrit", 1), std::nullopt);
  // Only the top bit is set, so a test of just the low 16 bits would mistake this index for 0.
  EXPECT_EQ(xrit::notEncryptedHint("a.lrit", 0x80000000u), std::nullopt);
}

TEST(GuessFileAt, ReadsRegularFilesOnly) {
  xrit::testing::TempDir dir;
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("m.bin"), sampleMessage()));
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("m.bin.dec"), sampleTable(30)));
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("i.lrit"), sampleXrit(40)));
  // A key message is recognised only with its size known, so this also shows that the size is
  // taken from the file on disk.
  EXPECT_EQ(xrit::guessFileAt(dir.file("m.bin"))->looks, FileLooks::keyMessage);
  EXPECT_EQ(xrit::guessFileAt(dir.file("m.bin.dec"))->looks, FileLooks::keyTable);
  EXPECT_EQ(xrit::guessFileAt(dir.file("i.lrit"))->looks, FileLooks::xritFile);
  EXPECT_EQ(xrit::guessFileAt(dir.file("missing")), std::nullopt);
  // A folder gives no guess at all, just like a missing path, rather than `FileLooks::other`.
  EXPECT_EQ(xrit::guessFileAt(dir.path()), std::nullopt);
}

}  // namespace
