// The files of the assembly on disk: a picture's output, written under a
// temporary name and put in place whole (output_file.h), and a segment's
// data field read again from the file that holds it.
#ifndef XRIT_TOVIMAR_ASSEMBLY_PICTURE_FILE_H
#define XRIT_TOVIMAR_ASSEMBLY_PICTURE_FILE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/Tovimar/assembly/assembler.h"

namespace xrit {

// Opens the picture's output at `path`, making the folders it needs; the
// commit flushes it and puts it in place. Nothing, with the reason (the
// path and the system's words), when that fails.
std::unique_ptr<PictureFile> openPictureFile(const std::string& path, std::string& reason);

// What stands at a picture's path, as a pass that makes only the pictures
// missing looks at it: whether it begins as a PNG, and the mark of the
// image it was made from (image_mark.h). Nothing where no regular file
// stands there itself, or it cannot be read.
struct StandingPicture {
  bool png = false;
  std::optional<std::string> mark;
};
std::optional<StandingPicture> standingPictureAt(const std::string& path);

// Reads the `size` bytes at `offset` of the file `source` names. Nothing,
// with the reason, when the file cannot be read or is shorter than that.
std::optional<std::vector<uint8_t>> readSegmentField(const SegmentSource& source,
                                                     std::string& reason);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_PICTURE_FILE_H
