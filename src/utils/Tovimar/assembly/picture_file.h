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

// Reads the `size` bytes at `offset` of the file `source` names. Nothing,
// with the reason, when the file cannot be read or is shorter than that.
std::optional<std::vector<uint8_t>> readSegmentField(const SegmentSource& source,
                                                     std::string& reason);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_PICTURE_FILE_H
