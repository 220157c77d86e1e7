#include "utils/common/format/picture_kind.h"

#include <algorithm>

namespace xrit {

namespace {

constexpr uint8_t kJpeg2000Codestream[] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr uint8_t kJp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                     0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
static_assert(sizeof kJp2Signature == kPictureSignatureBytes);

bool startsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> signature) {
  return bytes.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin());
}

constexpr uint8_t kEndOfImage[] = {0xFF, 0xD9};
constexpr uint8_t kPngEnd[] = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
                               0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};  // IEND, empty, and its CRC
static_assert(sizeof kPngEnd + 15 <= kPictureEndBytes);

constexpr uint64_t kBlockBytes = 8;

// Whether `marker` ends within the last `tail` bytes of `bytes`.
bool endsWithin(std::span<const uint8_t> bytes, std::span<const uint8_t> marker, size_t tail) {
  if (bytes.size() < marker.size()) return false;
  for (size_t end = bytes.size(); end + tail > bytes.size() && end >= marker.size(); --end) {
    if (std::equal(marker.begin(), marker.end(), bytes.begin() + (end - marker.size()))) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool pictureEndsWhole(PictureKind kind, std::span<const uint8_t> fieldEnd, uint64_t fieldBytes) {
  if (kind == PictureKind::none) return true;
  const size_t partial = static_cast<size_t>(fieldBytes % kBlockBytes);
  const size_t tail = std::min(fieldEnd.size(), static_cast<size_t>(kBlockBytes) + partial);
  const auto partialBlock = fieldEnd.last(std::min(partial, fieldEnd.size()));
  if (!partialBlock.empty() &&
      std::all_of(partialBlock.begin(), partialBlock.end(), [](uint8_t b) { return b == 0; })) {
    return false;
  }
  if (kind == PictureKind::png) return endsWithin(fieldEnd, kPngEnd, tail);
  return endsWithin(fieldEnd, kEndOfImage, tail);
}

PictureKind pictureKindOf(std::span<const uint8_t> decryptedStart) {
  const auto& bytes = decryptedStart;
  if (bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] == 0xD8 || bytes[1] == 0xD9)) {
    return PictureKind::jpeg;
  }
  if (startsWith(bytes, kJpeg2000Codestream)) return PictureKind::jpeg2000;
  if (startsWith(bytes, kJp2Signature)) return PictureKind::jp2;
  if (startsWith(bytes, kPngSignature)) return PictureKind::png;
  return PictureKind::none;
}

const char* pictureExtension(PictureKind kind) {
  switch (kind) {
    case PictureKind::jpeg:
      return ".jpg";
    case PictureKind::jpeg2000:
      return ".j2k";
    case PictureKind::jp2:
      return ".jp2";
    case PictureKind::png:
      return ".png";
    case PictureKind::none:
      break;
  }
  return "";
}

const char* pictureKindName(PictureKind kind) {
  switch (kind) {
    case PictureKind::jpeg:
      return "JPEG";
    case PictureKind::jpeg2000:
      return "JPEG 2000 codestream";
    case PictureKind::jp2:
      return "JP2";
    case PictureKind::png:
      return "PNG";
    case PictureKind::none:
      break;
  }
  return "none";
}

}  // namespace xrit
