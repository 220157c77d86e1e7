// The sample pictures: a planet against black space, drawn here and encoded
// and decoded by real codecs (libjpeg-turbo, OpenJPEG, libpng), so that the
// samples need no picture from anywhere else and every picture the programs
// write can be checked by a decoder.
#ifndef XRIT_TOOLS_PICTURE_H
#define XRIT_TOOLS_PICTURE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace xrit::fixtures {

// 8-bit RGB pixels, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The same pixels on every run.
Image drawSamplePicture(int width = 192, int height = 128);

enum class PictureKind { jpeg, jpeg2000Codestream, jp2, png };

// Encodes `image`; nothing when the codec refuses it.
std::vector<uint8_t> encodePicture(const Image& image, PictureKind kind);

// The kind of a picture by its first bytes, if it is one of the four.
std::optional<PictureKind> pictureKind(std::span<const uint8_t> bytes);
const char* pictureKindName(PictureKind kind);

// Decodes a picture of any of the four kinds fully; nothing when the
// decoder refuses it.
std::optional<Image> decodePicture(std::span<const uint8_t> bytes);

// The sample picture as a baseline JPEG.
std::vector<uint8_t> makeSamplePicture(int width = 192, int height = 128);

// Grey pixels, row by row, as a segment of a satellite image holds them:
// each sample a value of `bits` bits (1 to 16), 0 to 2^bits - 1.
struct GreyImage {
  int width = 0;
  int height = 0;
  int bits = 8;
  std::vector<uint16_t> samples;
};

// Encodes `image` as one grey component: JPEG as 8-bit baseline (quality
// 90; `bits` at most 8), a JPEG 2000 codestream or JP2 losslessly at the
// precision of `bits`, PNG at 8 bits a sample for 1 to 8 bits, else 16.
// Nothing when the codec or the kind refuses it.
std::vector<uint8_t> encodeGrey(const GreyImage& image, PictureKind kind);

// As encodeGrey for JPEG 2000 (a codestream or JP2), in tiles of
// `tileWidth` x `tileHeight` pixels, those at the right and bottom edges
// cut to the picture; nothing for the other kinds.
std::vector<uint8_t> encodeGreyTiles(const GreyImage& image, PictureKind kind, int tileWidth,
                                     int tileHeight);

// Decodes a grey picture of any of the four kinds, each sample as its
// codec gives it (`bits`: 8 for JPEG, the precision of JPEG 2000, the bit
// depth of PNG); nothing when the decoder refuses it or it is in colour.
std::optional<GreyImage> decodeGrey(std::span<const uint8_t> bytes);

}  // namespace xrit::fixtures

#endif  // XRIT_TOOLS_PICTURE_H
