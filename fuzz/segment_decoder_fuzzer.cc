// The segment decoder on hostile fields and shapes: every line it hands on
// is the promised width, the lines come numbered in order from 0, no value
// exceeds what the shape's bits hold, a field taken as whole gave every
// line, and one refused says why. The harness traps when any of that fails.
//
// Input layout: bytes 0 and 1 the columns (most significant first, modulo
// 4096), bytes 2 and 3 the lines (modulo 512), byte 4 the bits a pixel
// (modulo 18, so 0 and 17 come too), and the rest is the field.
#include <cstddef>
#include <cstdint>
#include <span>

#include "utils/Tovimar/assembly/segment_decoder.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  xrit::SegmentShape shape;
  shape.columns = static_cast<uint16_t>((data[0] << 8 | data[1]) % 4096);
  shape.lines = static_cast<uint16_t>((data[2] << 8 | data[3]) % 512);
  shape.bitsPerPixel = static_cast<uint8_t>(data[4] % 18);
  const uint32_t most = shape.bitsPerPixel <= 16 ? (1u << shape.bitsPerPixel) - 1 : 0;
  uint32_t lines = 0;
  xrit::DecodeResult result =
      xrit::decodeSegment(std::span<const uint8_t>(data + 5, size - 5), shape,
                          [&](uint16_t line, std::span<const uint16_t> samples) {
                            check(line == lines);
                            check(samples.size() == shape.columns);
                            for (uint16_t sample : samples) check(sample <= most);
                            ++lines;
                          });
  check(result.linesDecoded == lines);
  check(lines <= shape.lines);
  if (result.ok) {
    check(lines == shape.lines);
    check(result.problem.empty());
  } else {
    check(!result.problem.empty());
  }
  return 0;
}
