// The 8-bit PNG writer, whose deflate stream is its own, on any lines: the
// picture it writes reads back through libpng and zlib sample for sample.
// The harness traps when it does not.
//
// Input layout: bytes 0 and 1 the width (most significant first, modulo
// 700, plus 1), then the samples line by line, each byte a sample, except
// that a byte of 0xF0 or more repeats the sample before it (byte - 0xEE)
// squared times, so that runs of every length come; a line that the input
// does not fill is black.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "picture.h"
#include "utils/Tovimar/assembly/png_writer.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t width = static_cast<uint32_t>((data[0] << 8 | data[1]) % 700) + 1;
  std::vector<uint16_t> samples;
  for (size_t i = 2; i < size && samples.size() < (size_t{1} << 22); ++i) {
    if (data[i] >= 0xF0 && !samples.empty()) {
      const size_t times = size_t{data[i] - 0xEEu} * (data[i] - 0xEEu);
      samples.insert(samples.end(), times, samples.back());
    } else {
      samples.push_back(data[i]);
    }
  }
  const uint32_t height = static_cast<uint32_t>(samples.size() / width) + 1;
  samples.resize(size_t{width} * height, 0);
  std::vector<uint8_t> png;
  xrit::PngWriter writer(width, height, 8, [&](std::span<const uint8_t> bytes) {
    png.insert(png.end(), bytes.begin(), bytes.end());
    return true;
  });
  for (uint32_t line = 0; line < height; ++line) {
    check(
        writer.writeLine(std::span<const uint16_t>(samples).subspan(size_t{line} * width, width)));
  }
  check(writer.finish());
  std::optional<xrit::fixtures::GreyImage> read = xrit::fixtures::decodeGrey(png);
  check(read.has_value());
  check(read->width == static_cast<int>(width) && read->height == static_cast<int>(height));
  check(read->samples == samples);
  return 0;
}
