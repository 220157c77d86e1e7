/*
 * Builds sets of segment files for a satellite image: it draws a grey image, cuts it into strips
 * of equal height, encodes each strip and wraps it in header records. A SegmentSetRecipe describes
 * a set; makeSegmentSet runs through its segments, and the functions at the end fill in recipes
 * for two styles of file. A second group of functions edits encoded JPEG 2000 data, listing its
 * tile-parts, cutting out a tile or rewriting the size header, for both bare codestreams and JP2.
 * Segment numbers and the line numbers in headers count from 1, while linesOf counts lines from 0.
 */
#include "segment_sets.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace xrit::fixtures {

namespace {

// The width is a minimum: 7 gives "07", but 100 still gives "100".
std::string twoDigits(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", number);
  return text;
}

std::string threeDigits(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", number);
  return text;
}

uint32_t bigEndian(const Bytes& bytes, size_t at, int count) {
  uint32_t value = 0;
  // at() throws std::out_of_range where the field ends too early. The bytes 1, 2 give 258.
  for (int i = 0; i < count; ++i) value = value << 8 | bytes.at(at + size_t(i));
  return value;
}

void putBigEndian(Bytes& bytes, size_t at, uint32_t value, int count) {
  // Works from the last byte to the first, dropping bits that do not fit in `count` bytes: 300 in
  // two bytes is stored as 1, 44.
  for (int i = count - 1; i >= 0; --i, value >>= 8) bytes.at(at + size_t(i)) = uint8_t(value);
}

// Where the codestream starts in `field`, and the length field of the JP2
// box that holds it (none for a bare codestream, or a box to the end).
struct Codestream {
  size_t start = 0;
  std::optional<size_t> boxLength;
};

// A bare codestream starts at 0. Otherwise the JP2 boxes are walked: each starts with a 4-byte
// length, which includes the 8-byte box header, and a 4-byte type. A first box of 12 bytes puts
// the next one at 12.
std::optional<Codestream> codestreamIn(const Bytes& field) {
  if (field.size() >= 2 && field[0] == 0xFF && field[1] == 0x4F) return Codestream{};
  for (size_t box = 0; box + 8 <= field.size();) {
    const uint32_t length = bigEndian(field, box, 4);
    const bool codestream =
        std::equal(field.begin() + ptrdiff_t(box + 4), field.begin() + ptrdiff_t(box + 8), "jp2c");
    if (codestream) {
      // A length of 0 means that the box runs to the end of the data, so there is nothing to
      // update when its content changes size.
      return Codestream{box + 8, length == 0 ? std::nullopt : std::optional<size_t>(box)};
    }
    if (length < 8) return std::nullopt;  // to the end, or a long box: not made here
    box += length;
  }
  return std::nullopt;
}

// `field` with bytes [at, at + count) replaced by `bytes`, the codestream
// box's length kept right.
Bytes spliced(const Bytes& field, const Codestream& codestream, size_t at, size_t count,
              const Bytes& bytes) {
  // `at` and `count` refer to `field` and must lie within it.
  Bytes out(field.begin(), field.begin() + ptrdiff_t(at));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), field.begin() + ptrdiff_t(at + count), field.end());
  if (codestream.boxLength) {
    const uint32_t length = bigEndian(field, *codestream.boxLength, 4);
    // The length field comes before the codestream, so its offset is the same in `out`. Replacing
    // 43 bytes by 49 turns a box length of 1000 into 1006.
    putBigEndian(out, *codestream.boxLength, static_cast<uint32_t>(length - count + bytes.size()),
                 4);
  }
  return out;
}

}  // namespace

std::vector<TilePart> tilePartsOf(const Bytes& field) {
  std::optional<Codestream> codestream = codestreamIn(field);
  if (!codestream) return {};
  // The main header's marker segments, SIZ first, up to the first SOT.
  size_t at = codestream->start + 2;
  // A segment's length counts itself but not the 2-byte marker, hence the extra 2: a SIZ segment
  // for one component has length 41 and takes 43 bytes.
  while (at + 4 <= field.size() && bigEndian(field, at, 2) != 0xFF90) {
    at += 2 + bigEndian(field, at + 2, 2);
  }
  std::vector<TilePart> parts;
  // In an SOT segment the tile's index is at offset 4 and the length of the whole tile-part,
  // counted from the marker, at offset 6. The loop ends at the first marker that is not SOT.
  while (at + 10 <= field.size() && bigEndian(field, at, 2) == 0xFF90) {
    size_t size = bigEndian(field, at + 6, 4);
    // A length of 0 means up to the end of the data; one that runs past the end is cut to what is
    // there.
    if (size == 0 || at + size > field.size()) size = field.size() - at;
    parts.push_back({at, size, static_cast<int>(bigEndian(field, at + 4, 2))});
    at += size;
  }
  return parts;
}

