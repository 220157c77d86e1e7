#include "utils/Tovimar/header_report.h"

#include <algorithm>
#include <cstdio>

#include "cipher/des.h"
#include "utils/Tovimar/key_search.h"
#include "utils/Tovimar/xrit_header.h"
#include "utils/common/byte_order.h"
#include "utils/common/file_guess.h"
#include "utils/common/file_io.h"
#include "utils/common/json.h"
#include "utils/common/key_message.h"
#include "utils/common/key_table.h"

namespace xrit {

namespace {

// A stream that starts with no primary header is read this far, one byte
// past a key message, to tell the two key files by where they end.
constexpr size_t kSniffBytes = kKeyMessageSize + 1;
// The data field bytes the picture test looks at: two DES blocks.
constexpr size_t kFieldStartBytes = 2 * DES::kBlockSize;
// checkFieldStart() hands the picture test at most kFieldStartBytes, so a longer signature could
// never be matched.
static_assert(kPictureSignatureBytes <= kFieldStartBytes);

// The result is dereferenced untested: the caller must know that two bytes lie at the offset. Both
// callers pass a key file read whole, or offsets bounded by walkedEntries().
uint16_t unsigned16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(*readBigEndian16(bytes, offset));
}

// Upper case with one space between bytes, so 0x0A 0xFF gives "0A FF". keyFileJson() takes the
// spaces out again.
std::string hexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The input front to back: the bytes read ahead to recognise the file, then
// the rest as it is fetched. Fetches never go backward.
class Source {
 public:
  Source(const ReportRead& read) : read_(read) {}

  enum class Got { all, ended, failed };

  // Reads the first bytes, up to `size` of them.
  Got readHead(size_t size) {
    size_t have = head_.size();
    head_.resize(std::max(have, size));
    Got got = readInto(head_.data() + have, head_.size() - have);
    head_.resize(have + lastCount_);
    position_ = head_.size();
    return got;
  }
  const std::vector<uint8_t>& head() const { return head_; }

  // The `size` bytes at `offset`, into `out`.
  Got fetch(uint64_t offset, size_t size, std::vector<uint8_t>& out) {
    out.resize(size);
    size_t fromHead = 0;
    if (offset < head_.size()) {
      fromHead = static_cast<size_t>(std::min<uint64_t>(size, head_.size() - offset));
      std::copy_n(head_.begin() + static_cast<ptrdiff_t>(offset), fromHead, out.begin());
    }
    if (fromHead == size) return Got::all;
    Got skipped = skipTo(offset + fromHead);
    if (skipped != Got::all) {
      out.resize(fromHead);
      return skipped;
    }
    Got got = readInto(out.data() + fromHead, size - fromHead);
    out.resize(fromHead + lastCount_);
    return got;
  }

 private:
  Got readInto(uint8_t* data, size_t size) {
    lastCount_ = 0;
    if (size == 0) return Got::all;
    std::optional<size_t> n = read_(data, size);
    if (!n) return Got::failed;
    lastCount_ = *n;
    position_ += *n;
    return *n == size ? Got::all : Got::ended;
  }

  Got skipTo(uint64_t offset) {
    uint8_t discard[16 * 1024];
    while (position_ < offset) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, offset - position_));
      Got got = readInto(discard, want);
      if (got != Got::all) return got;
    }
    return Got::all;
  }

  const ReportRead& read_;
  std::vector<uint8_t> head_;
  uint64_t position_ = 0;
  size_t lastCount_ = 0;
};

