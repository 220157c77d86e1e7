// A grey PNG written line by line, 8 or 16 bits a sample, to any byte
// sink: the assembled picture, written as its segments arrive so that no
// picture is ever held whole. Only the chunks IHDR, IDAT (64 KiB each but
// the last) and IEND, and the text chunks the caller gives (writeText()),
// no time. An 8-bit picture is written here whole, its deflate stream too:
// the up filter, runs of a byte as matches, Huffman codes of each block's
// own; its bytes depend on its lines alone. A 16-bit one goes through
// libpng and zlib at a fixed level (2) and filter (sub): the same lines
// give the same bytes with the same zlib.
#ifndef XRIT_TOVIMAR_ASSEMBLY_PNG_WRITER_H
#define XRIT_TOVIMAR_ASSEMBLY_PNG_WRITER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace xrit {

class PngWriter {
 public:
  // Bytes as libpng makes them; false ends the picture as failed.
  using ByteSink = std::function<bool(std::span<const uint8_t>)>;
  // `bitDepth` 8 or 16; the samples of a 16-bit picture are the values as
  // they are (a 10-bit value stays 0 to 1023).
  PngWriter(uint32_t width, uint32_t height, int bitDepth, ByteSink sink);
  ~PngWriter();
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  // A text chunk (tEXt) before the first line: `keyword` of 1 to 79
  // printable ASCII characters, `text` printable ASCII too (what names the
  // picture's source, say). False once anything failed, after a line, or
  // for text of other characters.
  bool writeText(std::string_view keyword, std::string_view text);
  // The next line, `width` samples (at most 255 each in an 8-bit picture).
  // False once anything failed: a line of another width, a line beyond
  // `height`, a sample too large, the sink refusing bytes.
  bool writeLine(std::span<const uint16_t> samples);
  // A black line, for a segment that is missing.
  bool writeBlackLine();
  // After the last line: the end of the picture. False once anything
  // failed, or when lines are missing.
  bool finish();
  uint32_t linesWritten() const { return linesWritten_; }
  const std::string& problem() const { return problem_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint32_t linesWritten_ = 0;
  std::string problem_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_PNG_WRITER_H
