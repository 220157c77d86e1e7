#include "utils/Tovimar/assembly/segment_decoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <string>
#include <vector>

#include "picture.h"
#include "segment_sets.h"

namespace {

using xrit::DecodeResult;
using xrit::SegmentShape;
using xrit::fixtures::GreyImage;
using Kind = xrit::fixtures::PictureKind;
using Bytes = std::vector<uint8_t>;

// A segment's pixels: a smooth ramp with a band of noise, the brightest
// and darkest values `bits` holds at the ends of each line.
GreyImage segmentCard(int width, int height, int bits) {
  GreyImage image{width, height, bits, {}};
  const uint32_t top = (1u << bits) - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t value = (uint32_t(x) * top) / uint32_t(width - 1);
      if (y % 4 == 1) value = (uint32_t(x) * 2654435761u + uint32_t(y) * 40503u) % (top + 1);
      if (x == 0) value = 0;
      if (x == width - 1) value = top;
      image.samples.push_back(static_cast<uint16_t>(value));
    }
  }
  return image;
}

// Raw pixels as the image structure lays them out.
Bytes rawField(const GreyImage& image) {
  Bytes field;
  for (uint16_t sample : image.samples) {
    if (image.bits > 8) field.push_back(static_cast<uint8_t>(sample >> 8));
    field.push_back(static_cast<uint8_t>(sample));
  }
  return field;
}

// What decodeSegment handed on: every line, and the numbers it gave them.
struct Decoded {
  DecodeResult result;
  std::vector<uint16_t> lineNumbers;
  std::vector<uint16_t> samples;
  bool wrongWidth = false;
};

Decoded decode(const Bytes& field, const SegmentShape& shape) {
  Decoded decoded;
  decoded.result =
      xrit::decodeSegment(field, shape, [&](uint16_t line, std::span<const uint16_t> s) {
        decoded.lineNumbers.push_back(line);
        if (s.size() != shape.columns) decoded.wrongWidth = true;
        decoded.samples.insert(decoded.samples.end(), s.begin(), s.end());
      });
  return decoded;
}

SegmentShape shapeOf(const GreyImage& image) {
  return {static_cast<uint16_t>(image.width), static_cast<uint16_t>(image.height),
          static_cast<uint8_t>(image.bits)};
}

struct Sample {
  const char* name;
  Kind kind;
  bool raw;  // raw pixels instead of `kind`
  int bits;
};

Bytes fieldOf(const Sample& sample, const GreyImage& image) {
  return sample.raw ? rawField(image) : xrit::fixtures::encodeGrey(image, sample.kind);
}

const Sample kSamples[] = {
    {"JPEG", Kind::jpeg, false, 8},
    {"JPEG 2000 of 8 bits", Kind::jpeg2000Codestream, false, 8},
    {"JPEG 2000 of 10 bits", Kind::jpeg2000Codestream, false, 10},
    {"JP2 of 16 bits", Kind::jp2, false, 16},
    {"PNG of 8 bits", Kind::png, false, 8},
    {"PNG of 16 bits, 10 used", Kind::png, false, 10},
    {"raw of 8 bits", Kind::png, true, 8},
    {"raw of 10 bits", Kind::png, true, 10},
    {"raw of 16 bits", Kind::png, true, 16},
    {"raw of 1 bit", Kind::png, true, 1},
};

TEST(SegmentDecoder, EveryKindGivesItsLinesInOrderAsTheCodecDecodesThem) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.name);
    const GreyImage card = segmentCard(50, 12, sample.bits);
    Bytes field = fieldOf(sample, card);
    ASSERT_FALSE(field.empty());
    Decoded decoded = decode(field, shapeOf(card));
    ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
    EXPECT_EQ(decoded.result.linesDecoded, 12);
    EXPECT_FALSE(decoded.wrongWidth);
    std::vector<uint16_t> expectedNumbers;
    for (uint16_t i = 0; i < 12; ++i) expectedNumbers.push_back(i);
    EXPECT_EQ(decoded.lineNumbers, expectedNumbers);
    if (sample.kind == Kind::jpeg && !sample.raw) {
      // Lossy: the same samples as an independent decoder gives.
      std::optional<GreyImage> reference = xrit::fixtures::decodeGrey(field);
      ASSERT_TRUE(reference);
      EXPECT_EQ(decoded.samples, reference->samples);
    } else {
      EXPECT_EQ(decoded.samples, card.samples);
    }
  }
}

