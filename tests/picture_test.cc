#include "picture.h"

#include <gtest/gtest.h>

namespace {

// Walks the marker segments of a baseline JPEG up to its scan and returns
// the frame's width and height; {0, 0} when the structure is broken.
std::pair<int, int> frameSize(const std::vector<uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {0, 0};
  size_t at = 2;
  std::pair<int, int> size{0, 0};
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    uint8_t marker = jpeg[at + 1];
    size_t length = size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (marker == 0xC0 && at + 9 <= jpeg.size()) {
      size = {jpeg[at + 7] << 8 | jpeg[at + 8], jpeg[at + 5] << 8 | jpeg[at + 6]};
    }
    if (marker == 0xDA) return size;
    at += 2 + length;
  }
  return {0, 0};
}

TEST(SamplePicture, IsABaselineJpegWithBothMarkers) {
  std::vector<uint8_t> jpeg = xrit::fixtures::makeSamplePicture(100, 60);
  EXPECT_EQ(frameSize(jpeg), (std::pair<int, int>{104, 64}));
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  EXPECT_EQ(xrit::fixtures::makeSamplePicture(100, 60), jpeg);  // the same bytes every time
}

}  // namespace
