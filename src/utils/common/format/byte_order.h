// Bounds-checked readers of big-endian numbers (most significant byte first),
// the byte order of every number in XRIT headers and in the key table. Each
// reads its bytes at `offset` only when they lie wholly inside `bytes`.
#ifndef XRIT_COMMON_FORMAT_BYTE_ORDER_H
#define XRIT_COMMON_FORMAT_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace xrit {

// All three are unsigned; the key table's key index and entry count are
// signed, and key_table.h reads them as such.
std::optional<uint16_t> readBigEndian16(std::span<const uint8_t> bytes, size_t offset);
std::optional<uint32_t> readBigEndian32(std::span<const uint8_t> bytes, size_t offset);
std::optional<uint64_t> readBigEndian64(std::span<const uint8_t> bytes, size_t offset);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_BYTE_ORDER_H