const char* recordName(uint8_t type) {
  switch (type) {
    case 0:
      return "primary header";
    case 1:
      return "image structure";
    case 2:
      return "image navigation";
    case 3:
      return "image data function";
    case 4:
      return "annotation";
    case 5:
      return "time stamp";
    case 6:
      return "ancillary text";
    case 7:
      return "key header";
    default:
      break;
  }
  return type >= 128 ? "mission-specific" : "";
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

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 0000-03-01 instead of 1970-01-01, so that each counted year ends with February and
  // a leap day falls last. Day 0 of the CCSDS count arrives as -4383 and becomes 715085: era 4,
  // day 130697 of the era, year 357, day 306 of that year, which comes out as 1958-01-01.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // moved down first: -1 gives era -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400, a year too far.
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. Five months from March on hold 31+30+31+30+31 = 153 days, which
  // gives the month and its first day without a table.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February close the counted year that began in the previous March, so they belong
  // to the next civil year.
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// 1958-01-01, the CCSDS epoch, is 4383 days before 1970-01-01.
constexpr int64_t kCcsdsEpochDays = -4383;
constexpr uint32_t kMillisecondsPerDay = 86400000;

// A CCSDS day-segmented time as ISO 8601 UTC; a leap second shows as :60.
std::string ccsdsTime(uint16_t days, uint32_t milliseconds) {
  int64_t year;
  unsigned month, day;
  civilFromDays(kCcsdsEpochDays + days, year, month, day);
  // Holds a leap second on the last second of its day, so hour and minute stay 23:59, and the
  // extra second is added below. 86400500 gives 23:59:59, then second 60, and the fraction .500
  // from the unclamped value: 23:59:60.500. The caller must refuse 86401000 and more, which would
  // still show as :60.
  uint32_t ms = std::min(milliseconds, kMillisecondsPerDay - 1);
  unsigned second = ms / 1000 % 60 + (milliseconds >= kMillisecondsPerDay ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(year), month, day, ms / 3600000, ms / 60000 % 60, second,
                milliseconds % 1000);
  return text;
}

// The parameter's type picks the alternative that valueText() and valueJson() find in the field:
// signed values come here, the others go to addUnsigned().
void addNumber(RecordReport& record, const char* name, int64_t value) {
  record.fields.push_back({name, value});
}
void addUnsigned(RecordReport& record, const char* name, uint64_t value) {
  record.fields.push_back({name, value});
}
void addText(RecordReport& record, const char* name, std::string value) {
  record.fields.push_back({name, std::move(value)});
}

// Returns the text as shown, cut to kMaxReportedTextBytes, so an annotation taken from it has the
// same bound. The text_truncated field is added only when something was cut.
std::string boundedText(std::span<const uint8_t> bytes, RecordReport& record) {
  size_t shown = std::min(bytes.size(), kMaxReportedTextBytes);
  std::string text(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(shown));
  addText(record, "text", text);
  if (shown < bytes.size()) record.fields.push_back({"text_truncated", true});
  return text;
}

// Decodes a whole record (type and length included) into `record`.
void decodeRecord(std::span<const uint8_t> bytes, RecordReport& record, XritReport& xrit) {
  auto fixedLength = [&](size_t expected) {
    if (bytes.size() == expected) return true;
    record.problem =
        "not decoded: a " + record.name + " is " + std::to_string(expected) + " bytes long";
    return false;
  };
  const uint8_t type = record.type;
  std::span<const uint8_t> contents = bytes.subspan(3);
  switch (type) {
    case 0:
      if (!fixedLength(kPrimaryHeaderSize)) return;
      addUnsigned(record, "file_type_code", bytes[3]);
      if (*fileTypeName(bytes[3])) addText(record, "file_type", fileTypeName(bytes[3]));
      addUnsigned(record, "total_header_length", *readBigEndian32(bytes, 4));
      addUnsigned(record, "data_field_bits", *readBigEndian64(bytes, 8));
      break;
    case 1:
      if (!fixedLength(9)) return;
      addUnsigned(record, "bits_per_pixel", bytes[3]);
      addUnsigned(record, "columns", unsigned16(bytes, 4));
      addUnsigned(record, "lines", unsigned16(bytes, 6));
      addUnsigned(record, "compression_flag", bytes[8]);
      if (*compressionName(bytes[8])) addText(record, "compression", compressionName(bytes[8]));
      break;
    case 2: {
      if (!fixedLength(51)) return;
      std::string name(bytes.begin() + 3, bytes.begin() + 35);
      name.erase(name.find_last_not_of(std::string_view(" \0", 2)) + 1);
      addText(record, "projection_name", std::move(name));
      const char* names[] = {"column_scaling_factor", "line_scaling_factor", "column_offset",
                             "line_offset"};
      for (size_t i = 0; i < 4; ++i) {
        addNumber(record, names[i], static_cast<int32_t>(*readBigEndian32(bytes, 35 + 4 * i)));
      }
      break;
    }
    case 3:
    case 6:
      boundedText(contents, record);
      break;
    case 4: {
      std::string text = boundedText(contents, record);
      if (!xrit.annotation) xrit.annotation = std::move(text);
      break;
    }
    case 5: {
      if (!fixedLength(10)) return;
      uint16_t days = unsigned16(bytes, 4);
      uint32_t ms = *readBigEndian32(bytes, 6);
      if (bytes[3] != 0x40) {
        record.problem = "not decoded: not a CCSDS day-segmented time (P-field 0x40)";
        return;
      }
      if (ms >= kMillisecondsPerDay + 1000) {
        record.problem = "not decoded: the milliseconds lie past the end of the day";
        return;
      }
      std::string time = ccsdsTime(days, ms);
      addUnsigned(record, "p_field", bytes[3]);
      addUnsigned(record, "days", days);
      addUnsigned(record, "milliseconds", ms);
      addText(record, "time", time);
      if (!xrit.timeStamp) xrit.timeStamp = std::move(time);
      break;
    }
    case kKeyHeaderType:
      if (bytes.size() < kKeyHeaderMinLength) {
        record.problem = "not decoded: a key header is at least 7 bytes long";
        return;
      }
      addUnsigned(record, "key_index", *readBigEndian32(bytes, 3));
      break;
    default:
      if (type < 128) {
        record.problem = "not decoded: a type that this report does not know";
        return;
      }
      addText(record, "bytes_hex",
              hexBytes(contents.first(std::min(contents.size(), kMaxReportedHexBytes))));
      if (contents.size() > kMaxReportedHexBytes) {
        record.fields.push_back({"bytes_truncated", true});
      }
      if (bytes.size() == 7) {
        addUnsigned(record, "segment_number", bytes[3]);
        addUnsigned(record, "segment_count", bytes[4]);
        addUnsigned(record, "segment_first_line", unsigned16(bytes, 5));
      }
      break;
  }
  record.decoded = true;
}

// The entries Tovimar walks in a key table, as findDecryptionKey() walks them.
size_t walkedEntries(std::span<const uint8_t> table) {
  size_t entries = entriesToWalk(table);
  size_t complete =
      table.size() < kKeyTableHeaderSize ? 0 : (table.size() - kKeyTableHeaderSize) / kKeyEntrySize;
  return std::min(entries, complete);
}

// Which entries hold the file's key index, and what the first key that
// gives a picture gives. Keys and decrypted bytes are wiped after use.
void checkKeyTable(const KeyTableView& table, uint32_t keyIndex,
                   std::span<const uint8_t> fieldStart, XritReport& xrit) {
  xrit.tableChecked = true;
  size_t entries = walkedEntries(table.bytes);
  for (size_t i = 0; i < entries; ++i) {
    KeyEntry entry = *readKeyEntry(table.bytes, i);
    if (int32_t{entry.keyIndex} != static_cast<int32_t>(keyIndex)) {
      wipe(&entry, sizeof entry);
      continue;
    }
    xrit.tableEntries.push_back(i + 1);
    uint64_t key = entry.key;
    wipe(&entry, sizeof entry);
    if (xrit.pictureEntry) {
      wipe(&key, sizeof key);
      continue;
    }
    // The key search's own test, on the same bytes.
    DES des;
    std::optional<PictureKind> kind = pictureUnderKey(des, key, fieldStart);
    wipe(&key, sizeof key);
    if (kind && *kind != PictureKind::none) {
      xrit.picture = *kind;
      xrit.pictureEntry = i + 1;
    }
  }
}

// The entry count is reported as the table states it, while the index list covers only the entries
// that are walked, so the two may differ. Only the indexes go into the report.
void reportKeyTable(std::span<const uint8_t> bytes, FileReport& report) {
  report.kind = ReportedKind::keyTable;
  report.keyTable.entryCount = unsigned16(bytes, 0);
  size_t entries = walkedEntries(bytes);
  for (size_t i = 0; i < entries; ++i) {
    report.keyTable.keyIndexes.push_back(unsigned16(bytes, keyEntryOffset(i)));
  }
}

// Two decimal digits in one byte: 0x24 gives 2 * 10 + 4 = 24. Both halves must be 0 to 9, which
// bcdDate() checks first.
unsigned bcd(uint8_t byte) { return (byte >> 4) * 10 + (byte & 0xF); }

// The leading bytes as a date, where they are BCD digits (YYYY MM DD hh mm
// ss and two more) that make a valid date and time.
std::optional<std::string> bcdDate(std::span<const uint8_t, 8> bytes) {
  // All eight bytes must be digits, also the last, which is not part of the result.
  for (uint8_t b : bytes) {
    if ((b >> 4) > 9 || (b & 0xF) > 9) return std::nullopt;
  }
  unsigned year = bcd(bytes[0]) * 100 + bcd(bytes[1]), month = bcd(bytes[2]), day = bcd(bytes[3]),
           hour = bcd(bytes[4]), minute = bcd(bytes[5]), second = bcd(bytes[6]);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // The month is tested before it indexes kDays, and the order of the conditions keeps that so. 20
  // 24 02 29 12 30 45 00 passes, as 2024 is a leap year, and gives 2024-02-29T12:30:45; with 20 23
  // in front the day exceeds 28 and there is no date. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return text;
}

// Needs the whole message, as reportKeyFile() reads it. The leading bytes are kept raw beside the
// date, so they can be shown when they form no valid one.
void reportKeyMessage(std::span<const uint8_t> bytes, FileReport& report) {
  report.kind = ReportedKind::keyMessage;
  std::copy_n(bytes.begin(), 8, report.keyMessage.leadingBytes.begin());
  report.keyMessage.applicationTime = bcdDate(report.keyMessage.leadingBytes);
  for (size_t i = 0; i < kKeyRecordCount; ++i) {
    report.keyMessage.keyIndexes.push_back(unsigned16(bytes, keyRecordOffset(i)));
  }
}

ReportStatus statusOf(XritStatus status) {
  switch (status) {
    case XritStatus::damagedHeader:
      return ReportStatus::damagedHeader;
    case XritStatus::noKeyHeader:
      return ReportStatus::noKeyHeader;
    case XritStatus::dataFieldExceedsFile:
      return ReportStatus::dataFieldExceedsFile;
    case XritStatus::ok:
      break;
  }
  return ReportStatus::ok;
}

// Walks and decodes the records, then checks the data field, giving the
// verdict that Tovimar gives: the first fault in its order of checks.
void reportXrit(Source& source, std::optional<uint64_t> size, const KeyTableView* table,
                FileReport& report) {
  XritReport& xrit = report.xrit;
  const std::vector<uint8_t>& head = source.head();
  if (head.size() < kPrimaryHeaderSize) {
    report.status = ReportStatus::damagedHeader;
    return;
  }
  std::span<const uint8_t> first(head.data(), kPrimaryHeaderSize);
  xrit.primaryRead = true;
  xrit.totalHeaderLength = *readBigEndian32(first, 4);
  xrit.dataFieldBits = *readBigEndian64(first, 8);
  if (first[0] == 0 && unsigned16(first, 1) == kPrimaryHeaderSize) xrit.fileTypeCode = first[3];
  PrimaryHeader primary = checkPrimaryHeader(first, size);
  if (primary.status != XritStatus::ok) {
    report.status = statusOf(primary.status);
    return;
  }

  const uint64_t headerLength = primary.totalHeaderLength;
  std::optional<XritStatus> verdict;  // set by the first fault before the key header
  bool keyFound = false;
  bool endedInHeaders = false;
  bool readFailed = false;
  std::vector<uint8_t> bytes;  // the record being walked
  uint64_t offset = 0;
  // A fault before the key header is Tovimar's verdict; one after it is
  // shown but changes nothing, as Tovimar stops at the key header.
  auto damaged = [&] {
    if (!keyFound && !verdict) verdict = XritStatus::damagedHeader;
  };
  auto lost = [&](Source::Got got) {
    if (got == Source::Got::failed) readFailed = true;
    endedInHeaders = true;
    damaged();
  };
  auto keep = [&](RecordReport&& record) {
    if (xrit.records.size() < kMaxReportedRecords) {
      xrit.records.push_back(std::move(record));
    } else {
      ++xrit.recordsNotShown;
    }
  };
  while (offset < headerLength) {
    if (offset >= kMaxReportedHeaderBytes) {
      xrit.headersTruncated = true;
      break;
    }
    if (headerLength - offset < 3) {
      xrit.walkProblem =
          "the headers end inside a record's type and length, at offset " + std::to_string(offset);
      damaged();
      break;
    }
    Source::Got got = source.fetch(offset, 3, bytes);
    if (got != Source::Got::all) {
      xrit.walkProblem = "the file ends inside the headers, at offset " + std::to_string(offset);
      lost(got);
      break;
    }
    RecordReport record;
    record.offset = static_cast<uint32_t>(offset);
    record.type = bytes[0];
    record.length = unsigned16(bytes, 1);
    record.name = recordName(record.type);
    if (record.length < 3 || record.length > headerLength - offset) {
      record.problem = record.length < 3 ? "shorter than 3 bytes: the walk stops here"
                                         : "runs past the end of the headers: the walk stops here";
      damaged();
      keep(std::move(record));
      break;
    }
    std::vector<uint8_t> contents;
    got = source.fetch(offset + 3, record.length - 3u, contents);
    bytes.insert(bytes.end(), contents.begin(), contents.end());
    if (got != Source::Got::all) {
      // Tovimar reads no more of a key header than its key index.
      if (record.type == kKeyHeaderType && record.length >= kKeyHeaderMinLength &&
          bytes.size() >= kKeyHeaderMinLength && !keyFound && !verdict) {
        keyFound = true;
        xrit.keyIndex = *readBigEndian32(bytes, 3);
      }
      record.problem = "the file ends inside this record: the walk stops here";
      lost(got);
      keep(std::move(record));
      break;
    }
    decodeRecord(bytes, record, xrit);
    if (record.type == kKeyHeaderType && !keyFound && !verdict) {
      if (record.length < kKeyHeaderMinLength) {
        verdict = XritStatus::damagedHeader;
      } else {
        keyFound = true;
        xrit.keyIndex = *readBigEndian32(bytes, 3);
      }
    }
    keep(std::move(record));
    offset += bytes.size();
  }
  bytes.clear();
  bytes.shrink_to_fit();

  auto settle = [&](ReportStatus status) {
    report.status = readFailed ? ReportStatus::cannotRead : status;
  };
  if (verdict) return settle(statusOf(*verdict));
  if (!keyFound) {
    // Beyond 16 MiB of headers the verdict is not known; the report shows
    // what it walked.
    if (!xrit.headersTruncated) settle(ReportStatus::noKeyHeader);
    return;
  }
  XritFields fields;
  fields.totalHeaderLength = primary.totalHeaderLength;
  fields.dataFieldBits = primary.dataFieldBits;
  fields.keyIndex = *xrit.keyIndex;
  XritStatus field = checkDataField(fields, size);
  if (field != XritStatus::ok) return settle(statusOf(field));
  if (endedInHeaders) return settle(ReportStatus::damagedHeader);
  if (readFailed) return settle(ReportStatus::cannotRead);
  if (xrit.headersTruncated || (!table && fields.keyIndex != 0)) return;

  size_t want = std::min<size_t>(kFieldStartBytes, static_cast<size_t>(fields.dataFieldBytes));
  std::vector<uint8_t> start;
  Source::Got got = source.fetch(headerLength, want, start);
  if (got == Source::Got::failed) return settle(ReportStatus::cannotRead);
  if (got == Source::Got::ended) return settle(ReportStatus::dataFieldExceedsFile);
  if (fields.keyIndex == 0) xrit.clearPicture = pictureKindOf(start);
  if (table) checkKeyTable(*table, fields.keyIndex, start, xrit);
}

// ---- Text

// Paths and texts for a terminal: control characters, backslashes and
// bytes that are not UTF-8 escaped or replaced.
std::string displayText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    Utf8Step step = nextUtf8(text, at);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
    } else if (step.length > 1) {
      out.append(text, at, step.length);
    } else {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
    }
    at += step.length;
  }
  return out;
}

