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

}  // namespace xrit::fixtures

#endif  // XRIT_TOOLS_PICTURE_H
