/*
 * Checks that 16-, 32- and 64-bit big-endian reads give the right value at any offset, and give no
 * value at all when a read would pass the end of the buffer.
 */
#include "utils/common/format/byte_order.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReadBigEndian, FirstByteIsMostSignificant) {
  EXPECT_EQ(xrit::readBigEndian16(Bytes{0x01, 0x02}, 0), 258);
  EXPECT_EQ(xrit::readBigEndian16(Bytes{0x80, 0x01}, 0), 0x8001);
  EXPECT_EQ(xrit::readBigEndian16(Bytes{0xFF, 0xFF}, 0), 0xFFFF);
  EXPECT_EQ(xrit::readBigEndian16(Bytes{0x7F, 0xFF}, 0), 0x7FFF);
  EXPECT_EQ(xrit::readBigEndian32(Bytes{0x00, 0x00, 0x80, 0x01}, 0), 32769u);
  EXPECT_EQ(xrit::readBigEndian32(Bytes{0xFF, 0xFF, 0x80, 0x01}, 0), 0xFFFF8001u);
  EXPECT_EQ(xrit::readBigEndian64(Bytes{0, 0, 0, 0, 0, 1, 0, 0}, 0), 65536u);
  EXPECT_EQ(xrit::readBigEndian64(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 0),
            0x0123456789ABCDEFull);
}

TEST(ReadBigEndian, ReadsAtAnyOffsetWithoutAlignment) {
  Bytes bytes{0xAA, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  EXPECT_EQ(xrit::readBigEndian16(bytes, 1), 0x1234);
  EXPECT_EQ(xrit::readBigEndian32(bytes, 3), 0x56789ABCu);
  EXPECT_EQ(xrit::readBigEndian64(bytes, 2), 0x3456789ABCDEF011ull);
}

TEST(ReadBigEndian, RefusesEveryReadThatLeavesTheBuffer) {
  Bytes bytes(10, 0x42);
  const size_t huge = std::numeric_limits<size_t>::max();
  // Offset 9 leaves one byte of the ten. At the top of the range the sum wraps: huge + 2 is 1, so
  // a bounds check that adds offset and width would let the read through.
  for (size_t offset : {size_t{9}, size_t{10}, size_t{11}, huge - 1, huge}) {
    EXPECT_FALSE(xrit::readBigEndian16(bytes, offset)) << offset;
  }
  for (size_t offset : {size_t{7}, size_t{10}, huge - 2}) {
    EXPECT_FALSE(xrit::readBigEndian32(bytes, offset)) << offset;
  }
  for (size_t offset : {size_t{3}, size_t{10}, huge - 6}) {
    EXPECT_FALSE(xrit::readBigEndian64(bytes, offset)) << offset;
  }
  // The last offsets that fit: 8 + 2, 6 + 4 and 2 + 8 each end exactly at 10.
  EXPECT_TRUE(xrit::readBigEndian16(bytes, 8));
  EXPECT_TRUE(xrit::readBigEndian32(bytes, 6));
  EXPECT_TRUE(xrit::readBigEndian64(bytes, 2));
  EXPECT_FALSE(xrit::readBigEndian16(Bytes{}, 0));
}

}  // namespace