// PNG files of the kinds encodeGrey does not make: a palette, Adam7
// interlacing, grey with alpha. Written with libpng here.
struct PngForm {
  int colourType = PNG_COLOR_TYPE_GRAY;
  int depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
};

bool writePng(png_structp png, png_infop info, const PngForm* form, int width, int height,
              png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), form->depth, form->colourType,
               form->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!form->palette.empty()) {
    png_set_PLTE(png, info, form->palette.data(), int(form->palette.size()));
  }
  png_write_info(png, info);
  if (form->depth < 8) png_set_packing(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// `pixels`: one byte a sample (or palette index), `channels` a pixel.
Bytes pngOf(const PngForm& form, int width, int height, int channels, std::vector<uint8_t> pixels) {
  std::vector<png_bytep> rows;
  for (int y = 0; y < height; ++y) rows.push_back(pixels.data() + size_t(y) * width * channels);
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t size) {
        auto* bytes = static_cast<Bytes*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + size);
      },
      nullptr);
  bool ok = writePng(png, info, &form, width, height, rows.data());
  png_destroy_write_struct(&png, &info);
  return ok ? out : Bytes{};
}

TEST(SegmentDecoder, PngOfAGreyPaletteOrInterlacedDecodesAndColourDoesNot) {
  const int width = 13, height = 9;
  std::vector<uint8_t> indexes, greys;
  for (int i = 0; i < width * height; ++i) {
    indexes.push_back(uint8_t(i % 4));
    greys.push_back(uint8_t(i * 7));
  }
  std::vector<png_color> greyPalette = {{0, 0, 0}, {80, 80, 80}, {160, 160, 160}, {255, 255, 255}};
  std::vector<png_color> colourPalette = greyPalette;
  colourPalette[2] = {160, 20, 160};
  std::vector<uint16_t> paletteGreys;
  for (uint8_t index : indexes) paletteGreys.push_back(greyPalette[index].red);
  std::vector<uint16_t> greySamples(greys.begin(), greys.end());
  std::vector<uint16_t> fourBits;
  for (uint8_t index : indexes) fourBits.push_back(uint16_t(index * 5));
  std::vector<uint8_t> fourBitPixels(fourBits.begin(), fourBits.end());

  struct Case {
    const char* name;
    Bytes field;
    uint8_t bits;
    std::vector<uint16_t> samples;  // empty: not ok
    const char* problem;
  };
  const Case cases[] = {
      {"palette of greys, 2 bits an index",
       pngOf({PNG_COLOR_TYPE_PALETTE, 2, false, greyPalette}, width, height, 1, indexes), 8,
       paletteGreys, ""},
      {"palette of greys, interlaced",
       pngOf({PNG_COLOR_TYPE_PALETTE, 8, true, greyPalette}, width, height, 1, indexes), 8,
       paletteGreys, ""},
      {"grey, interlaced", pngOf({PNG_COLOR_TYPE_GRAY, 8, true, {}}, width, height, 1, greys), 8,
       greySamples, ""},
      {"grey of 4 bits",
       pngOf({PNG_COLOR_TYPE_GRAY, 4, false, {}}, width, height, 1, fourBitPixels), 4, fourBits,
       ""},
      {"palette with a colour",
       pngOf({PNG_COLOR_TYPE_PALETTE, 8, false, colourPalette}, width, height, 1, indexes),
       8,
       {},
       "a PNG of a colour palette"},
      {"grey with alpha",
       pngOf({PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {}}, width, height, 2,
             std::vector<uint8_t>(size_t(width) * height * 2, 9)),
       8,
       {},
       "a PNG of 2 components"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.field.empty());
    Decoded decoded = decode(c.field, {uint16_t(width), uint16_t(height), c.bits});
    if (c.samples.empty()) {
      EXPECT_FALSE(decoded.result.ok);
      EXPECT_EQ(decoded.result.linesDecoded, 0);
      EXPECT_NE(decoded.result.problem.find(c.problem), std::string::npos)
          << decoded.result.problem;
    } else {
      ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
      EXPECT_EQ(decoded.samples, c.samples);
    }
  }
}

