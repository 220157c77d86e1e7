/*
 * Checks the picture fixtures themselves: each kind must be recognised, encode to the same bytes
 * twice and decode to the drawing's size. Broken input must give no image, since otherwise a
 * successful decode in another test would prove nothing.
 */
#include "picture.h"

#include <gtest/gtest.h>

namespace {

using xrit::fixtures::PictureKind;

TEST(SamplePicture, EveryKindDecodesToTheDrawing) {
  const xrit::fixtures::Image drawing = xrit::fixtures::drawSamplePicture(100, 60);
  for (PictureKind kind :
       {PictureKind::jpeg, PictureKind::jpeg2000Codestream, PictureKind::jp2, PictureKind::png}) {
    SCOPED_TRACE(xrit::fixtures::pictureKindName(kind));
    std::vector<uint8_t> bytes = xrit::fixtures::encodePicture(drawing, kind);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(xrit::fixtures::pictureKind(bytes), kind);
    EXPECT_EQ(xrit::fixtures::encodePicture(drawing, kind), bytes);  // the same bytes every time
    std::optional<xrit::fixtures::Image> decoded = xrit::fixtures::decodePicture(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 100);
    EXPECT_EQ(decoded->height, 60);
    // The lossless kinds give the pixels back exactly.
    if (kind != PictureKind::jpeg) {
      EXPECT_EQ(decoded->rgb, drawing.rgb);
    }
  }
}

TEST(SamplePicture, ABrokenPictureDoesNotDecode) {
  std::vector<uint8_t> jpeg = xrit::fixtures::makeSamplePicture(64, 64);
  // Keeps the first half, so the picture still begins properly and the decoder has to notice that
  // the rest is missing.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  EXPECT_FALSE(xrit::fixtures::decodePicture(cut));
  EXPECT_FALSE(xrit::fixtures::decodePicture(std::vector<uint8_t>{0xFF, 0xD8, 0, 0}));
  EXPECT_FALSE(xrit::fixtures::decodePicture(std::vector<uint8_t>(100, 0x11)));
}

}  // namespace
