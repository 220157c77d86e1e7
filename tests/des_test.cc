#include "cipher/des.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using Block = std::array<unsigned char, 8>;

Block blockOf(uint64_t value) {
  Block b;
  // Byte 0 takes the top eight bits whatever the host's byte order: 0x0123456789ABCDEF gives b[0]
  // = 0x01 (shift 56) and b[7] = 0xEF (shift 0).
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  return b;
}

struct KnownAnswer {
  uint64_t key;
  uint64_t plain;
  uint64_t cipher;
};

// Published DES answers. The key is given to setKey as one number, most
// significant byte first; 0x0000000000000000 differs from the weak key
// 0x0101010101010101 only in its parity bits and so gives the same answer.
const KnownAnswer kKnownAnswers[] = {
    {0x0123456789ABCDEFull, 0x4E6F772069732074ull, 0x3FA40E8A984D4815ull},  // "Now is t"
    {0x0101010101010101ull, 0x0000000000000000ull, 0x8CA64DE9C1B123A7ull},  // weak key
    {0x0000000000000000ull, 0x0000000000000000ull, 0x8CA64DE9C1B123A7ull},  // parity ignored
    {0xFEFEFEFEFEFEFEFEull, 0xFFFFFFFFFFFFFFFFull, 0x7359B2163E4EDC58ull},  // weak key
    {0x133457799BBCDFF1ull, 0x0123456789ABCDEFull, 0x85E813540F0AB405ull},
};

TEST(DES, KnownAnswersBothWays) {
  for (const KnownAnswer& answer : kKnownAnswers) {
    SCOPED_TRACE(answer.key);
    DES des;
    des.setKey(answer.key);
    Block b = blockOf(answer.plain);
    des.encrypt(b.data(), 8);
    EXPECT_EQ(b, blockOf(answer.cipher));
    des.decrypt(b.data(), 8);
    EXPECT_EQ(b, blockOf(answer.plain));
  }
}

TEST(DES, WeakKeyEncryptionIsItsOwnInverse) {
  DES des;
  // With a weak key all sixteen round keys are equal, so running them in reverse order, as
  // decryption does, changes nothing.
  des.setKey(0x1F1F1F1F0E0E0E0Eull);
  Block b = blockOf(0x0011223344556677ull);
  des.encrypt(b.data(), 8);
  // Without this check an encrypt that did nothing would pass the test.
  EXPECT_NE(b, blockOf(0x0011223344556677ull));
  des.encrypt(b.data(), 8);
  EXPECT_EQ(b, blockOf(0x0011223344556677ull));
}

TEST(DES, EcbOverWholeBlocksLeavesThePartialBlock) {
  DES des;
  des.setKey(0x0123456789ABCDEFull);
  // Two equal cipher blocks and a 7-byte tail.
  std::array<unsigned char, 23> data = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15,
                                        0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15,
                                        1,    2,    3,    4,    5,    6,    7};
  // 23 bytes hold two whole blocks (16 bytes), so bytes 16 to 22 must come back as they were.
  des.decrypt(data.data(), static_cast<int>(data.size()));
  const std::array<unsigned char, 23> expected = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't',
                                                  'N', 'o', 'w', ' ', 'i', 's', ' ', 't',
                                                  1,   2,   3,   4,   5,   6,   7};
  EXPECT_EQ(data, expected);
}

TEST(DES, ShortZeroAndNegativeLengthsChangeNothing) {
  DES des;
  des.setKey(0x0123456789ABCDEFull);
  for (int length : {-8, -1, 0, 1, 7}) {
    SCOPED_TRACE(length);
    Block b = blockOf(0x4E6F772069732074ull);
    des.decrypt(b.data(), length);
    EXPECT_EQ(b, blockOf(0x4E6F772069732074ull));
    des.encrypt(b.data(), length);
    EXPECT_EQ(b, blockOf(0x4E6F772069732074ull));
  }
}

TEST(DES, NewKeyReplacesTheOld) {
  DES des;
  des.setKey(0x0101010101010101ull);
  des.setKey(0x0123456789ABCDEFull);
  Block b = blockOf(0x4E6F772069732074ull);
  des.encrypt(b.data(), 8);
  EXPECT_EQ(b, blockOf(0x3FA40E8A984D4815ull));
}

// The library tests its DES itself, once, on the first key set; a test that
// got no memory leaves it ignoring every key while it reports success. Once
// the check of this layer has found the library giving a wrong answer, no
// object is ok() and none changes a byte, whatever key it is given; the
// next check that passes makes objects work again.
TEST(DES, ALibraryThatFailsTheCheckFailsEveryObject) {
  DES::checkLibraryAgainForTesting(true);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    DES des;
    EXPECT_FALSE(des.ok());
    EXPECT_FALSE(des.outOfMemory());
    EXPECT_STRNE(des.errorText(), "");
    des.setKey(0x0123456789ABCDEFull);
    EXPECT_FALSE(des.ok());
    Block b = blockOf(0x3FA40E8A984D4815ull);
    des.decrypt(b.data(), 8);
    EXPECT_EQ(b, blockOf(0x3FA40E8A984D4815ull));
    des.encrypt(b.data(), 8);
    EXPECT_EQ(b, blockOf(0x3FA40E8A984D4815ull));
  }
  DES::checkLibraryAgainForTesting(false);
  DES des;
  des.setKey(0x0123456789ABCDEFull);
  Block b = blockOf(0x3FA40E8A984D4815ull);
  des.decrypt(b.data(), 8);
  EXPECT_TRUE(des.ok());
  EXPECT_EQ(b, blockOf(0x4E6F772069732074ull));
}

// An object whose handle could not be had takes no part in the check: it
// fails alone, for want of memory, and the next one is checked and works.
TEST(DES, ACheckThatCannotBeMadeIsMadeByTheNextObject) {
  DES::checkLibraryAgainForTesting(false);
  DES::failOpensForTesting(0, 1, true);
  DES refused;
  DES::failOpensForTesting(0, 0);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.outOfMemory());
  DES des;
  des.setKey(0x133457799BBCDFF1ull);
  Block b = blockOf(0x0123456789ABCDEFull);
  des.encrypt(b.data(), 8);
  EXPECT_TRUE(des.ok());
  EXPECT_EQ(b, blockOf(0x85E813540F0AB405ull));
}

}  // namespace
