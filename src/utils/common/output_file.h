// Naming and opening of output files, shared by both programs.
//
// The output path is the input path with ".dec" appended. Opening makes one
// attempt to create or truncate the file for writing; when that fails, it
// removes whatever stands at the output path and makes exactly one more
// attempt. Paths are not limited to 255 characters.
#ifndef XRIT_COMMON_OUTPUT_FILE_H
#define XRIT_COMMON_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "utils/common/file_io.h"

namespace xrit {

// The key table holds clear keys: owner read and write only.
inline constexpr mode_t kSecretFileMode = 0600;
// Decrypted data files: what the umask allows.
inline constexpr mode_t kDataFileMode = 0666;

struct OutputFile {
  std::string path;     // kept after opening, for the caller's report
  FileDescriptor file;  // closed when both attempts failed
};

std::string outputPathFor(const std::string& inputPath);

OutputFile openOutputFile(const std::string& inputPath, mode_t createMode);

// Writes `data` to an opened output file and closes it. If the write or the
// close fails, the incomplete file is removed and false returned.
bool writeAndClose(OutputFile& output, std::span<const uint8_t> data);

}  // namespace xrit

#endif  // XRIT_COMMON_OUTPUT_FILE_H