Bytes withoutTile(const Bytes& field, int tile) {
  std::optional<Codestream> codestream = codestreamIn(field);
  if (!codestream) return {};
  Bytes out = field;
  const std::vector<TilePart> parts = tilePartsOf(field);
  // From last to first, so that a cut does not shift the offsets still to be used. A tile may have
  // several tile-parts, and each cut lowers the box length already lowered by the one before. The
  // main header is left alone and still announces the full tile grid.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (part->tile == tile) out = spliced(out, *codestream, part->offset, part->size, {});
  }
  return out;
}

Bytes withSiz(const Bytes& field, uint32_t tileWidth, uint32_t tileHeight, uint16_t components) {
  std::optional<Codestream> codestream = codestreamIn(field);
  const size_t siz = codestream ? codestream->start + 2 : 0;
  // 43 bytes is a SIZ segment with one component, the least that leaves a component entry to copy.
  if (!codestream || siz + 43 > field.size() || bigEndian(field, siz, 2) != 0xFF51) return {};
  const size_t length = bigEndian(field, siz + 2, 2);
  // The fixed part: the 2-byte marker and 38 bytes up to and including the component count. The
  // 3-byte component entries follow.
  Bytes segment(field.begin() + ptrdiff_t(siz), field.begin() + ptrdiff_t(siz + 2 + 38));
  // 41 for one component, 47 for three.
  putBigEndian(segment, 2, static_cast<uint32_t>(38 + 3 * size_t(components)), 2);
  putBigEndian(segment, 22, tileWidth, 4);
  putBigEndian(segment, 26, tileHeight, 4);
  putBigEndian(segment, 30, 0, 4);  // XTOsiz
  putBigEndian(segment, 34, 0, 4);  // YTOsiz
  putBigEndian(segment, 38, components, 2);
  for (uint16_t c = 0; c < components; ++c) {
    // Each entry is a copy of the first component's, so all components get its precision and
    // sampling.
    segment.insert(segment.end(), field.begin() + ptrdiff_t(siz + 40),
                   field.begin() + ptrdiff_t(siz + 43));
  }
  // Replaces the old segment at its own length, however many components it had. The tile data is
  // not touched and stays as it was coded.
  return spliced(field, *codestream, siz, 2 + length, segment);
}

GreyImage drawSegmentedImage(int width, int height, int bitsPerPixel) {
  if (width <= 0 || height <= 0 || bitsPerPixel < 1 || bitsPerPixel > 16) {
    throw std::invalid_argument("an image of no pixels");
  }
  GreyImage image;
  image.width = width;
  image.height = height;
  image.bits = bitsPerPixel;
  image.samples.resize(size_t(width) * size_t(height));
  // The highest sample value: 255 for 8 bits, 65535 for 16.
  const uint32_t top = (uint32_t{1} << bitsPerPixel) - 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t value;
      if (x < 128) {
        // The line's number, bit x / 8 of it.
        value = (static_cast<uint32_t>(y) >> (x / 8)) & 1 ? top : 0;
      } else {
        // Bands that run across the lines and a ramp along them, in the
        // whole range of values; no two neighbouring lines alike.
        uint32_t band = (static_cast<uint32_t>(x) * 3 + static_cast<uint32_t>(y) * 5) % 97;
        uint32_t ramp = (static_cast<uint32_t>(y) * 7 + static_cast<uint32_t>(x) / 16) % 61;
        // The band is at most 96 and the ramp at most 60, so the result cannot exceed `top`, and
        // 156 * 65535 fits in 32 bits. At x = 200, y = 10 with 8 bits: (68 + 21) * 255 / 156 =
        // 145.
        value = (band + ramp) * top / (96 + 60);
      }
      image.samples[size_t(y) * size_t(width) + size_t(x)] = static_cast<uint16_t>(value);
    }
  }
  return image;
}

