// Segmented images as stations receive them: a drawn grey image cut into N
// segments of equal lines, each encoded as JPEG, JPEG 2000 (codestream or
// JP2), PNG or raw pixels, and wrapped in an XRIT file with the header
// records a received segment carries (primary header, image structure,
// image navigation, image data function, annotation, time stamp, key
// header, the 7-byte segment record), its field encrypted under a key
// table's key or left clear. For the tests, the sample tool and the
// benchmarks of whole pictures.
#ifndef XRIT_TOOLS_SEGMENT_SETS_H
#define XRIT_TOOLS_SEGMENT_SETS_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "picture.h"

namespace xrit::fixtures {

// A drawn grey image: every line holds its own number in its first 128
// columns (16 blocks of 8 pixels, one a bit, brightest for 1), then a
// pattern that changes from line to line and from column to column, so
// that a line out of its place, a line shifted or a segment swapped shows
// in the pixels. Values from 0 to 2^bitsPerPixel - 1.
GreyImage drawSegmentedImage(int width, int height, int bitsPerPixel);

// Lines [firstLine, firstLine + lines) of `image`.
GreyImage linesOf(const GreyImage& image, int firstLine, int lines);

enum class SegmentCoding { jpeg, j2k, jp2, png, raw };
const char* segmentCodingName(SegmentCoding coding);

// A segment's data field: the picture its codec makes, or the raw pixels
// (8 bits or fewer a pixel: one byte each; 9 to 16: two bytes, big-endian).
// Empty when the codec refuses the image.
Bytes encodeSegmentField(const GreyImage& strip, SegmentCoding coding);

// The compression flag of the image structure record for a coding: 0 for
// raw pixels, 1 for lossless (PNG, JPEG 2000 as made here), 2 for JPEG.
uint8_t compressionFlagOf(SegmentCoding coding);

// JPEG 2000 fields taken apart, for a decoder's hostile cases. Each takes
// a codestream, or a JP2 file whose first codestream box holds one, and
// gives it back changed (empty where it holds no codestream to change).
//
// Each tile-part: where its SOT marker starts in the field, its bytes, and
// the tile it is part of, in the codestream's order.
struct TilePart {
  size_t offset = 0;
  size_t size = 0;
  int tile = 0;
};
std::vector<TilePart> tilePartsOf(const Bytes& field);
// Every tile-part of tile `tile` taken out.
Bytes withoutTile(const Bytes& field, int tile);
// The SIZ marker segment declaring tiles of `tileWidth` x `tileHeight`
// (the tile grid at the reference grid's origin) and `components`
// components, each as the first one.
Bytes withSiz(const Bytes& field, uint32_t tileWidth, uint32_t tileHeight, uint16_t components = 1);

struct SegmentSetRecipe {
  GreyImage image;  // cut into `segments` strips of equal lines
  int segments = 10;
  SegmentCoding coding = SegmentCoding::raw;
  // The annotation and the file name of segment `number` (1 to segments).
  std::function<std::string(int number)> annotation;
  std::function<std::string(int number)> fileName;
  // The time stamp: days since 1958-01-01 and milliseconds of the day.
  uint16_t days = 22482;  // 2019-07-22
  uint32_t millisecondsOfDay = 0;
  std::string projection = "GEOS(128.2)";
  // Encrypted under this entry's key, its index in the key header; clear
  // with key index 0 when none.
  std::optional<KeyTableEntry> key;
};

struct SegmentFile {
  int number = 0;      // 1 to the count
  std::string name;    // the file name
  Bytes field;         // the clear data field
  Bytes bytes;         // the whole XRIT file
  uint16_t firstLine;  // the image's line the segment starts at, from 1
};

// The header records of one segment, after the primary header, in the
// order received files have them. `segmentCount` and `columns` as the
// segment claims them (a test gives a wrong one).
struct SegmentHeader {
  uint8_t bitsPerPixel = 8;
  uint16_t columns = 0;
  uint16_t lines = 0;
  uint8_t compressionFlag = 0;
  std::string projection = "GEOS(128.2)";
  std::string annotation;
  uint16_t days = 22482;
  uint32_t millisecondsOfDay = 0;
  uint8_t segmentNumber = 1;
  uint8_t segmentCount = 1;
  uint16_t firstLine = 1;
  uint16_t keyIndex = 0;
};
std::vector<Bytes> segmentRecords(const SegmentHeader& header);

// The header of segment `number` of `recipe`'s set, as makeSegmentSet writes it.
SegmentHeader segmentHeaderOf(const SegmentSetRecipe& recipe, int number);

// One XRIT file: `header`'s records, `field` encrypted under `key` when given.
Bytes makeSegmentFile(const SegmentHeader& header, const Bytes& field, std::optional<uint64_t> key);

// The whole set, segment 1 first. Throws when a codec refuses a strip or
// the image does not cut into equal strips.
std::vector<SegmentFile> makeSegmentSet(const SegmentSetRecipe& recipe);

// The two sets real stations receive, drawn here.
// GK-2A LRIT: a full disk of infrared 10.5 um, 10 JPEG segments of
// 2200 x 220 pixels at 8 bits, encrypted under `key`, annotations and file
// names IMG_FD_047_IR105_20190722_075006_<nn>.lrit (nn 01 to 10).
SegmentSetRecipe gk2aFullDisk(const KeyTableEntry& key);
// HimawariCast HRIT: a full disk of infrared 1, 10 clear segments of
// 2750 x 275 raw 16-bit pixels with values up to 10 bits, annotations and
// file names IMG_DK01IR1_201907220800_<nnn> (001 to 010).
SegmentSetRecipe himawariFullDisk();

// The same sets at another size (columns, and lines a segment), with the
// names, time stamps and encodings of the real ones: for tests that need
// many small ones.
SegmentSetRecipe gk2aLike(const KeyTableEntry& key, int columns, int segmentLines,
                          int segments = 10);
SegmentSetRecipe himawariLike(int columns, int segmentLines, int segments = 10);

// The key table entry the ready sets are encrypted under, from the sample
// key table (sampleEntries(2026)), and the names of the pictures Tovimar
// makes of the two sets by default.
KeyTableEntry gk2aSampleKey();
inline constexpr char kGk2aPictureName[] = "GK-2A_FD_IR105_20190722_075006.png";
inline constexpr char kHimawariPictureName[] = "Himawari_DK01_IR1_20190722_080000.png";

}  // namespace xrit::fixtures

#endif  // XRIT_TOOLS_SEGMENT_SETS_H
