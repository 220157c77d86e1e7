// The XRIT header fields that the XRIT file decryptor needs.
//
// An XRIT file is a run of header records followed by the data field. Every
// header record begins with a 1-byte header type and a 2-byte header record
// length that counts the whole record, those 3 bytes included. The primary
// header comes first (16 bytes):
//
//   offset 0   1 byte    header type 0
//   offset 1   2 bytes   header record length, 16
//   offset 3   1 byte    file type code
//   offset 4   4 bytes   total header length in bytes; the data field starts here
//   offset 8   8 bytes   data field length in bits
//
// The key header (type 7) holds the file's key index in the 4 bytes that
// follow its type and length.
#ifndef XRIT_TOVIMAR_XRIT_HEADER_H
#define XRIT_TOVIMAR_XRIT_HEADER_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace xrit {

inline constexpr size_t kPrimaryHeaderSize = 16;
inline constexpr uint8_t kKeyHeaderType = 7;
inline constexpr size_t kKeyHeaderMinLength = 7;

enum class XritStatus {
  ok,
  damagedHeader,         // primary header, total header length or a record out of bounds
  noKeyHeader,           // the header records hold no key header
  dataFieldExceedsFile,  // negative, too long for the file, or too long for the cipher
};

struct KeyIndexResult {
  XritStatus status = XritStatus::ok;
  uint32_t keyIndex = 0;
};

// Walks the header records from offset 0 of `headers` (the total header
// length's worth of bytes), moving each time by the record's header record
// length, and returns the key number of the first key header.
KeyIndexResult findKeyIndex(std::span<const uint8_t> headers);

struct XritFields {
  uint32_t totalHeaderLength = 0;
  int64_t dataFieldBits = 0;
  uint32_t keyIndex = 0;
  // The data field length in bits divided by 8, truncated: a length that is
  // not a multiple of 8 loses its last 1 to 7 bits.
  int32_t dataFieldBytes = 0;
};

struct XritParse {
  XritStatus status = XritStatus::ok;
  XritFields fields;
};

// Takes the header fields of a whole XRIT file held in memory and checks that
// the headers and the data field lie inside it.
XritParse parseXritFile(std::span<const uint8_t> file);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_XRIT_HEADER_H