GreyImage linesOf(const GreyImage& image, int firstLine, int lines) {
  if (firstLine < 0 || lines < 0 || firstLine + lines > image.height) {
    throw std::invalid_argument("lines outside the image");
  }
  GreyImage strip;
  strip.width = image.width;
  strip.height = lines;
  strip.bits = image.bits;
  // Widened before multiplying, so that the offset into a large image does not overflow an int.
  auto begin = image.samples.begin() + ptrdiff_t(firstLine) * image.width;
  strip.samples.assign(begin, begin + ptrdiff_t(lines) * image.width);
  return strip;
}

const char* segmentCodingName(SegmentCoding coding) {
  switch (coding) {
    case SegmentCoding::jpeg:
      return "jpeg";
    case SegmentCoding::j2k:
      return "j2k";
    case SegmentCoding::jp2:
      return "jp2";
    case SegmentCoding::png:
      return "png";
    case SegmentCoding::raw:
      return "raw";
  }
  return "?";
}

Bytes encodeSegmentField(const GreyImage& strip, SegmentCoding coding) {
  switch (coding) {
    case SegmentCoding::jpeg:
      return encodeGrey(strip, PictureKind::jpeg);
    case SegmentCoding::j2k:
      return encodeGrey(strip, PictureKind::jpeg2000Codestream);
    case SegmentCoding::jp2:
      return encodeGrey(strip, PictureKind::jp2);
    case SegmentCoding::png:
      return encodeGrey(strip, PictureKind::png);
    // Raw has no codec; it leaves the switch for the packing below.
    case SegmentCoding::raw:
      break;
  }
  Bytes field;
  const bool wide = strip.bits > 8;
  field.reserve(strip.samples.size() * (wide ? 2 : 1));
  for (uint16_t sample : strip.samples) {
    // Above 8 bits a sample takes two bytes, high byte first, so 1023 becomes 3, 255; up to 8 bits
    // it takes one.
    if (wide) field.push_back(static_cast<uint8_t>(sample >> 8));
    field.push_back(static_cast<uint8_t>(sample));
  }
  return field;
}

// Follows what encodeSegmentField does to the samples: 0 for none, 2 for JPEG, which loses detail,
// and 1 for the codings that keep them exactly.
uint8_t compressionFlagOf(SegmentCoding coding) {
  switch (coding) {
    case SegmentCoding::raw:
      return 0;
    case SegmentCoding::jpeg:
      return 2;
    default:
      return 1;
  }
}

std::vector<Bytes> segmentRecords(const SegmentHeader& header) {
  char halftone[32];
  std::snprintf(halftone, sizeof halftone, "$HALFTONE:=%u\r\n", unsigned{header.bitsPerPixel});
  return {
      imageStructureRecord(header.bitsPerPixel, header.columns, header.lines,
                           header.compressionFlag),
      imageNavigationRecord(header.projection, 20466275, 20466275, header.columns / 2,
                            static_cast<int32_t>(header.columns / 2) - (header.firstLine - 1)),
      textRecord(3, halftone),
      textRecord(4, header.annotation),
      timeStampRecord(header.days, header.millisecondsOfDay),
      keyHeader(header.keyIndex),
      segmentRecord(header.segmentNumber, header.segmentCount, header.firstLine),
  };
}

Bytes makeSegmentFile(const SegmentHeader& header, const Bytes& field,
                      std::optional<uint64_t> key) {
  // Only the data field is encrypted; the records stay readable. The key index in the header is
  // set separately and has to belong to the same key, as it does when both come from one recipe.
  return makeXritFile({segmentRecords(header), key ? encrypt(field, *key) : field, {}, {}});
}

