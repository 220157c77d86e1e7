// The kinds of picture that encrypted services send, told apart by the first
// bytes of a data field:
//  - JPEG: a marker in its first two bytes, FF D8 (start of image) or FF D9
//    (end of image);
//  - a JPEG 2000 codestream: FF 4F FF 51 (start of codestream, then the image
//    and tile size marker);
//  - a JP2 file: its signature box, 00 00 00 0C 6A 50 20 20 0D 0A 87 0A;
//  - a PNG file: its signature, 89 50 4E 47 0D 0A 1A 0A.
// Bytes shorter than a signature are not of that kind.
#ifndef XRIT_COMMON_FORMAT_PICTURE_KIND_H
#define XRIT_COMMON_FORMAT_PICTURE_KIND_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace xrit {

enum class PictureKind { none, jpeg, jpeg2000, jp2, png };

// The longest signature's length: the bytes pictureKindOf() needs at most.
inline constexpr size_t kPictureSignatureBytes = 12;

// The kind of picture that `decryptedStart`, the start of a decrypted data
// field, begins as; `none` when it begins as none of them.
PictureKind pictureKindOf(std::span<const uint8_t> decryptedStart);

// How many of a decrypted field's last bytes pictureEndsWhole() looks at:
// the last DES block, the trailing partial block and a PNG's IEND chunk
// ending in them.
inline constexpr size_t kPictureEndBytes = 32;

// Whether a decrypted data field of `fieldBytes`, which begins as a picture
// of `kind` and ends in `fieldEnd` (its last min(fieldBytes,
// kPictureEndBytes) bytes), ends as such a picture ends: JPEG, a JPEG 2000
// codestream and a JP2 file whose last box is its codestream with the end
// marker FF D9, a PNG file with its IEND chunk. The end must lie within
// the field's last whole DES block or its trailing partial block, which the
// cipher leaves as it stands: a picture is padded to a whole block at most.
// A trailing partial block still all zeros is a field not yet written
// there. A field of no picture kind has no end to look for: true.
bool pictureEndsWhole(PictureKind kind, std::span<const uint8_t> fieldEnd, uint64_t fieldBytes);

// The usual file name extension of each kind (".jpg", ".j2k", ".jp2",
// ".png"), "" for none.
const char* pictureExtension(PictureKind kind);

// The kind's name for people: "JPEG", "JPEG 2000 codestream", "JP2", "PNG",
// "none".
const char* pictureKindName(PictureKind kind);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_PICTURE_KIND_H
