/*
 * Steps through header records by their own lengths to find the key index, then checks that the
 * data field fits. The parse functions all end in readXritHeaders(), which checks the primary
 * header, walks the records and checks the data field, and stops at the first of these that fails.
 * Bytes come through a fetch callback, where fewer bytes than asked for mean that the input ended.
 * A visitor sees the records as they pass and decides whether the walk goes on after the verdict.
 */
#include "utils/Tovimar/xrit_header.h"

#include <algorithm>
#include <limits>

namespace xrit {

namespace {

// The bytes of `bytes` at `offset`, up to `size` of them.
std::span<const uint8_t> inMemory(std::span<const uint8_t> bytes, uint64_t offset, size_t size) {
  // Tested before the subtraction below, which would wrap for an offset past the end. Of 20 bytes,
  // offset 18 and size 3 give the last 2.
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

HeaderWalk walkHeaders(uint64_t headerLength, const HeaderFetch& fetch, HeaderVisitor& visitor) {
  HeaderWalk walk;
  bool decided = false;  // a key header or a fault came: the verdict is known
  // The first verdict stands: damage found after a good key header still reaches the visitor as a
  // record's fault, but leaves the status ok.
  auto fault = [&] {
    if (!decided) walk.status = XritStatus::damagedHeader;
    decided = true;
  };
  const bool whole = visitor.everyRecord();
  uint64_t offset = 0;
  auto stop = [&](WalkStop why) {
    visitor.stopped(why, offset);
    return walk;
  };
  while (offset < headerLength) {
    if (offset >= visitor.limit()) {
      walk.truncated = true;
      return stop(WalkStop::limit);
    }
    // The record's type and length must both lie inside the headers.
    if (headerLength - offset < RecordHead::kSize) {
      fault();
      return stop(WalkStop::insideHead);
    }
    WalkedRecord record{offset, {}, fetch(offset, RecordHead::kSize)};
    if (record.bytes.size() < RecordHead::kSize) {
      walk.inputEnded = true;
      fault();
      return stop(WalkStop::inputEnded);
    }
    record.head = *RecordHead::read(record.bytes);
    const size_t length = record.head.length;
    // A length below the head's own size is refused because a length of 0 would hold the walk at
    // this offset forever. Comparing with what is left avoids a sum: at offset 30 of 40, a length
    // of 10 fits and 11 is past the headers.
    if (length < RecordHead::kSize || length > headerLength - offset) {
      record.fault = length < RecordHead::kSize ? RecordFault::tooShort : RecordFault::pastHeaders;
      fault();
      visitor.visit(record);
      return stop(WalkStop::atRecord);
    }
    const size_t want = bytesWanted(record.head, whole);
    // Asks for the same offset again, now with more bytes, so a fetch must be able to serve one
    // offset twice in a row.
    if (want > RecordHead::kSize) record.bytes = fetch(offset, want);
    const bool cut = record.bytes.size() < want;
    // Comes before the cut is dealt with: when whole records are fetched, a key header cut after
    // its key index still gives ok, as the fault() below then changes nothing. Later key headers
    // are passed over.
    if (record.head.type == KeyHeader::kType && !decided) {
      std::optional<KeyHeader> key;
      if (length >= KeyHeader::kMinLength) key = KeyHeader::read(record.bytes);
      if (key) {
        walk = {XritStatus::ok, key->keyIndex, offset, walk.inputEnded, false};
        decided = true;
      }
    }
    if (cut) {
      record.fault = RecordFault::cut;
      walk.inputEnded = true;
    }
    // A key header too short for its key index is damaged.
    if (cut || (record.head.type == KeyHeader::kType && length < KeyHeader::kMinLength)) fault();
    visitor.visit(record);
    if (cut) return stop(WalkStop::atRecord);
    // A visitor that wants every record is taken on to the end of the headers, though the verdict
    // can no longer change.
    if (decided && !whole) {
      return stop(walk.status == XritStatus::ok ? WalkStop::keyHeader : WalkStop::verdictKnown);
    }
    offset += length;
  }
  return stop(WalkStop::headersEnd);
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
  // A length with its top bit set is negative here, and checkDataField() refuses it.
  header.dataFieldBits = static_cast<int64_t>(primary->dataFieldBits);
  return header;
}

XritStatus checkDataField(XritFields& fields, std::optional<uint64_t> fileSize) {
  if (fields.dataFieldBits < 0) return XritStatus::dataFieldExceedsFile;
  // Both terms are far below 2^63, so the sum cannot wrap.
  uint64_t byteCount = static_cast<uint64_t>(fields.dataFieldBits) / 8;
  uint64_t end = uint64_t{fields.totalHeaderLength} + byteCount;
  // With 100 header bytes and 807 bits, the field has 100 whole bytes and ends at 200: a file of
  // 200 bytes passes, one of 199 does not. The int limit holds even without a file size, since the
  // count is narrowed to 32 bits below.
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
  // Starts at offset 0 again, as the primary header is itself a record whose length leads to the
  // next one.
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

// `headers` may end before the data field, which is checked against `fileSize` and not against the
// span. The span must still reach through the key index, or the walk ends as damaged.
XritParse parseXritHeaders(std::span<const uint8_t> headers, std::optional<uint64_t> fileSize) {
  return readXritHeaders(
      [headers](uint64_t offset, size_t size) { return inMemory(headers, offset, size); },
      fileSize);
}

XritParse parseXritFile(std::span<const uint8_t> file) {
  return parseXritHeaders(file, file.size());
}

}  // namespace xrit
