#include "utils/Tovimar/xrit_header.h"

#include <limits>

#include "utils/Tovimar/byte_order.h"

namespace xrit {

KeyIndexResult findKeyIndex(std::span<const uint8_t> headers) {
  size_t offset = 0;
  while (offset < headers.size()) {
    // The record's type and length must both lie inside the headers.
    auto length = readBigEndian16(headers, offset + 1);
    if (!length) return {XritStatus::damagedHeader, 0};
    uint8_t type = headers[offset];
    size_t recordLength = static_cast<uint16_t>(*length);
    if (recordLength < 3 || recordLength > headers.size() - offset) {
      return {XritStatus::damagedHeader, 0};
    }
    if (type == kKeyHeaderType) {
      if (recordLength < kKeyHeaderMinLength) return {XritStatus::damagedHeader, 0};
      return {XritStatus::ok, *readBigEndian32(headers, offset + 3)};
    }
    offset += recordLength;
  }
  return {XritStatus::noKeyHeader, 0};
}

XritParse parseXritFile(std::span<const uint8_t> file) {
  XritParse result;
  auto headerLength = readBigEndian32(file, 4);
  auto dataFieldBits = readBigEndian64(file, 8);
  if (file.size() < kPrimaryHeaderSize || !headerLength || !dataFieldBits ||
      *headerLength < kPrimaryHeaderSize || *headerLength > file.size()) {
    result.status = XritStatus::damagedHeader;
    return result;
  }
  XritFields& fields = result.fields;
  fields.totalHeaderLength = *headerLength;
  fields.dataFieldBits = static_cast<int64_t>(*dataFieldBits);

  KeyIndexResult key = findKeyIndex(file.first(fields.totalHeaderLength));
  if (key.status != XritStatus::ok) {
    result.status = key.status;
    return result;
  }
  fields.keyIndex = key.keyIndex;

  if (fields.dataFieldBits < 0) {
    result.status = XritStatus::dataFieldExceedsFile;
    return result;
  }
  // Both terms are far below 2^63, so the sum cannot wrap.
  uint64_t byteCount = static_cast<uint64_t>(fields.dataFieldBits) / 8;
  uint64_t end = uint64_t{fields.totalHeaderLength} + byteCount;
  if (end > file.size() || byteCount > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    result.status = XritStatus::dataFieldExceedsFile;
    return result;
  }
  fields.dataFieldBytes = static_cast<int32_t>(byteCount);
  return result;
}

}  // namespace xrit