SegmentHeader segmentHeaderOf(const SegmentSetRecipe& recipe, int number) {
  // Exact only where the height divides evenly, which makeSegmentSet checks before it calls this.
  const int lines = recipe.image.height / recipe.segments;
  SegmentHeader header;
  header.bitsPerPixel = static_cast<uint8_t>(recipe.image.bits);
  header.columns = static_cast<uint16_t>(recipe.image.width);
  header.lines = static_cast<uint16_t>(lines);
  header.compressionFlag = compressionFlagOf(recipe.coding);
  header.projection = recipe.projection;
  header.annotation = recipe.annotation(number);
  header.days = recipe.days;
  header.millisecondsOfDay = recipe.millisecondsOfDay;
  header.segmentNumber = static_cast<uint8_t>(number);
  header.segmentCount = static_cast<uint8_t>(recipe.segments);
  header.firstLine = static_cast<uint16_t>(1 + (number - 1) * lines);
  header.keyIndex = recipe.key ? recipe.key->keyIndex : 0;
  return header;
}

std::vector<SegmentFile> makeSegmentSet(const SegmentSetRecipe& recipe) {
  // The upper limit is what the one-byte segment number and count can hold. The lower one is
  // tested first, so the remainder is not taken by 0.
  if (recipe.segments < 1 || recipe.segments > 255 || recipe.image.height % recipe.segments != 0) {
    throw std::invalid_argument("the image does not cut into equal segments");
  }
  const int lines = recipe.image.height / recipe.segments;
  std::vector<SegmentFile> set;
  for (int number = 1; number <= recipe.segments; ++number) {
    SegmentFile file;
    file.number = number;
    file.name = recipe.fileName(number);
    file.firstLine = static_cast<uint16_t>(1 + (number - 1) * lines);
    // Keeps the encoded field unencrypted beside the finished file, so the two can be compared.
    file.field =
        encodeSegmentField(linesOf(recipe.image, (number - 1) * lines, lines), recipe.coding);
    // encodeGrey reports refusal by an empty result, for instance for JPEG with more than 8 bits.
    // An image of no lines also ends here.
    if (file.field.empty()) throw std::runtime_error("the codec refused a segment");
    const SegmentHeader header = segmentHeaderOf(recipe, number);
    file.bytes = makeSegmentFile(
        header, file.field, recipe.key ? std::optional<uint64_t>(recipe.key->key) : std::nullopt);
    set.push_back(std::move(file));
  }
  return set;
}

SegmentSetRecipe gk2aLike(const KeyTableEntry& key, int columns, int segmentLines, int segments) {
  SegmentSetRecipe recipe;
  recipe.image = drawSegmentedImage(columns, segmentLines * segments, 8);
  recipe.segments = segments;
  recipe.coding = SegmentCoding::jpeg;
  auto name = [](int number) {
    return "IMG_FD_047_IR105_20190722_075006_" + twoDigits(number) + ".lrit";
  };
  recipe.annotation = name;
  recipe.fileName = name;
  // 28206000 ms, the 07:50:06 in the file name; the two should be changed together.
  recipe.millisecondsOfDay = (7 * 3600 + 50 * 60 + 6) * 1000;
  recipe.projection = "GEOS(128.2)";
  recipe.key = key;
  return recipe;
}

SegmentSetRecipe himawariLike(int columns, int segmentLines, int segments) {
  SegmentSetRecipe recipe;
  // Drawn at 10 bits before the depth is raised, so values stop at 1023; drawing at 16 would
  // spread them up to 65535.
  recipe.image = drawSegmentedImage(columns, segmentLines * segments, 10);
  // Written 16 bits a pixel, as the image structure says; the values stay
  // those of 10 bits.
  recipe.image.bits = 16;
  recipe.segments = segments;
  recipe.coding = SegmentCoding::raw;
  auto name = [](int number) { return "IMG_DK01IR1_201907220800_" + threeDigits(number); };
  recipe.annotation = name;
  recipe.fileName = name;
  // 08:00, as in the file name.
  recipe.millisecondsOfDay = 8 * 3600 * 1000;
  recipe.projection = "GEOS(140.70)";
  return recipe;
}

// Ten segments of 220 lines make a square of 2200, the shape that the navigation record assumes.
SegmentSetRecipe gk2aFullDisk(const KeyTableEntry& key) { return gk2aLike(key, 2200, 220); }

SegmentSetRecipe himawariFullDisk() { return himawariLike(2750, 275); }

// The fifth entry, taken without a bounds check, so sampleEntries has to return at least five.
KeyTableEntry gk2aSampleKey() { return sampleEntries(2026)[4]; }

}  // namespace xrit::fixtures