// Field names are written as JSON keys; the text report shows "bits_per_pixel" as "bits per
// pixel".
std::string spaced(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string valueText(const ReportField& field) {
  if (auto* text = std::get_if<std::string>(&field.value)) return displayText(*text);
  if (auto* number = std::get_if<int64_t>(&field.value)) return std::to_string(*number);
  if (auto* number = std::get_if<uint64_t>(&field.value)) return std::to_string(*number);
  // Reached once the other types are ruled out. std::get throws for anything but a bool, so a new
  // value type needs its own branch here and in valueJson().
  return std::get<bool>(field.value) ? "yes" : "no";
}

std::string valueJson(const ReportField& field) {
  if (auto* text = std::get_if<std::string>(&field.value)) return jsonString(*text);
  if (auto* number = std::get_if<int64_t>(&field.value)) return std::to_string(*number);
  if (auto* number = std::get_if<uint64_t>(&field.value)) return std::to_string(*number);
  return std::get<bool>(field.value) ? "true" : "false";
}

template <typename T>
std::string joined(const std::vector<T>& values, const char* separator) {
  std::string out;
  for (const T& value : values) {
    if (!out.empty()) out += separator;
    out += std::to_string(value);
  }
  return out;
}

const char* kindText(ReportedKind kind) {
  switch (kind) {
    case ReportedKind::xritFile:
      return "XRIT file";
    case ReportedKind::keyTable:
      return "key table";
    case ReportedKind::keyMessage:
      return "key message";
    case ReportedKind::other:
      return "unknown, read as an XRIT file";
    case ReportedKind::unknown:
      break;
  }
  return "unknown";
}

// These words, like those of statusJson(), are values that readers of the JSON compare with, so
// changing one changes the output format.
const char* kindJson(ReportedKind kind) {
  switch (kind) {
    case ReportedKind::xritFile:
      return "xrit";
    case ReportedKind::keyTable:
      return "key_table";
    case ReportedKind::keyMessage:
      return "key_message";
    case ReportedKind::other:
      return "other";
    case ReportedKind::unknown:
      break;
  }
  return "unknown";
}

const char* statusJson(ReportStatus status) {
  switch (status) {
    case ReportStatus::ok:
      return "ok";
    case ReportStatus::cannotRead:
      return "cannot_read";
    case ReportStatus::damagedHeader:
      return "damaged_header";
    case ReportStatus::noKeyHeader:
      return "no_key_header";
    case ReportStatus::dataFieldExceedsFile:
      break;
  }
  return "data_field_exceeds_file";
}

// The two kinds that go through reportXrit(). The renderers also ask for primaryRead, which stays
// unset when no header was read and is reset for kind other.
bool isXrit(const FileReport& report) {
  return report.kind == ReportedKind::xritFile || report.kind == ReportedKind::other;
}

}  // namespace

