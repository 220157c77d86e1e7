#include "utils/common/format/byte_order.h"

namespace xrit {

namespace {

// The `width` bytes at `offset` as one unsigned number, first byte most significant.
std::optional<uint64_t> readUnsigned(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  if (offset > bytes.size() || bytes.size() - offset < width) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

}  // namespace

std::optional<uint16_t> readBigEndian16(std::span<const uint8_t> bytes, size_t offset) {
  auto value = readUnsigned(bytes, offset, 2);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

std::optional<uint32_t> readBigEndian32(std::span<const uint8_t> bytes, size_t offset) {
  auto value = readUnsigned(bytes, offset, 4);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> readBigEndian64(std::span<const uint8_t> bytes, size_t offset) {
  return readUnsigned(bytes, offset, 8);
}

}  // namespace xrit
