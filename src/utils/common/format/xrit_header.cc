#include "utils/common/format/xrit_header.h"

#include <algorithm>
#include <limits>

namespace xrit {

namespace {

// The bytes of `bytes` at `offset`, up to `size` of them.
std::span<const uint8_t> inMemory(std::span<const uint8_t> bytes, uint64_t offset, size_t size) {
  if (offset >= bytes.size()) return {};
  return bytes.subspan(static_cast<size_t>(offset))
      .first(std::min<size_t>(size, bytes.size() - static_cast<size_t>(offset)));
}

// How much of a record the walk fetches: all of it for a visitor that wants
// every record, else no more than decryption reads.
size_t bytesWanted(const RecordHead& head, bool whole) {
  if (whole) return head.length;
  if (head.type == KeyHeader::kType) return std::min<size_t>(head.length, KeyHeader::kMinLength);
  return RecordHead::kSize;
}

}  // namespace

namespace {

// The walk's state: where it is, and whether the verdict is known.
class Walker {
 public:
  Walker(uint64_t headerLength, const HeaderFetch& fetch, HeaderVisitor& visitor)
      : headerLength_(headerLength), fetch_(fetch), visitor_(visitor) {}

  HeaderWalk run() {
    std::optional<WalkStop> stop;
    while (!stop && offset_ < headerLength_) stop = step();
    visitor_.stopped(stop.value_or(WalkStop::headersEnd), offset_);
    return walk_;
  }

 private:
  // The first fault before the key header decides the verdict.
  void fault() {
    if (!decided_) walk_.status = XritStatus::damagedHeader;
    decided_ = true;
  }

  // The record at offset_; why the walk stops there, or nothing to go on.
  std::optional<WalkStop> step() {
    if (offset_ >= visitor_.limit()) {
      walk_.truncated = true;
      return WalkStop::limit;
    }
    // The record's type and length must both lie inside the headers.
    if (headerLength_ - offset_ < RecordHead::kSize) {
      fault();
      return WalkStop::insideHead;
    }
    WalkedRecord record{offset_, {}, fetch_(offset_, RecordHead::kSize)};
    if (record.bytes.size() < RecordHead::kSize) {
      walk_.inputEnded = true;
      fault();
      return WalkStop::inputEnded;
    }
    record.head = *RecordHead::read(record.bytes);
    const size_t length = record.head.length;
    if (length < RecordHead::kSize || length > headerLength_ - offset_) {
      record.fault = length < RecordHead::kSize ? RecordFault::tooShort : RecordFault::pastHeaders;
      fault();
      visitor_.visit(record);
      return WalkStop::atRecord;
    }
    const size_t want = bytesWanted(record.head, visitor_.everyRecord());
    if (want > RecordHead::kSize) record.bytes = fetch_(offset_, want);
    if (record.bytes.size() < want) {
      record.fault = RecordFault::cut;
      walk_.inputEnded = true;
    }
    if (record.head.type == KeyHeader::kType) takeKeyHeader(record);
    if (record.fault != RecordFault::none) fault();
    visitor_.visit(record);
    if (record.fault != RecordFault::none) return WalkStop::atRecord;
    if (decided_ && !visitor_.everyRecord()) {
      return walk_.status == XritStatus::ok ? WalkStop::keyHeader : WalkStop::verdictKnown;
    }
    offset_ += length;
    return std::nullopt;
  }

  // The first key header before any fault gives the key index, even where
  // the input ends past its key index; one too short for it is damaged.
  void takeKeyHeader(const WalkedRecord& record) {
    if (decided_) return;
    if (record.head.length < KeyHeader::kMinLength) return fault();
    if (std::optional<KeyHeader> key = KeyHeader::read(record.bytes)) {
      walk_.status = XritStatus::ok;
      walk_.keyIndex = key->keyIndex;
      walk_.keyHeaderOffset = offset_;
      decided_ = true;
    }
  }

  const uint64_t headerLength_;
  const HeaderFetch& fetch_;
  HeaderVisitor& visitor_;
  uint64_t offset_ = 0;
  bool decided_ = false;  // a key header or a fault came: the verdict is known
  HeaderWalk walk_;
};

}  // namespace

HeaderWalk walkHeaders(uint64_t headerLength, const HeaderFetch& fetch, HeaderVisitor& visitor) {
  return Walker(headerLength, fetch, visitor).run();
}

KeyIndexResult findKeyIndex(std::span<const uint8_t> headers) {
  HeaderVisitor decryption;
  HeaderWalk walk = walkHeaders(
      headers.size(),
      [headers](uint64_t offset, size_t size) { return inMemory(headers, offset, size); },
      decryption);
  return {walk.status, walk.keyIndex, static_cast<size_t>(walk.keyHeaderOffset)};
}

PrimaryHeaderCheck checkPrimaryHeader(std::span<const uint8_t> first16,
                                      std::optional<uint64_t> fileSize) {
  PrimaryHeaderCheck header;
  std::optional<PrimaryHeader> primary = PrimaryHeader::read(first16);
  if (!primary || primary->totalHeaderLength < kPrimaryHeaderSize ||
      (fileSize && primary->totalHeaderLength > *fileSize)) {
    header.status = XritStatus::damagedHeader;
    return header;
  }
  header.totalHeaderLength = primary->totalHeaderLength;
  header.dataFieldBits = static_cast<int64_t>(primary->dataFieldBits);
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
  PrimaryHeaderCheck primary = checkPrimaryHeader(fetch(0, kPrimaryHeaderSize), fileSize);
  if (primary.status != XritStatus::ok) {
    result.status = primary.status;
    return result;
  }
  XritFields& fields = result.fields;
  fields.totalHeaderLength = primary.totalHeaderLength;
  fields.dataFieldBits = primary.dataFieldBits;

  HeaderVisitor decryption;
  HeaderWalk walk = walkHeaders(fields.totalHeaderLength, fetch, decryption);
  if (walk.status != XritStatus::ok) {
    result.status = walk.status;
    return result;
  }
  fields.keyIndex = walk.keyIndex;
  fields.keyHeaderOffset = static_cast<size_t>(walk.keyHeaderOffset);
  result.status = checkDataField(fields, fileSize);
  return result;
}

XritParse parseXritHeaders(std::span<const uint8_t> headers, std::optional<uint64_t> fileSize) {
  return readXritHeaders(
      [headers](uint64_t offset, size_t size) { return inMemory(headers, offset, size); },
      fileSize);
}

XritParse parseXritFile(std::span<const uint8_t> file) {
  return parseXritHeaders(file, file.size());
}

}  // namespace xrit
