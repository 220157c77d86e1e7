// The walk over an XRIT file's header records, and the header fields that
// the XRIT file decryptor takes from it.
//
// An XRIT file is a run of header records followed by the data field; the
// records and their fields are in xrit_records.h. The primary header comes
// first: its total header length says where the data field starts, its data
// field length in bits how long it is. The first key header holds the key
// index the data field needs. Decryption walks the records up to that key
// header; the header report walks them all, with the same walk.
#ifndef XRIT_COMMON_FORMAT_XRIT_HEADER_H
#define XRIT_COMMON_FORMAT_XRIT_HEADER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "utils/common/format/xrit_records.h"

namespace xrit {

inline constexpr size_t kPrimaryHeaderSize = PrimaryHeader::kLength;
inline constexpr uint8_t kKeyHeaderType = KeyHeader::kType;
inline constexpr size_t kKeyHeaderMinLength = KeyHeader::kMinLength;

enum class XritStatus {
  ok,
  damagedHeader,         // primary header, total header length or a record out of bounds
  noKeyHeader,           // the header records hold no key header
  dataFieldExceedsFile,  // negative, too long for the file, or too long for the cipher
};

// The header bytes at `offset`, up to `size` of them: fewer only where the
// input ends (or cannot be read). Offsets never go backward, except that a
// walk starts over at offset 0 after the primary header was fetched.
using HeaderFetch = std::function<std::span<const uint8_t>(uint64_t offset, size_t size)>;

// Why the walk could not go on with a record.
enum class RecordFault {
  none,
  tooShort,     // a length below 3
  pastHeaders,  // a length that runs past the total header length
  cut,          // the input ends inside the record
};

// One record as the walk met it.
struct WalkedRecord {
  uint64_t offset = 0;
  RecordHead head;
  // The record's bytes from its start: all of it for a visitor that wants
  // every record whole (fewer when cut), else its type and length and, for
  // a key header, its key index. Valid during the visit only.
  std::span<const uint8_t> bytes;
  RecordFault fault = RecordFault::none;
};

// Why the walk stopped between two records.
enum class WalkStop {
  headersEnd,    // at the total header length
  keyHeader,     // at the first key header, as decryption needs no more
  limit,         // at the visitor's limit
  insideHead,    // fewer than 3 bytes of headers were left
  inputEnded,    // the input ended before a record's type and length
  atRecord,      // at a record with a fault (see WalkedRecord)
  verdictKnown,  // a fault before the key header decided it
};

// What a walk over the header records gets told of, record by record. The
// defaults are decryption's: stop at the key header (or at the first
// fault), fetching only each record's type and length and the key index.
class HeaderVisitor {
 public:
  virtual ~HeaderVisitor() = default;
  // Every record, fetched whole, to the end of the headers (the report).
  virtual bool everyRecord() const { return false; }
  // The walk stops at the first record that starts at or past this offset.
  virtual uint64_t limit() const { return UINT64_MAX; }
  virtual void visit(const WalkedRecord&) {}
  virtual void stopped(WalkStop, uint64_t /*offset*/) {}
};

struct HeaderWalk {
  // Tovimar's verdict on the headers: ok once a key header came before any
  // fault, damagedHeader after a fault before it, noKeyHeader when there was
  // none (or none before the visitor's limit: see truncated).
  XritStatus status = XritStatus::noKeyHeader;
  uint32_t keyIndex = 0;
  uint64_t keyHeaderOffset = 0;  // where the key header record begins
  bool inputEnded = false;       // the input ended inside the headers
  bool truncated = false;        // the walk stopped at the visitor's limit
};

// The one walk over the header records, from offset 0 up to `headerLength`
// (the total header length), moving each time by the record's header record
// length. A fault before the first key header makes the headers damaged; one
// after it changes nothing, as decryption stops there.
HeaderWalk walkHeaders(uint64_t headerLength, const HeaderFetch& fetch, HeaderVisitor& visitor);

struct KeyIndexResult {
  XritStatus status = XritStatus::ok;
  uint32_t keyIndex = 0;
  size_t keyHeaderOffset = 0;  // where the key header record begins
};

// The walk over headers held whole in memory, as decryption walks them.
KeyIndexResult findKeyIndex(std::span<const uint8_t> headers);

// The primary header's two lengths, checked against the file's size when it
// is known: a header length below 16 bytes or past the end is damaged.
struct PrimaryHeaderCheck {
  XritStatus status = XritStatus::ok;
  uint32_t totalHeaderLength = 0;
  int64_t dataFieldBits = 0;
};
PrimaryHeaderCheck checkPrimaryHeader(std::span<const uint8_t> first16,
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

// Decryption's walk over an XRIT file's headers: the primary header, the
// header records up to the key header, and the data field's length, checked
// against the file's size where it is known.
XritParse readXritHeaders(const HeaderFetch& fetch, std::optional<uint64_t> fileSize);

// readXritHeaders() over headers held in memory (the primary header
// first), the file's size known or not.
XritParse parseXritHeaders(std::span<const uint8_t> headers, std::optional<uint64_t> fileSize);

// Takes the header fields of a whole XRIT file held in memory and checks that
// the headers and the data field lie inside it.
XritParse parseXritFile(std::span<const uint8_t> file);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_XRIT_HEADER_H
