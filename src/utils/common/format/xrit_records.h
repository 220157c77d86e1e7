// The header records of an XRIT file, one type per record kind, each read in
// one place from the record's bytes (its type and length included).
//
// An XRIT file is a run of header records followed by the data field. Every
// record starts with its type (1 byte) and its whole length (2 bytes, those
// 3 bytes included); the fields follow, as the CGMS LRIT/HRIT format lays
// them out:
//   0 primary header (16): file type code (1), total header length (4),
//     data field length in bits (8)
//   1 image structure (9): bits per pixel (1), columns (2), lines (2),
//     compression flag (1: 0 none, 1 lossless, 2 lossy)
//   2 image navigation (51): projection name (32 characters), column and
//     line scaling factors, column and line offsets (4 each, signed)
//   3 image data function, 4 annotation, 6 ancillary text (any length): text
//   5 time stamp (10): CCSDS day-segmented time, a P-field, days since
//     1958-01-01 (2), milliseconds of the day (4)
//   7 key header (7 or more): key index (4)
//   128 and up, mission-specific (any length); one of type 128 and 7 bytes
//     is a segment identification: segment number (1), number of segments
//     (1), the segment's first line (2). A type-128 record of another
//     length is laid out in a way not known here (image_segment.h).
// A record whose length does not fit its type is not read (WrongLength).
#ifndef XRIT_COMMON_FORMAT_XRIT_RECORDS_H
#define XRIT_COMMON_FORMAT_XRIT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace xrit {

// Reads big-endian numbers front to back, never past the end of its bytes:
// a read that does not fit gives 0 and marks the cursor as overrun.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // The next `size` bytes; empty (and overrun) when fewer are left.
  std::span<const uint8_t> take(size_t size);
  std::span<const uint8_t> rest() { return take(bytes_.size() - at_); }

  bool ok() const { return !overrun_; }

 private:
  bool fits(size_t size);

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool overrun_ = false;
};

// The 3 bytes every record starts with.
struct RecordHead {
  static constexpr size_t kSize = 3;
  uint8_t type = 0;
  uint16_t length = 0;  // the whole record's, as it declares it
  static std::optional<RecordHead> read(std::span<const uint8_t> bytes);
};

struct PrimaryHeader {
  static constexpr uint8_t kType = 0;
  static constexpr size_t kLength = 16;
  uint8_t fileTypeCode = 0;
  uint32_t totalHeaderLength = 0;  // in bytes; the data field starts here
  uint64_t dataFieldBits = 0;
  // Reads the fields from the first 16 bytes, whatever type and length
  // they declare: Tovimar takes the two lengths from there as they stand.
  static std::optional<PrimaryHeader> read(std::span<const uint8_t> bytes);
  // Whether the first 16 bytes declare a primary header: type 0, length 16.
  static bool declared(std::span<const uint8_t> bytes);
};

struct ImageStructure {
  static constexpr uint8_t kType = 1;
  static constexpr size_t kLength = 9;
  uint8_t bitsPerPixel = 0;
  uint16_t columns = 0;
  uint16_t lines = 0;
  uint8_t compressionFlag = 0;
};

struct ImageNavigation {
  static constexpr uint8_t kType = 2;
  static constexpr size_t kLength = 51;
  std::string projectionName;  // without its trailing spaces and NULs
  int32_t columnScalingFactor = 0;
  int32_t lineScalingFactor = 0;
  int32_t columnOffset = 0;
  int32_t lineOffset = 0;
};

// The three text records: their text, as bytes (any length, any encoding).
struct ImageDataFunction {
  static constexpr uint8_t kType = 3;
  std::span<const uint8_t> text;
};
struct Annotation {
  static constexpr uint8_t kType = 4;
  std::span<const uint8_t> text;
};
struct AncillaryText {
  static constexpr uint8_t kType = 6;
  std::span<const uint8_t> text;
};

struct TimeStamp {
  static constexpr uint8_t kType = 5;
  static constexpr size_t kLength = 10;
  static constexpr uint8_t kDaySegmented = 0x40;  // the CCSDS P-field of this layout
  uint8_t pField = 0;
  uint16_t days = 0;  // since 1958-01-01
  uint32_t milliseconds = 0;
};

struct KeyHeader {
  static constexpr uint8_t kType = 7;
  static constexpr size_t kMinLength = 7;
  static constexpr size_t kKeyIndexOffset = 3;  // from the record's start
  uint32_t keyIndex = 0;
  // The key index of the record at the start of `bytes`, which need hold
  // no more of it than that.
  static std::optional<KeyHeader> read(std::span<const uint8_t> bytes);
};

// Writes `keyIndex` into the key header that begins at `keyHeaderOffset` of
// `headers`; false (and nothing written) when its key index lies outside.
bool writeKeyIndex(std::span<uint8_t> headers, size_t keyHeaderOffset, uint32_t keyIndex);

struct SegmentIdentification {
  static constexpr uint8_t kType = 128;
  static constexpr size_t kLength = 7;
  uint8_t segmentNumber = 0;
  uint8_t segmentCount = 0;
  uint16_t firstLine = 0;
};

struct MissionSpecific {
  static constexpr uint8_t kFirstType = 128;
  uint8_t type = 0;
  std::span<const uint8_t> contents;             // after type and length
  std::optional<SegmentIdentification> segment;  // type 128, 7 bytes
};

// A record of a known type whose length does not fit it.
struct WrongLength {
  uint8_t type = 0;
  size_t expected = 0;
  bool atLeast = false;  // `expected` is the least length (a key header)
};

// Types 8 to 127, which the format leaves unassigned here.
struct UnknownRecord {
  uint8_t type = 0;
};

using HeaderRecord =
    std::variant<PrimaryHeader, ImageStructure, ImageNavigation, ImageDataFunction, Annotation,
                 TimeStamp, AncillaryText, KeyHeader, MissionSpecific, WrongLength, UnknownRecord>;

// The record that `bytes` hold whole; the spans in it point into `bytes`.
// Nothing when `bytes` are shorter than their declared length or than 3.
std::optional<HeaderRecord> readRecord(std::span<const uint8_t> bytes);

// The format's names: a record type's ("" for an unassigned one), a file
// type code's and a compression flag's ("" where the format names none).
const char* recordTypeName(uint8_t type);
const char* fileTypeName(uint8_t code);
const char* compressionName(uint8_t flag);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_XRIT_RECORDS_H