TEST(SegmentDecoder, APictureThatDisagreesWithTheHeadersIsRefusedBeforeAnyLine) {
  const GreyImage card = segmentCard(40, 8, 8);
  const GreyImage wide = segmentCard(40, 8, 16);
  const xrit::fixtures::Image colour = xrit::fixtures::drawSamplePicture(40, 8);
  struct Case {
    const char* name;
    Bytes field;
    SegmentShape shape;
    const char* problem;  // a part of it
  };
  const Case cases[] = {
      {"JPEG, more columns",
       xrit::fixtures::encodeGrey(card, Kind::jpeg),
       {41, 8, 8},
       "a JPEG of 40 x 8 pixels, the headers say 41 x 8"},
      {"JPEG, fewer lines",
       xrit::fixtures::encodeGrey(card, Kind::jpeg),
       {40, 7, 8},
       "the headers say 40 x 7"},
      {"JPEG, 10 bits",
       xrit::fixtures::encodeGrey(card, Kind::jpeg),
       {40, 8, 10},
       "an 8-bit JPEG, the headers say 10 bits a pixel"},
      {"JPEG in colour",
       xrit::fixtures::encodePicture(colour, Kind::jpeg),
       {40, 8, 8},
       "a JPEG of 3 components"},
      {"JPEG 2000, other size",
       xrit::fixtures::encodeGrey(card, Kind::jpeg2000Codestream),
       {40, 9, 8},
       "a JPEG 2000 codestream of 40 x 8 pixels"},
      {"JP2 of 16 bits for 8",
       xrit::fixtures::encodeGrey(wide, Kind::jp2),
       {40, 8, 8},
       "a 16-bit JP2, the headers say 8 bits a pixel"},
      {"JP2 in colour",
       xrit::fixtures::encodePicture(colour, Kind::jp2),
       {40, 8, 8},
       "a JP2 of 3 components"},
      {"PNG, other size",
       xrit::fixtures::encodeGrey(card, Kind::png),
       {39, 8, 8},
       "a PNG of 40 x 8 pixels"},
      {"PNG of 8 bits for 12",
       xrit::fixtures::encodeGrey(card, Kind::png),
       {40, 8, 12},
       "an 8-bit PNG"},
      {"PNG in colour",
       xrit::fixtures::encodePicture(colour, Kind::png),
       {40, 8, 8},
       "a PNG of 3 components"},
      {"raw, a byte short",
       Bytes(40 * 8 - 1),
       {40, 8, 8},
       "a raw field of 319 bytes, where 40 x 8 pixels of 8 bits take 320"},
      {"raw of 9 bits, one byte each", Bytes(40 * 8), {40, 8, 9}, "of 9 bits take 640"},
      {"no columns", rawField(card), {0, 8, 8}, "the headers give no picture"},
      {"17 bits", rawField(card), {40, 8, 17}, "the headers give no picture"},
      {"0 bits", rawField(card), {40, 8, 0}, "the headers give no picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.field.empty());
    Decoded decoded = decode(c.field, c.shape);
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_EQ(decoded.result.linesDecoded, 0);
    EXPECT_TRUE(decoded.lineNumbers.empty());
    EXPECT_NE(decoded.result.problem.find(c.problem), std::string::npos) << decoded.result.problem;
  }
}

TEST(SegmentDecoder, AValueAboveWhatItsBitsHoldEndsTheSegmentAtItsLine) {
  struct Case {
    const char* name;
    Kind kind;
    bool raw;
    int codedBits;  // as the picture holds the samples
    uint8_t shapeBits;
    uint16_t value;
  };
  const Case cases[] = {
      {"raw of 10 bits", Kind::png, true, 10, 10, 1024},
      {"raw of 4 bits", Kind::png, true, 4, 4, 16},
      {"PNG of 16 bits for 10", Kind::png, false, 16, 10, 2000},
      {"JPEG 2000 of 16 bits for 12", Kind::jpeg2000Codestream, false, 16, 12, 40000},
      {"PNG of 8 bits for 6", Kind::png, false, 8, 6, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GreyImage card = segmentCard(30, 6, c.shapeBits);
    card.bits = c.codedBits;
    card.samples[3 * 30 + 7] = c.value;  // line 4, column 8
    Bytes field = c.raw ? rawField(card) : xrit::fixtures::encodeGrey(card, c.kind);
    ASSERT_FALSE(field.empty());
    Decoded decoded = decode(field, {30, 6, c.shapeBits});
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_EQ(decoded.result.linesDecoded, 3);  // the lines before it, handed on
    EXPECT_EQ(decoded.samples,
              std::vector<uint16_t>(card.samples.begin(), card.samples.begin() + 90));
    EXPECT_NE(decoded.result.problem.find("line 4, column 8 holds " + std::to_string(c.value)),
              std::string::npos)
        << decoded.result.problem;
  }
}

// libjpeg goes on after corrupt data with a warning and grey or wrong
// lines; a segment with corrupt data fails instead.
TEST(SegmentDecoder, AJpegWithCorruptDataFailsRatherThanGivingWrongLines) {
  const GreyImage card = segmentCard(64, 48, 8);
  const Bytes jpeg = xrit::fixtures::encodeGrey(card, Kind::jpeg);
  ASSERT_GE(jpeg.size(), 100u);
  // Bytes between two markers of the header, before the start of scan.
  Bytes junkBeforeTheScan = jpeg;
  for (size_t at = 2; at + 1 < junkBeforeTheScan.size(); ++at) {
    if (junkBeforeTheScan[at] == 0xFF && junkBeforeTheScan[at + 1] == 0xDA) {
      junkBeforeTheScan.insert(junkBeforeTheScan.begin() + long(at), {0x12, 0x34, 0x56});
      break;
    }
  }
  ASSERT_EQ(junkBeforeTheScan.size(), jpeg.size() + 3);
  Bytes endedEarly(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
  endedEarly.insert(endedEarly.end(), {0xFF, 0xD9});
  for (const Bytes& field : {junkBeforeTheScan, endedEarly}) {
    Decoded decoded = decode(field, shapeOf(card));
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_EQ(decoded.result.problem.rfind("does not decode: JPEG: ", 0), 0u)
        << decoded.result.problem;
  }
  Decoded early = decode(endedEarly, shapeOf(card));
  EXPECT_LT(early.result.linesDecoded, 48);
  EXPECT_NE(early.result.problem.find("premature end"), std::string::npos) << early.result.problem;
  Decoded junk = decode(junkBeforeTheScan, shapeOf(card));
  EXPECT_NE(junk.result.problem.find("Corrupt JPEG data"), std::string::npos)
      << junk.result.problem;
}

// Warnings about what does not touch the samples pass.
TEST(SegmentDecoder, AJpegOfAnUnknownJfifRevisionDecodes) {
  const GreyImage card = segmentCard(32, 16, 8);
  Bytes jpeg = xrit::fixtures::encodeGrey(card, Kind::jpeg);
  ASSERT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 11), std::string("JFIF\0", 5));
  const std::optional<GreyImage> reference = xrit::fixtures::decodeGrey(jpeg);
  ASSERT_TRUE(reference);
  jpeg[11] = 2;  // JFIF 2.01
  Decoded decoded = decode(jpeg, shapeOf(card));
  ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
  EXPECT_EQ(decoded.samples, reference->samples);
}

// Hostile fields: cut at every length, bytes changed, never a crash (the
// sanitize preset runs these too), and a field cut short never passes as
// whole.
TEST(SegmentDecoder, AFieldCutAtAnyLengthIsNeverTakenForWhole) {
  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.name);
    const GreyImage card = segmentCard(24, 8, sample.bits);
    const Bytes field = fieldOf(sample, card);
    const SegmentShape shape = shapeOf(card);
    for (size_t length = 0; length < field.size(); ++length) {
      Decoded decoded = decode(Bytes(field.begin(), field.begin() + long(length)), shape);
      EXPECT_FALSE(decoded.result.ok) << "cut at " << length;
      EXPECT_FALSE(decoded.result.problem.empty());
      EXPECT_EQ(decoded.lineNumbers.size(), decoded.result.linesDecoded);
      EXPECT_LE(decoded.result.linesDecoded, shape.lines);
      EXPECT_FALSE(decoded.wrongWidth);
      // The lines handed on before the cut are the picture's own (the
      // lossy kind aside, whose last lines before a cut may be partial).
      if (sample.raw || sample.kind == Kind::png) {
        EXPECT_TRUE(
            std::equal(decoded.samples.begin(), decoded.samples.end(), card.samples.begin()));
      }
    }
  }
}

