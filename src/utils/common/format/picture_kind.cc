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

}  // namespace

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
