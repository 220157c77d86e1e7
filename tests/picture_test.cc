/*
 * Checks the picture fixtures by round trips: a drawing is encoded, its kind recognised from the
 * bytes, and the bytes decoded again. Colour pictures and grey ones have separate encoders and
 * decoders, and the grey tests draw on greyCard for samples of a chosen depth. Lossless kinds must
 * return exact values, while JPEG is held to its size or a small tolerance. Failure shows as an
 * empty result, not as an exception.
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
  // The first half keeps the JPEG's opening bytes, so a decoder that looks only at the signature
  // would wrongly accept it.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  EXPECT_FALSE(xrit::fixtures::decodePicture(cut));
  EXPECT_FALSE(xrit::fixtures::decodePicture(std::vector<uint8_t>{0xFF, 0xD8, 0, 0}));
  EXPECT_FALSE(xrit::fixtures::decodePicture(std::vector<uint8_t>(100, 0x11)));
}

// A grey test card: a ramp over the whole range of `bits`, with a few
// values at both ends.
xrit::fixtures::GreyImage greyCard(int width, int height, int bits) {
  xrit::fixtures::GreyImage image{width, height, bits, {}};
  // The largest sample: 1023 for 10 bits, 65535 for 16. Samples are stored in 16 bits, so `bits`
  // must not exceed 16.
  const uint32_t top = (1u << bits) - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Two large multipliers scatter neighbouring values over the range: at 10 bits, x = 2 and y
      // = 1 give 120567 % 1024 = 759.
      uint32_t value = (uint32_t(x) * 7919u + uint32_t(y) * 104729u) % (top + 1);
      // The first two columns hold the extremes in every row, so clipping or rescaling at either
      // end shows up.
      if (x == 0) value = top;
      if (x == 1) value = 0;
      image.samples.push_back(static_cast<uint16_t>(value));
    }
  }
  return image;
}

TEST(GreyPicture, TheLosslessKindsGiveEverySampleBack) {
  struct Case {
    PictureKind kind;
    int bits;
    int expectedBits;  // as the decoder tells it
  };
  // PNG has no 10-bit grey depth, so that card comes back as 16 bits, yet with its values
  // unscaled: 1023 stays 1023. JPEG 2000 keeps the 10 bits.
  for (Case c : {Case{PictureKind::png, 8, 8}, Case{PictureKind::png, 16, 16},
                 Case{PictureKind::png, 10, 16}, Case{PictureKind::jpeg2000Codestream, 8, 8},
                 Case{PictureKind::jpeg2000Codestream, 10, 10}, Case{PictureKind::jp2, 16, 16}}) {
    SCOPED_TRACE(std::string(xrit::fixtures::pictureKindName(c.kind)) + " " +
                 std::to_string(c.bits));
    const xrit::fixtures::GreyImage card = greyCard(37, 11, c.bits);
    std::vector<uint8_t> bytes = xrit::fixtures::encodeGrey(card, c.kind);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(xrit::fixtures::pictureKind(bytes), c.kind);
    EXPECT_EQ(xrit::fixtures::encodeGrey(card, c.kind), bytes);
    std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 37);
    EXPECT_EQ(decoded->height, 11);
    EXPECT_EQ(decoded->bits, c.expectedBits);
    EXPECT_EQ(decoded->samples, card.samples);
  }
}

TEST(GreyPicture, JpegIsCloseAndGreyAndOnlyEightBits) {
  xrit::fixtures::GreyImage smooth{64, 16, 8, {}};
  for (int y = 0; y < 16; ++y) {
    // A gentle slope, since lossy coding would stray far more on greyCard's scattered values. Its
    // peak is 63 * 3 + 15 = 204, within 8 bits.
    for (int x = 0; x < 64; ++x) smooth.samples.push_back(static_cast<uint16_t>(x * 3 + y));
  }
  std::vector<uint8_t> bytes = xrit::fixtures::encodeGrey(smooth, PictureKind::jpeg);
  ASSERT_FALSE(bytes.empty());
  std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(bytes);
  ASSERT_TRUE(decoded);
  // Must stop the test on a mismatch, as the loop below indexes both vectors by the same count.
  ASSERT_EQ(decoded->samples.size(), smooth.samples.size());
  for (size_t i = 0; i < smooth.samples.size(); ++i) {
    EXPECT_NEAR(decoded->samples[i], smooth.samples[i], 4) << i;
  }
  EXPECT_TRUE(xrit::fixtures::encodeGrey(greyCard(8, 8, 10), PictureKind::jpeg).empty());
  // A colour picture is no grey one.
  EXPECT_FALSE(xrit::fixtures::decodeGrey(
      xrit::fixtures::encodePicture(xrit::fixtures::drawSamplePicture(16, 16), PictureKind::png)));
}

}  // namespace
