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
#include <functional>
#include <optional>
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
  size_t keyHeaderOffset = 0;  // where the key header record begins
};

// The `size` header bytes at `offset`, or nothing when they cannot be had.
// Offsets never go backward, so a reader may forget what lies before.
using HeaderFetch =
    std::function<std::optional<std::span<const uint8_t>>(size_t offset, size_t size)>;

// Walks the header records from offset 0 up to `headerLength` (the total
// header length), moving each time by the record's header record length, and
// returns the key index of the first key header. It fetches only the type
// and length of each record and the key index: never a byte past the key
// header.
KeyIndexResult walkHeaderRecords(size_t headerLength, const HeaderFetch& fetch);

// The same walk over headers held whole in memory.
KeyIndexResult findKeyIndex(std::span<const uint8_t> headers);

// The primary header's two lengths, checked against the file's size when it
// is known: a header length below 16 bytes or past the end is damaged.
struct PrimaryHeader {
  XritStatus status = XritStatus::ok;
  uint32_t totalHeaderLength = 0;
  int64_t dataFieldBits = 0;
};
PrimaryHeader checkPrimaryHeader(std::span<const uint8_t> first16,
                                 std::optional<uint64_t> fileSize);

struct XritFields {
  uint32_t totalHeaderLength = 0;
  int64_t dataFieldBits = 0;
  uint32_t keyIndex = 0;
  size_t keyHeaderOffset = 0;  // where the key header record begins
  // The data field length in bits divided by 8, truncated: a length that is
  // not a multiple of 8 loses its last 1 to 7 bits.
  int32_t dataFieldBytes = 0;
};

// The data field's byte count, checked: not negative, no more than
// 2147483647 bytes, and inside the file when its size is known.
XritStatus checkDataField(XritFields& fields, std::optional<uint64_t> fileSize);

struct XritParse {
  XritStatus status = XritStatus::ok;
  XritFields fields;
};

// The one walk over an XRIT file's headers: the primary header, the header
// records up to the key header, and the data field's length, checked
// against the file's size where it is known. `fetch` is asked for offsets
// that never go backward, except that the walk starts over at offset 0
// after the primary header.
XritParse readXritHeaders(const HeaderFetch& fetch, std::optional<uint64_t> fileSize);

// Takes the header fields of a whole XRIT file held in memory and checks that
// the headers and the data field lie inside it.
XritParse parseXritFile(std::span<const uint8_t> file);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_XRIT_HEADER_H
