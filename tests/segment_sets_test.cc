// The segment sets the tests of whole pictures are made of: every line of
// the drawn image differs from every other, so that a line out of place
// shows; each segment's file holds the records a received segment holds,
// in its order, and a field that decrypts and decodes to its strip.
#include "segment_sets.h"

#include <gtest/gtest.h>

#include <set>

#include "fixtures.h"
#include "picture.h"
#include "utils/common/format/xrit_records.h"

namespace {

namespace f = xrit::fixtures;
using f::Bytes;
using f::GreyImage;
using f::SegmentCoding;

TEST(SegmentSets, NoTwoLinesOfTheDrawnImageAreAlike) {
  for (int bits : {8, 10, 16}) {
    SCOPED_TRACE(bits);
    GreyImage image = f::drawSegmentedImage(300, 1100, bits);
    std::set<std::vector<uint16_t>> lines;
    for (int y = 0; y < image.height; ++y) {
      auto begin = image.samples.begin() + ptrdiff_t(y) * image.width;
      lines.emplace(begin, begin + image.width);
    }
    EXPECT_EQ(lines.size(), size_t(image.height));
    EXPECT_LT(*std::max_element(image.samples.begin(), image.samples.end()), 1u << bits);
  }
}

// The record types of each file in order, its segment record, and its
// field: decrypted under the set's key, decoded, the segment's lines.
TEST(SegmentSets, EachFileHoldsItsRecordsAndAFieldOfItsLines) {
  struct Case {
    SegmentCoding coding;
    int bits;
    bool encrypted;
  };
  const Case cases[] = {{SegmentCoding::raw, 8, true},  {SegmentCoding::raw, 10, false},
                        {SegmentCoding::png, 16, true}, {SegmentCoding::j2k, 12, false},
                        {SegmentCoding::jp2, 8, true},  {SegmentCoding::jpeg, 8, true}};
  const f::KeyTableEntry key = f::gk2aSampleKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(f::segmentCodingName(c.coding));
    f::SegmentSetRecipe recipe = f::gk2aLike(key, 136, 8, 3);
    recipe.coding = c.coding;
    recipe.image = f::drawSegmentedImage(136, 24, c.bits);
    if (!c.encrypted) recipe.key.reset();
    std::vector<f::SegmentFile> set = f::makeSegmentSet(recipe);
    ASSERT_EQ(set.size(), 3u);
    for (const f::SegmentFile& segment : set) {
      SCOPED_TRACE(segment.name);
      std::vector<int> types;
      uint32_t headerLength = 0;
      for (size_t at = 0; at < segment.bytes.size() && (types.empty() || at < headerLength);) {
        xrit::ByteCursor record(std::span(segment.bytes).subspan(at));
        uint8_t type = record.u8();
        uint16_t length = record.u16();
        if (type == 0) {
          record.u8();
          headerLength = record.u32();
        }
        if (type == 128) {
          EXPECT_EQ(record.u8(), segment.number);
          EXPECT_EQ(record.u8(), 3);
          EXPECT_EQ(record.u16(), 1 + 8 * (segment.number - 1));
        }
        types.push_back(type);
        ASSERT_GT(length, 0);
        at += length;
      }
      EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 128}));
      Bytes field(segment.bytes.begin() + headerLength, segment.bytes.end());
      if (c.encrypted) {
        EXPECT_NE(field, segment.field);
        EXPECT_EQ(f::encrypt(segment.field, key.key), field);
      } else {
        EXPECT_EQ(field, segment.field);
      }
      GreyImage strip = f::linesOf(recipe.image, segment.firstLine - 1, 8);
      if (c.coding == SegmentCoding::raw) {
        EXPECT_EQ(field.size(), strip.samples.size() * (c.bits > 8 ? 2 : 1));
        // Big-endian two bytes a pixel above 8 bits, one byte else.
        size_t last = strip.samples.size() - 1;
        uint16_t value = c.bits > 8
                             ? uint16_t(segment.field[2 * last] << 8 | segment.field[2 * last + 1])
                             : segment.field[last];
        EXPECT_EQ(value, strip.samples[last]);
        continue;
      }
      std::optional<GreyImage> decoded = f::decodeGrey(segment.field);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->width, 136);
      EXPECT_EQ(decoded->height, 8);
      if (c.coding != SegmentCoding::jpeg) {
        EXPECT_EQ(decoded->samples, strip.samples);
      }
    }
  }
}

}  // namespace
