#include "utils/common/format/xrit_records.h"

#include "utils/common/format/byte_order.h"

namespace xrit {

bool ByteCursor::fits(size_t size) {
  if (!overrun_ && bytes_.size() - at_ >= size) return true;
  overrun_ = true;
  return false;
}

uint8_t ByteCursor::u8() { return fits(1) ? bytes_[at_++] : 0; }

uint16_t ByteCursor::u16() {
  if (!fits(2)) return 0;
  uint16_t value = *readBigEndian16(bytes_, at_);
  at_ += 2;
  return value;
}

uint32_t ByteCursor::u32() {
  if (!fits(4)) return 0;
  uint32_t value = *readBigEndian32(bytes_, at_);
  at_ += 4;
  return value;
}

uint64_t ByteCursor::u64() {
  if (!fits(8)) return 0;
  uint64_t value = *readBigEndian64(bytes_, at_);
  at_ += 8;
  return value;
}

std::span<const uint8_t> ByteCursor::take(size_t size) {
  if (!fits(size)) return {};
  std::span<const uint8_t> taken = bytes_.subspan(at_, size);
  at_ += size;
  return taken;
}

std::optional<RecordHead> RecordHead::read(std::span<const uint8_t> bytes) {
  ByteCursor cursor(bytes);
  RecordHead head;
  head.type = cursor.u8();
  head.length = cursor.u16();
  if (!cursor.ok()) return std::nullopt;
  return head;
}

std::optional<PrimaryHeader> PrimaryHeader::read(std::span<const uint8_t> bytes) {
  ByteCursor cursor(bytes);
  cursor.take(RecordHead::kSize);
  PrimaryHeader header;
  header.fileTypeCode = cursor.u8();
  header.totalHeaderLength = cursor.u32();
  header.dataFieldBits = cursor.u64();
  if (!cursor.ok()) return std::nullopt;
  return header;
}

bool PrimaryHeader::declared(std::span<const uint8_t> bytes) {
  std::optional<RecordHead> head = RecordHead::read(bytes);
  return bytes.size() >= kLength && head->type == kType && head->length == kLength;
}

std::optional<KeyHeader> KeyHeader::read(std::span<const uint8_t> bytes) {
  ByteCursor cursor(bytes);
  cursor.take(kKeyIndexOffset);
  KeyHeader header;
  header.keyIndex = cursor.u32();
  if (!cursor.ok()) return std::nullopt;
  return header;
}

bool writeKeyIndex(std::span<uint8_t> headers, size_t keyHeaderOffset, uint32_t keyIndex) {
  if (keyHeaderOffset > headers.size() ||
      headers.size() - keyHeaderOffset < KeyHeader::kMinLength) {
    return false;
  }
  std::span<uint8_t> field = headers.subspan(keyHeaderOffset + KeyHeader::kKeyIndexOffset, 4);
  for (size_t i = 0; i < field.size(); ++i) {
    field[i] = static_cast<uint8_t>(keyIndex >> (24 - 8 * i));
  }
  return true;
}

namespace {

ImageStructure readImageStructure(ByteCursor& cursor) {
  ImageStructure record;
  record.bitsPerPixel = cursor.u8();
  record.columns = cursor.u16();
  record.lines = cursor.u16();
  record.compressionFlag = cursor.u8();
  return record;
}

ImageNavigation readImageNavigation(ByteCursor& cursor) {
  ImageNavigation record;
  std::span<const uint8_t> name = cursor.take(32);
  std::string projection(name.begin(), name.end());
  projection.erase(projection.find_last_not_of(std::string_view(" \0", 2)) + 1);
  record.projectionName = std::move(projection);
  record.columnScalingFactor = static_cast<int32_t>(cursor.u32());
  record.lineScalingFactor = static_cast<int32_t>(cursor.u32());
  record.columnOffset = static_cast<int32_t>(cursor.u32());
  record.lineOffset = static_cast<int32_t>(cursor.u32());
  return record;
}

TimeStamp readTimeStamp(ByteCursor& cursor) {
  TimeStamp record;
  record.pField = cursor.u8();
  record.days = cursor.u16();
  record.milliseconds = cursor.u32();
  return record;
}

MissionSpecific readMissionSpecific(uint8_t type, ByteCursor& cursor) {
  MissionSpecific record;
  record.type = type;
  record.contents = cursor.rest();
  if (type == SegmentIdentification::kType &&
      record.contents.size() + RecordHead::kSize == SegmentIdentification::kLength) {
    ByteCursor segment(record.contents);
    record.segment = SegmentIdentification{segment.u8(), segment.u8(), segment.u16()};
  }
  return record;
}

// The record of a type that has one fixed length, or WrongLength.
template <typename Record, typename Read>
HeaderRecord fixedLength(std::span<const uint8_t> record, ByteCursor& cursor, Read read) {
  if (record.size() != Record::kLength) return WrongLength{Record::kType, Record::kLength, false};
  return read(cursor);
}

}  // namespace

std::optional<HeaderRecord> readRecord(std::span<const uint8_t> bytes) {
  std::optional<RecordHead> head = RecordHead::read(bytes);
  if (!head || head->length < RecordHead::kSize || bytes.size() < head->length) {
    return std::nullopt;
  }
  std::span<const uint8_t> record = bytes.first(head->length);
  ByteCursor cursor(record);
  cursor.take(RecordHead::kSize);
  switch (head->type) {
    case PrimaryHeader::kType:
      return fixedLength<PrimaryHeader>(record, cursor,
                                        [&](ByteCursor&) { return *PrimaryHeader::read(record); });
    case ImageStructure::kType:
      return fixedLength<ImageStructure>(record, cursor, readImageStructure);
    case ImageNavigation::kType:
      return fixedLength<ImageNavigation>(record, cursor, readImageNavigation);
    case ImageDataFunction::kType:
      return ImageDataFunction{cursor.rest()};
    case Annotation::kType:
      return Annotation{cursor.rest()};
    case TimeStamp::kType:
      return fixedLength<TimeStamp>(record, cursor, readTimeStamp);
    case AncillaryText::kType:
      return AncillaryText{cursor.rest()};
    case KeyHeader::kType:
      if (record.size() < KeyHeader::kMinLength) {
        return WrongLength{KeyHeader::kType, KeyHeader::kMinLength, true};
      }
      return *KeyHeader::read(record);
    default:
      break;
  }
  if (head->type < MissionSpecific::kFirstType) return UnknownRecord{head->type};
  return readMissionSpecific(head->type, cursor);
}

const char* recordTypeName(uint8_t type) {
  switch (type) {
    case PrimaryHeader::kType:
      return "primary header";
    case ImageStructure::kType:
      return "image structure";
    case ImageNavigation::kType:
      return "image navigation";
    case ImageDataFunction::kType:
      return "image data function";
    case Annotation::kType:
      return "annotation";
    case TimeStamp::kType:
      return "time stamp";
    case AncillaryText::kType:
      return "ancillary text";
    case KeyHeader::kType:
      return "key header";
    default:
      break;
  }
  return type >= MissionSpecific::kFirstType ? "mission-specific" : "";
}

const char* fileTypeName(uint8_t code) {
  switch (code) {
    case 0:
      return "image";
    case 1:
      return "service message";
    case 2:
      return "alphanumeric text";
    case 3:
      return "encryption key message";
    default:
      break;
  }
  return code >= 128 ? "mission-specific" : "";
}

const char* compressionName(uint8_t flag) {
  switch (flag) {
    case 0:
      return "none";
    case 1:
      return "lossless";
    case 2:
      return "lossy";
    default:
      break;
  }
  return "";
}

}  // namespace xrit