const char* reportStatusMessage(ReportStatus status) {
  switch (status) {
    case ReportStatus::ok:
      return "";
    case ReportStatus::cannotRead:
      return "Can not found XRIT data input file path";
    case ReportStatus::damagedHeader:
      return "Invalid XRIT file: damaged header";
    case ReportStatus::noKeyHeader:
      return "Invalid XRIT file: no key header";
    case ReportStatus::dataFieldExceedsFile:
      break;
  }
  return "Invalid XRIT file: data field exceeds the file";
}

FileReport reportInput(const std::string& path, std::optional<uint64_t> size,
                       const ReportRead& read, const KeyTableView* table) {
  FileReport report;
  report.path = path;
  report.size = size;
  Source source(read);
  Source::Got got = source.readHead(kGuessBytes);
  if (got == Source::Got::all && !size &&
      guessFile(source.head(), std::nullopt).looks != FileLooks::xritFile) {
    got = source.readHead(kSniffBytes);
  }
  if (got == Source::Got::failed) {
    report.status = ReportStatus::cannotRead;
    return report;
  }
  // A stream read to its end has a size too.
  std::optional<uint64_t> knownSize = size;
  if (!knownSize && got == Source::Got::ended) knownSize = source.head().size();
  Guess guess = guessFile(source.head(), knownSize);
  if (guess.looks == FileLooks::keyTable || guess.looks == FileLooks::keyMessage) {
    size_t whole = guess.looks == FileLooks::keyTable ? kKeyTableSize : kKeyMessageSize;
    std::vector<uint8_t> bytes;
    got = source.fetch(0, whole, bytes);
    if (got == Source::Got::all) {
      if (guess.looks == FileLooks::keyTable) {
        reportKeyTable(bytes, report);
      } else {
        reportKeyMessage(bytes, report);
      }
      return report;
    }
    if (got == Source::Got::failed) {
      report.status = ReportStatus::cannotRead;
      return report;
    }
    // A file that shrank meanwhile: read as anything else is.
  }
  report.kind = guess.looks == FileLooks::xritFile ? ReportedKind::xritFile : ReportedKind::other;
  reportXrit(source, size, table, report);
  if (report.kind == ReportedKind::other) {
    // Not an XRIT file: its verdict is Tovimar's, but its bytes are not shown
    // as header fields. They may be anything, a hand-made key table among
    // them, whose keys would then be printed as lengths and counts.
    report.xrit = XritReport{};
    report.xrit.walkProblem = "the file does not begin with a primary header";
  }
  return report;
}

