#include "utils/common/output_file.h"

namespace xrit {

std::string outputPathFor(const std::string& inputPath) { return inputPath + ".dec"; }

OutputFile openOutputFile(const std::string& inputPath, mode_t createMode) {
  OutputFile output{outputPathFor(inputPath), {}};
  output.file = openForWriting(output.path, createMode);
  if (output.file.isOpen()) return output;
  // Something stands in the way (a file we may not open, a dangling link):
  // remove it by its path and try once more. The removal's own outcome does
  // not matter; the second attempt decides.
  removeFile(output.path);
  output.file = openForWriting(output.path, createMode);
  return output;
}

bool writeAndClose(OutputFile& output, std::span<const uint8_t> data) {
  bool written = writeAll(output.file, data);
  bool closed = closeFile(output.file);
  if (written && closed) return true;
  removeFile(output.path);
  return false;
}

}  // namespace xrit
