// The mark a picture carries of the image it was made from: a PNG text
// chunk before its pixels, keyword kImageMarkKeyword, its text the image's
// key (image_segment.h): the annotation without its segment number and the
// time stamp, IMG_FD_047_IR105_20190722_075006.lrit, 2019-07-22T07:50:06.000Z.
// A pass that makes only the pictures missing reads it back, so that a
// picture that another image made under the same path (a layout without
// the time, say) is not taken for this image's. The same image gives the
// same mark on every system, so pictures stay the same bytes everywhere.
#ifndef XRIT_TOVIMAR_ASSEMBLY_IMAGE_MARK_H
#define XRIT_TOVIMAR_ASSEMBLY_IMAGE_MARK_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/common/format/image_segment.h"

namespace xrit {

inline constexpr char kImageMarkKeyword[] = "XRIT image";

// How many bytes from a picture's start hold its mark (it follows IHDR).
inline constexpr size_t kImageMarkReach = 4096;

// The mark's text: printable ASCII, each other byte of the annotation (a
// file name's, where it gave the key) and '%' as %XX.
std::string imageMarkOf(const ImageKey& key);

// The mark among the chunks before the first IDAT of a PNG file that
// starts with `start`; nothing where it has none (made by another program,
// or by a version that wrote none) or does not begin as a PNG.
std::optional<std::string> imageMarkIn(std::span<const uint8_t> start);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_IMAGE_MARK_H