// A segment of a real size, 2200 x 220, cut at a sample of lengths: in the
// header, through the picture's data, and in its last bytes.
TEST(SegmentDecoder, AFullSizeSegmentCutAnywhereIsNeverTakenForWhole) {
  for (Kind kind : {Kind::jpeg, Kind::jpeg2000Codestream, Kind::png}) {
    SCOPED_TRACE(xrit::fixtures::pictureKindName(kind));
    const GreyImage card = segmentCard(2200, 220, 8);
    const Bytes field = xrit::fixtures::encodeGrey(card, kind);
    ASSERT_GT(field.size(), 1000u);
    std::vector<size_t> lengths = {
        1, 2, 10, 100, 300, field.size() - 3, field.size() - 2, field.size() - 1};
    for (size_t part = 1; part < 12; ++part) lengths.push_back(field.size() * part / 12);
    uint16_t mostLines = 0;
    for (size_t length : lengths) {
      Decoded decoded = decode(Bytes(field.begin(), field.begin() + long(length)), shapeOf(card));
      EXPECT_FALSE(decoded.result.ok) << "cut at " << length;
      EXPECT_EQ(decoded.lineNumbers.size(), decoded.result.linesDecoded);
      mostLines = std::max(mostLines, decoded.result.linesDecoded);
    }
    // The kinds decoded line by line hand on the lines before a late cut.
    if (kind != Kind::jpeg2000Codestream) {
      EXPECT_GT(mostLines, 200);
    }
    EXPECT_TRUE(decode(field, shapeOf(card)).result.ok);
  }
}

