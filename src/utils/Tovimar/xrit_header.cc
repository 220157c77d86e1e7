#include "utils/Tovimar/xrit_header.h"

#include <limits>

#include "utils/common/byte_order.h"

namespace xrit {

KeyIndexResult walkHeaderRecords(size_t headerLength, const HeaderFetch& fetch) {
  size_t offset = 0;
  while (offset < headerLength) {
    // The record's type and length must both lie inside the headers.
    if (headerLength - offset < 3) return {XritStatus::damagedHeader, 0};
    auto start = fetch(offset, 3);
    if (!start) return {XritStatus::damagedHeader, 0};
    uint8_t type = (*start)[0];
    size_t recordLength = *readBigEndian16(*start, 1);
    if (recordLength < 3 || recordLength > headerLength - offset) {
      return {XritStatus::damagedHeader, 0};
    }
    if (type == kKeyHeaderType) {
      if (recordLength < kKeyHeaderMinLength) return {XritStatus::damagedHeader, 0};
      auto keyIndex = fetch(offset + 3, 4);
      if (!keyIndex) return {XritStatus::damagedHeader, 0};
      return {XritStatus::ok, *readBigEndian32(*keyIndex, 0), offset};
    }
    offset += recordLength;
  }
  return {XritStatus::noKeyHeader, 0};
}

KeyIndexResult findKeyIndex(std::span<const uint8_t> headers) {
  return walkHeaderRecords(
      headers.size(),
      [headers](size_t offset, size_t size) -> std::optional<std::span<const uint8_t>> {
        if (offset > headers.size() || headers.size() - offset < size) return std::nullopt;
        return headers.subspan(offset, size);
      });
}

PrimaryHeader checkPrimaryHeader(std::span<const uint8_t> first16,
                                 std::optional<uint64_t> fileSize) {
  PrimaryHeader header;
  auto headerLength = readBigEndian32(first16, 4);
  auto dataFieldBits = readBigEndian64(first16, 8);
  if (!headerLength || !dataFieldBits || *headerLength < kPrimaryHeaderSize ||
      (fileSize && *headerLength > *fileSize)) {
    header.status = XritStatus::damagedHeader;
    return header;
  }
  header.totalHeaderLength = *headerLength;
  header.dataFieldBits = static_cast<int64_t>(*dataFieldBits);
  return header;
}

XritStatus checkDataField(XritFields& fields, std::optional<uint64_t> fileSize) {
  if (fields.dataFieldBits < 0) return XritStatus::dataFieldExceedsFile;
  // Both terms are far below 2^63, so the sum cannot wrap.
  uint64_t byteCount = static_cast<uint64_t>(fields.dataFieldBits) / 8;
  uint64_t end = uint64_t{fields.totalHeaderLength} + byteCount;
  if ((fileSize && end > *fileSize) ||
      byteCount > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return XritStatus::dataFieldExceedsFile;
  }
  fields.dataFieldBytes = static_cast<int32_t>(byteCount);
  return XritStatus::ok;
}

XritParse readXritHeaders(const HeaderFetch& fetch, std::optional<uint64_t> fileSize) {
  XritParse result;
  auto first16 = fetch(0, kPrimaryHeaderSize);
  if (!first16) {
    result.status = XritStatus::damagedHeader;
    return result;
  }
  PrimaryHeader primary = checkPrimaryHeader(*first16, fileSize);
  if (primary.status != XritStatus::ok) {
    result.status = primary.status;
    return result;
  }
  XritFields& fields = result.fields;
  fields.totalHeaderLength = primary.totalHeaderLength;
  fields.dataFieldBits = primary.dataFieldBits;

  KeyIndexResult key = walkHeaderRecords(fields.totalHeaderLength, fetch);
  if (key.status != XritStatus::ok) {
    result.status = key.status;
    return result;
  }
  fields.keyIndex = key.keyIndex;
  fields.keyHeaderOffset = key.keyHeaderOffset;
  result.status = checkDataField(fields, fileSize);
  return result;
}

XritParse parseXritFile(std::span<const uint8_t> file) {
  return readXritHeaders(
      [file](size_t offset, size_t size) -> std::optional<std::span<const uint8_t>> {
        if (offset > file.size() || file.size() - offset < size) return std::nullopt;
        return file.subspan(offset, size);
      },
      file.size());
}

}  // namespace xrit