FileReport reportFile(const std::string& path, const KeyTableView* table) {
  SystemError error;
  FileHandle file = openForReading(path, &error);
  std::optional<FileKind> kind;
  // An input that can't be opened and one whose kind can't be told both end with no kind and the
  // system's text in error.
  if (file.isOpen()) kind = fileKind(file, &error);
  if (!kind) {
    FileReport report;
    report.path = path;
    report.status = ReportStatus::cannotRead;
    report.reason = error.text;
    return report;
  }
  std::optional<uint64_t> size;
  // Only a regular file has a size to rely on; anything else is read as a stream.
  if (kind->regular) size = kind->size;
  // The lambda refers to the local file handle, which is enough because reportInput() does all its
  // reading before it returns.
  return reportInput(
      path, size, [&file](uint8_t* data, size_t n) { return readUpTo(file, data, n); }, table);
}

std::string renderReportText(const FileReport& report) {
  std::string out = "file: " + displayText(report.path) + "\n";
  auto line = [&](std::string_view name, const std::string& value) {
    out += "  ";
    out += name;
    out += ": ";
    out += value;
    out += '\n';
  };
  line("kind", kindText(report.kind));
  if (report.status != ReportStatus::ok) line("error", reportStatusMessage(report.status));
  if (!report.reason.empty()) line("reason", displayText(report.reason));
  if (report.size) line("size", std::to_string(*report.size) + " bytes");

  if (report.kind == ReportedKind::keyTable) {
    const KeyTableReport& table = report.keyTable;
    line("entry count", std::to_string(table.entryCount) +
                            (table.entryCount == kKeyTableEntries ? "" : " (not 30)"));
    line("key indexes", table.keyIndexes.empty() ? "none" : joined(table.keyIndexes, " "));
  } else if (report.kind == ReportedKind::keyMessage) {
    const KeyMessageReport& message = report.keyMessage;
    line("leading bytes", hexBytes(message.leadingBytes));
    if (message.applicationTime) line("application time", *message.applicationTime);
    line("key indexes", joined(message.keyIndexes, " "));
  } else if (isXrit(report) && report.xrit.primaryRead) {
    const XritReport& xrit = report.xrit;
    if (xrit.fileTypeCode) {
      const char* name = fileTypeName(*xrit.fileTypeCode);
      line("file type",
           std::to_string(*xrit.fileTypeCode) + (*name ? std::string(" (") + name + ")" : ""));
    }
    line("total header length", std::to_string(xrit.totalHeaderLength) + " bytes");
    line("data field length", std::to_string(xrit.dataFieldBits) + " bits (" +
                                  std::to_string(xrit.dataFieldBits / 8) + " bytes)");
    if (xrit.keyIndex) {
      line("key index", std::to_string(*xrit.keyIndex) +
                            (*xrit.keyIndex == 0 ? " (the data field is not encrypted)" : ""));
    }
    if (xrit.annotation) line("annotation", displayText(*xrit.annotation));
    if (xrit.timeStamp) line("time stamp", *xrit.timeStamp);
    if (xrit.tableChecked) {
      line("key table entries", xrit.tableEntries.empty() ? "none hold this key index"
                                                          : joined(xrit.tableEntries, ", "));
      if (xrit.pictureEntry) {
        line("picture", std::string(pictureKindName(xrit.picture)) + ", with the key of entry " +
                            std::to_string(*xrit.pictureEntry));
      } else {
        line("picture", "none: no key of the table gives one");
      }
    }
    if (xrit.clearPicture) line("data field as it stands", pictureKindName(*xrit.clearPicture));
    if (xrit.headersTruncated) {
      line("headers truncated", "only the first 16 MiB of the headers are walked");
    }
    size_t number = 0;
    for (const RecordReport& record : xrit.records) {
      std::string head = "record " + std::to_string(++number) + " at offset " +
                         std::to_string(record.offset) + ": type " + std::to_string(record.type) +
                         (record.name.empty() ? "" : " (" + record.name + ")") + ", " +
                         std::to_string(record.length) + " bytes";
      if (!record.problem.empty()) head += ", " + record.problem;
      out += "  " + head + "\n";
      for (const ReportField& field : record.fields) {
        out += "    " + spaced(field.name) + ": " + valueText(field) + "\n";
      }
    }
    if (xrit.recordsNotShown) line("records not shown", std::to_string(xrit.recordsNotShown));
    if (!xrit.walkProblem.empty()) line("walk stopped", xrit.walkProblem);
  }
  return out;
}