TEST(SegmentDecoder, ChangedBytesGiveWholeLinesOrAProblemAndNeverACrash) {
  for (const Sample& sample : kSamples) {
    if (sample.raw) continue;  // any raw bytes are pixels
    SCOPED_TRACE(sample.name);
    const GreyImage card = segmentCard(24, 8, sample.bits);
    const Bytes field = fieldOf(sample, card);
    const SegmentShape shape = shapeOf(card);
    for (size_t at = 0; at < field.size(); ++at) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
        Bytes changed = field;
        changed[at] ^= flip;
        Decoded decoded = decode(changed, shape);
        EXPECT_EQ(decoded.lineNumbers.size(), decoded.result.linesDecoded);
        EXPECT_FALSE(decoded.wrongWidth);
        if (decoded.result.ok) {
          EXPECT_EQ(decoded.result.linesDecoded, shape.lines);
        } else {
          EXPECT_FALSE(decoded.result.problem.empty());
        }
      }
    }
  }
}

}  // namespace

// Raw 8-bit lines may begin as a picture does (FF D8 FF is a bright line's
// start): the image structure's "no compression" tells them apart, and only
// for a field of exactly the raw size.
TEST(SegmentDecoder, AnUncompressedFieldOfTheRawSizeIsRawWhateverItsFirstBytes) {
  GreyImage image = segmentCard(16, 4, 8);
  image.samples[0] = 0xFF;
  image.samples[1] = 0xD8;
  image.samples[2] = 0xFF;
  const Bytes field = rawField(image);
  SegmentShape shape = shapeOf(image);

  EXPECT_FALSE(decode(field, shape).result.ok) << "taken for a JPEG without the flag";

  shape.uncompressed = true;
  Decoded decoded = decode(field, shape);
  ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
  EXPECT_EQ(decoded.samples, image.samples);

  // A real picture in a file that says "no compression" is still decoded
  // as the picture it is, as its size is not the raw size.
  const Bytes jpeg = xrit::fixtures::encodeGrey(segmentCard(16, 4, 8), Kind::jpeg);
  ASSERT_NE(jpeg.size(), field.size());
  EXPECT_TRUE(decode(jpeg, shape).result.ok);
}

