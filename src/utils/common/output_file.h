// Naming and writing of output files, shared by both programs.
//
// The output path is the input path with ".dec" appended, of any length. An
// output is never written in place: it is written into a new temporary file
// in the same folder, flushed to the disk and closed, and only then renamed
// over the output path. Until that rename the output path holds what stood
// there before, untouched; after it, the complete new file. Whatever stands
// at the output path (a file, a hard link, a symbolic link, a FIFO) is
// replaced, never written through; a folder there is refused.
//
// The temporary file is named ".<output file name>.<6 letters or digits>"
// beside the output; when that would exceed the 255 bytes a file name may
// hold, the output file name in it is cut short. Only a kill that cannot be
// caught, or a power cut, can leave one behind.
#ifndef XRIT_COMMON_OUTPUT_FILE_H
#define XRIT_COMMON_OUTPUT_FILE_H

#include <cstdint>
#include <span>
#include <string>

#include "utils/common/file_io.h"

namespace xrit {

std::string outputPathFor(const std::string& inputPath);

// The name of a temporary file beside `outputPath` (see above), with
// `suffix` as its last six characters.
std::string temporaryPathFor(const std::string& outputPath, const std::string& suffix);

// The longest file name this project creates, in bytes.
inline constexpr size_t kMaxFileName = 255;

enum class OutputKind {
  secret,  // clear keys: readable by the owner only, whatever stood before
  data,    // decrypted data: what the umask allows
};

class OutputFile {
 public:
  // Creates the temporary file for the output of `inputPath`. isOpen() tells
  // whether that worked; a folder at the output path is refused.
  OutputFile(const std::string& inputPath, OutputKind kind);
  // An output that was not committed is removed: the output path keeps what
  // stood there.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isOpen() const { return file_.isOpen(); }
  const std::string& path() const { return path_; }

  // Appends `data`. False after any failed write.
  bool write(std::span<const uint8_t> data);

  // Flushes and closes the temporary file and renames it over the output
  // path. False when any step fails; the temporary file is then removed.
  bool commit();

 private:
  void discard();

  std::string path_;
  std::string temporaryPath_;  // set while the temporary file exists, and registered
  FileHandle file_;
  uint64_t written_ = 0;
};

}  // namespace xrit

#endif  // XRIT_COMMON_OUTPUT_FILE_H