std::string renderReportJson(const FileReport& report) {
  JsonObject json;
  json.text("file", report.path);
  json.text("kind", kindJson(report.kind));
  json.text("status", statusJson(report.status));
  if (report.status != ReportStatus::ok) json.text("error", reportStatusMessage(report.status));
  if (!report.reason.empty()) json.text("reason", report.reason);
  if (report.size) json.number("size", *report.size);

  auto numbers = [](const auto& values) {
    JsonArray array;
    for (auto value : values) array.number(value);
    return array.str();
  };
  if (report.kind == ReportedKind::keyTable) {
    json.number("entry_count", report.keyTable.entryCount);
    json.raw("key_indexes", numbers(report.keyTable.keyIndexes));
  } else if (report.kind == ReportedKind::keyMessage) {
    std::string hex = hexBytes(report.keyMessage.leadingBytes);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    json.text("leading_bytes", hex);
    if (report.keyMessage.applicationTime) {
      json.text("application_time", *report.keyMessage.applicationTime);
    }
    json.raw("key_indexes", numbers(report.keyMessage.keyIndexes));
  } else if (isXrit(report) && report.xrit.primaryRead) {
    const XritReport& xrit = report.xrit;
    if (xrit.fileTypeCode) {
      json.number("file_type_code", *xrit.fileTypeCode);
      if (*fileTypeName(*xrit.fileTypeCode)) {
        json.text("file_type", fileTypeName(*xrit.fileTypeCode));
      }
    }
    json.number("total_header_length", xrit.totalHeaderLength);
    json.number("data_field_bits", xrit.dataFieldBits);
    json.number("data_field_bytes", xrit.dataFieldBits / 8);
    if (xrit.keyIndex) {
      json.number("key_index", *xrit.keyIndex);
      json.boolean("encrypted", *xrit.keyIndex != 0);
    }
    if (xrit.annotation) json.text("annotation", *xrit.annotation);
    if (xrit.timeStamp) json.text("time_stamp", *xrit.timeStamp);
    if (xrit.tableChecked) {
      JsonObject table;
      table.raw("entries", numbers(xrit.tableEntries));
      table.text("picture", xrit.pictureEntry ? pictureKindName(xrit.picture) : "none");
      if (xrit.pictureEntry) table.number("picture_entry", *xrit.pictureEntry);
      json.raw("key_table", table.str());
    }
    if (xrit.clearPicture) json.text("clear_picture", pictureKindName(*xrit.clearPicture));
    json.boolean("headers_truncated", xrit.headersTruncated);
    json.number("records_not_shown", xrit.recordsNotShown);
    JsonArray records;
    for (const RecordReport& record : xrit.records) {
      JsonObject item;
      item.number("offset", record.offset);
      item.number("type", record.type);
      item.number("length", record.length);
      if (!record.name.empty()) item.text("name", record.name);
      item.boolean("decoded", record.decoded);
      for (const ReportField& field : record.fields) item.raw(field.name, valueJson(field));
      if (!record.problem.empty()) item.text("problem", record.problem);
      records.raw(item.str());
    }
    json.raw("records", records.str());
    if (!xrit.walkProblem.empty()) json.text("walk_problem", xrit.walkProblem);
  }
  return json.str() + "\n";
}

}  // namespace xrit