namespace {

uint32_t crc32Of(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void putBigEndian(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// A small PNG whose header says `columns` x `lines`, its CRC made again:
// its few compressed bytes are all it has.
Bytes pngClaiming(Bytes png, uint32_t columns, uint32_t lines) {
  const size_t ihdr = 8;  // length, "IHDR", 13 bytes, CRC
  putBigEndian(png, ihdr + 8, columns);
  putBigEndian(png, ihdr + 12, lines);
  putBigEndian(png, ihdr + 8 + 13, crc32Of(png.data() + ihdr + 4, 4 + 13));
  return png;
}

// A small JPEG 2000 codestream whose SIZ marker says `columns` x `lines`,
// in one tile.
Bytes codestreamClaiming(Bytes codestream, uint32_t columns, uint32_t lines) {
  for (size_t i = 0; i + 30 < codestream.size(); ++i) {
    if (codestream[i] != 0xFF || codestream[i + 1] != 0x51) continue;
    putBigEndian(codestream, i + 6, columns);   // Xsiz
    putBigEndian(codestream, i + 10, lines);    // Ysiz
    putBigEndian(codestream, i + 22, columns);  // XTsiz
    putBigEndian(codestream, i + 26, lines);    // YTsiz
    return codestream;
  }
  return {};
}

}  // namespace

// A decompression bomb: a field of a few hundred bytes whose picture, as
// the headers agree, is 65535 x 65535. Where the codec would hold all of
// it at once (an interlaced PNG's passes, OpenJPEG's samples) it is
// refused before that memory is taken, and says why.
TEST(SegmentDecoder, APictureTooLargeToHoldIsRefusedBeforeItsMemoryIsTaken) {
  const GreyImage card = segmentCard(13, 9, 8);
  std::vector<uint8_t> greys(card.samples.begin(), card.samples.end());
  struct Case {
    const char* name;
    Bytes field;
    const char* problem;
  };
  const Case cases[] = {
      {"interlaced PNG",
       pngClaiming(pngOf({PNG_COLOR_TYPE_GRAY, 8, true, {}}, 13, 9, 1, greys), 65535, 65535),
       "does not decode: PNG: an interlaced picture of 65535 x 65535 pixels takes more than 256 "
       "MiB to decode"},
      {"JPEG 2000 codestream",
       codestreamClaiming(xrit::fixtures::encodeGrey(card, Kind::jpeg2000Codestream), 65535, 65535),
       "does not decode: JPEG 2000 codestream: a picture of 65535 x 65535 pixels takes more than "
       "256 MiB to decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.field.empty());
    Decoded decoded = decode(c.field, {65535, 65535, 8});
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_EQ(decoded.result.linesDecoded, 0);
    EXPECT_EQ(decoded.result.problem, c.problem);
  }
  // Just below the bound, the same interlaced PNG is read (and found cut
  // short): the bound refuses no segment a satellite sends.
  Decoded below =
      decode(pngClaiming(pngOf({PNG_COLOR_TYPE_GRAY, 8, true, {}}, 13, 9, 1, greys), 16384, 16384),
             {16384, 16384, 8});
  EXPECT_FALSE(below.result.ok);
  EXPECT_EQ(below.result.problem.find("takes more than"), std::string::npos)
      << below.result.problem;
}

namespace {

// The first `lines` lines of `image`'s samples.
std::vector<uint16_t> firstLines(const GreyImage& image, int lines) {
  return std::vector<uint16_t>(image.samples.begin(),
                               image.samples.begin() + ptrdiff_t(lines) * image.width);
}

}  // namespace

// JPEG 2000 in tiles, those at the edges cut to the picture: every tile's
// samples in their place, at each depth, in a codestream and a JP2 alike.
TEST(SegmentDecoder, AJpeg2000PictureInTilesDecodesEachTileInItsPlace) {
  struct Case {
    Kind kind;
    int bits;
    int width, height, tileWidth, tileHeight;
  };
  const Case cases[] = {
      {Kind::jpeg2000Codestream, 8, 50, 12, 16, 16},  // 4 tiles across, cut at the right
      {Kind::jpeg2000Codestream, 10, 52, 12, 7, 5},   // 8 x 3 tiles, cut at both edges
      {Kind::jp2, 16, 64, 40, 16, 8},
      {Kind::jp2, 1, 30, 9, 8, 4},
      {Kind::jpeg2000Codestream, 12, 33, 20, 33, 1},  // a tile a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << xrit::fixtures::pictureKindName(c.kind) << " of " << c.bits
                                    << " bits, tiles of " << c.tileWidth << " x " << c.tileHeight);
    const GreyImage card = segmentCard(c.width, c.height, c.bits);
    const Bytes field = xrit::fixtures::encodeGreyTiles(card, c.kind, c.tileWidth, c.tileHeight);
    ASSERT_FALSE(field.empty());
    ASSERT_GT(xrit::fixtures::tilePartsOf(field).size(), 1u);
    Decoded decoded = decode(field, shapeOf(card));
    ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
    EXPECT_EQ(decoded.result.linesDecoded, c.height);
    EXPECT_EQ(decoded.samples, card.samples);
  }
  // One tile far larger than the picture is the picture's one tile.
  const GreyImage card = segmentCard(40, 8, 8);
  Decoded decoded =
      decode(xrit::fixtures::withSiz(xrit::fixtures::encodeGrey(card, Kind::jpeg2000Codestream),
                                     65535, 65535),
             shapeOf(card));
  ASSERT_TRUE(decoded.result.ok) << decoded.result.problem;
  EXPECT_EQ(decoded.samples, card.samples);
}

// A codestream whose tiles run out, one missing or the field cut short,
// keeps the lines above its first tile row that is not whole, as they
// are; the rest are none of its samples (OpenJPEG would give a missing
// tile as zeros, a cut one as nothing at all), and the problem says where.
TEST(SegmentDecoder, AJpeg2000PictureWithTilesMissingKeepsTheLinesAboveThem) {
  // 64 x 32 in tiles of 16 x 16: tiles 0 to 3 above, 4 to 7 below.
  const GreyImage card = segmentCard(64, 32, 8);
  struct Case {
    const char* name;
    Kind kind;
    std::function<Bytes(const Bytes&)> change;
    int kept;  // lines
    std::string problem;
  };
  namespace f = xrit::fixtures;
  auto cutAt = [](int tile, size_t into) {
    return [tile, into](const Bytes& field) {
      const f::TilePart part = f::tilePartsOf(field).at(size_t(tile));
      return Bytes(field.begin(), field.begin() + ptrdiff_t(part.offset + into));
    };
  };
  auto without = [](std::vector<int> tiles) {
    return [tiles](const Bytes& field) {
      Bytes out = field;
      for (int tile : tiles) out = f::withoutTile(out, tile);
      return out;
    };
  };
  const std::string j2k = "does not decode: JPEG 2000 codestream: the tile of columns ";
  const Case cases[] = {
      {"tile 5 missing", Kind::jpeg2000Codestream, without({5}), 16,
       j2k + "17 to 32, lines 17 to 32 is missing"},
      {"tile 4 missing", Kind::jpeg2000Codestream, without({4}), 16,
       j2k + "1 to 16, lines 17 to 32 is missing"},
      {"tile 1 missing", Kind::jpeg2000Codestream, without({1}), 0,
       j2k + "17 to 32, lines 1 to 16 is missing"},
      {"tiles 5 to 7 missing, the codestream ended", Kind::jpeg2000Codestream, without({5, 6, 7}),
       16, j2k + "17 to 32, lines 17 to 32 is missing"},
      {"tile 6 missing from a JP2", Kind::jp2, without({6}), 16,
       "does not decode: JP2: the tile of columns 33 to 48, lines 17 to 32 is missing"},
      {"cut within tile 5", Kind::jpeg2000Codestream, cutAt(5, 20), 16,
       j2k + "17 to 32, lines 17 to 32 is cut short"},
      {"cut before tile 5", Kind::jpeg2000Codestream, cutAt(5, 0), 16,
       "does not decode: JPEG 2000 codestream: cut short before the tile of columns 17 to 32, "
       "lines 17 to 32"},
      {"cut within tile 2", Kind::jpeg2000Codestream, cutAt(2, 30), 0,
       j2k + "33 to 48, lines 1 to 16 is cut short"},
      {"a JP2 cut within tile 7", Kind::jp2, cutAt(7, 40), 16,
       "does not decode: JP2: the tile of columns 49 to 64, lines 17 to 32 is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes whole = f::encodeGreyTiles(card, c.kind, 16, 16);
    ASSERT_EQ(f::tilePartsOf(whole).size(), 8u);
    const Bytes field = c.change(whole);
    ASSERT_FALSE(field.empty());
    Decoded decoded = decode(field, shapeOf(card));
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_FALSE(decoded.result.outOfMemory);
    EXPECT_EQ(decoded.result.linesDecoded, c.kept);
    EXPECT_EQ(decoded.samples, firstLines(card, c.kept));
    EXPECT_EQ(decoded.result.problem, c.problem);
  }
  // Cut after its last tile, before the end of its codestream: every tile
  // is there, and so is every line, but the codestream is not whole.
  const Bytes whole = f::encodeGreyTiles(card, Kind::jpeg2000Codestream, 16, 16);
  Decoded unended = decode(Bytes(whole.begin(), whole.end() - 2), shapeOf(card));
  EXPECT_FALSE(unended.result.ok);
  EXPECT_EQ(unended.result.problem,
            "does not decode: JPEG 2000 codestream: cut short after its last tile");
  EXPECT_EQ(unended.samples, card.samples);
}

// A SIZ that declares more than the segment's own columns and lines need,
// in tiles or in components, is refused from the SIZ itself, before
// OpenJPEG reads the header (which would keep coding parameters for each
// of them: 65535 tiles of one pixel take over 600 MiB). Where the header
// declares a picture too large, that is said first.
TEST(SegmentDecoder, AJpeg2000HeaderThatDeclaresTooManyTilesIsRefusedFromItsSiz) {
  namespace f = xrit::fixtures;
  const GreyImage card = segmentCard(255, 257, 8);  // 65535 pixels
  const Bytes codestream = f::encodeGrey(card, Kind::jpeg2000Codestream);
  const Bytes jp2 = f::encodeGrey(card, Kind::jp2);
  struct Case {
    const char* name;
    Bytes field;
    const char* problem;
  };
  const Case cases[] = {
      {"tiles of one pixel", f::withSiz(codestream, 1, 1),
       "does not decode: JPEG 2000 codestream: 65535 tiles of 1 x 1 pixels, more than the 256 "
       "that 255 x 257 pixels may be cut into"},
      {"a JP2 in tiles of one pixel", f::withSiz(jp2, 1, 1),
       "does not decode: JP2: 65535 tiles of 1 x 1 pixels, more than the 256 that 255 x 257 "
       "pixels may be cut into"},
      {"tiles of 8 x 8", f::withSiz(codestream, 8, 8),
       "does not decode: JPEG 2000 codestream: 1056 tiles of 8 x 8 pixels, more than the 256 "
       "that 255 x 257 pixels may be cut into"},
      {"16384 components in tiles of one pixel", f::withSiz(codestream, 1, 1, 16384),
       "a JPEG 2000 codestream of 16384 components, not a grey one"},
      {"a JP2 of 3 components", f::withSiz(jp2, 255, 257, 3),
       "a JP2 of 3 components, not a grey one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.field.empty());
    Decoded decoded = decode(c.field, shapeOf(card));
    EXPECT_FALSE(decoded.result.ok);
    EXPECT_FALSE(decoded.result.outOfMemory);
    EXPECT_EQ(decoded.result.linesDecoded, 0);
    EXPECT_EQ(decoded.result.problem, c.problem);
  }
  // As many tiles as its pixels allow decode.
  Decoded allowed = decode(f::encodeGreyTiles(card, Kind::jpeg2000Codestream, 16, 32),
                           shapeOf(card));  // 16 x 9 tiles
  EXPECT_TRUE(allowed.result.ok) << allowed.result.problem;
  EXPECT_EQ(allowed.samples, card.samples);
}
