#include "utils/Tovimar/report/gather.h"

#include <algorithm>
#include <cstdio>

#include "cipher/des.h"
#include "utils/Tovimar/input.h"
#include "utils/Tovimar/key_search.h"
#include "utils/common/format/byte_order.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/format/image_segment.h"
#include "utils/common/format/key_message.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/format/xrit_records.h"
#include "utils/common/os/files.h"
#include "utils/common/os/system_error.h"
#include "utils/common/text/times.h"

namespace xrit {

namespace {

// A stream that starts with no primary header is read this far, one byte
// past a key message, to tell the two key files by where they end.
constexpr size_t kSniffBytes = kKeyMessageSize + 1;
// The data field bytes the picture test looks at: two DES blocks.
constexpr size_t kFieldStartBytes = 2 * DES::kBlockSize;
static_assert(kPictureSignatureBytes <= kFieldStartBytes);

uint16_t unsigned16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(*readBigEndian16(bytes, offset));
}

// The input front to back, read in pieces: its first bytes, kept to tell
// what it is, then the rest as the walk fetches it. Fetches never go
// backward, except to the first bytes.
class Source {
 public:
  explicit Source(const ReportRead& read) : reader_(read) {}

  enum class Got { all, ended, failed };

  // Reads the first bytes, up to `size` of them.
  Got readHead(size_t size) {
    reader_.limitTo(size);
    std::span<const uint8_t> bytes = reader_.fetch(0, size);
    head_.assign(bytes.begin(), bytes.end());
    return got(bytes.size(), size);
  }
  const std::vector<uint8_t>& head() const { return head_; }

  // Reads go no further than `end`.
  void limitTo(uint64_t end) { reader_.limitTo(end); }
  // The bytes at `offset`, up to `size` of them (fewer where the input ends).
  std::span<const uint8_t> fetch(uint64_t offset, size_t size) {
    return reader_.fetch(offset, size);
  }
  Got got(size_t have, size_t wanted) const {
    if (have == wanted) return Got::all;
    return reader_.failed() ? Got::failed : Got::ended;
  }
  bool failed() const { return reader_.failed(); }

 private:
  HeaderReader reader_;
  std::vector<uint8_t> head_;
};

// 1958-01-01, the CCSDS epoch, is 4383 days before 1970-01-01.
constexpr int64_t kCcsdsEpochDays = -4383;
constexpr uint32_t kMillisecondsPerDay = 86400000;

// A CCSDS day-segmented time as ISO 8601 UTC; a leap second shows as :60.
std::string ccsdsTime(uint16_t days, uint32_t milliseconds) {
  return isoTime(kCcsdsEpochDays + days, milliseconds);
}

void addNumber(RecordReport& record, const char* name, int64_t value) {
  record.fields.push_back({name, value});
}
void addUnsigned(RecordReport& record, const char* name, uint64_t value) {
  record.fields.push_back({name, value});
}
void addText(RecordReport& record, const char* name, std::string value) {
  record.fields.push_back({name, std::move(value)});
}

std::string boundedText(std::span<const uint8_t> bytes, RecordReport& record) {
  size_t shown = std::min(bytes.size(), kMaxReportedTextBytes);
  std::string text(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(shown));
  addText(record, "text", text);
  if (shown < bytes.size()) record.fields.push_back({"text_truncated", true});
  return text;
}

void addHex(RecordReport& record, std::span<const uint8_t> bytes) {
  addText(record, "bytes_hex", hexBytes(bytes.first(std::min(bytes.size(), kMaxReportedHexBytes))));
  if (bytes.size() > kMaxReportedHexBytes) record.fields.push_back({"bytes_truncated", true});
}

// Formats one record of each kind into a RecordReport; the first annotation
// and time stamp also go to the XRIT report.
struct Describe {
  RecordReport& record;
  XritReport& xrit;

  void operator()(const PrimaryHeader& header) {
    addUnsigned(record, "file_type_code", header.fileTypeCode);
    if (*fileTypeName(header.fileTypeCode)) {
      addText(record, "file_type", fileTypeName(header.fileTypeCode));
    }
    addUnsigned(record, "total_header_length", header.totalHeaderLength);
    addUnsigned(record, "data_field_bits", header.dataFieldBits);
  }
  void operator()(const ImageStructure& image) {
    addUnsigned(record, "bits_per_pixel", image.bitsPerPixel);
    addUnsigned(record, "columns", image.columns);
    addUnsigned(record, "lines", image.lines);
    addUnsigned(record, "compression_flag", image.compressionFlag);
    if (*compressionName(image.compressionFlag)) {
      addText(record, "compression", compressionName(image.compressionFlag));
    }
  }
  void operator()(const ImageNavigation& navigation) {
    addText(record, "projection_name", navigation.projectionName);
    addNumber(record, "column_scaling_factor", navigation.columnScalingFactor);
    addNumber(record, "line_scaling_factor", navigation.lineScalingFactor);
    addNumber(record, "column_offset", navigation.columnOffset);
    addNumber(record, "line_offset", navigation.lineOffset);
  }
  void operator()(const ImageDataFunction& text) { boundedText(text.text, record); }
  void operator()(const AncillaryText& text) { boundedText(text.text, record); }
  void operator()(const Annotation& annotation) {
    std::string text = boundedText(annotation.text, record);
    if (!xrit.annotation) xrit.annotation = std::move(text);
  }
  void operator()(const TimeStamp& stamp) {
    if (stamp.pField != TimeStamp::kDaySegmented) {
      record.problem = "not decoded: not a CCSDS day-segmented time (P-field 0x40)";
      return;
    }
    if (stamp.milliseconds >= kMillisecondsPerDay + 1000) {
      record.problem = "not decoded: the milliseconds lie past the end of the day";
      return;
    }
    std::string time = ccsdsTime(stamp.days, stamp.milliseconds);
    addUnsigned(record, "p_field", stamp.pField);
    addUnsigned(record, "days", stamp.days);
    addUnsigned(record, "milliseconds", stamp.milliseconds);
    addText(record, "time", time);
    if (!xrit.timeStamp) xrit.timeStamp = std::move(time);
  }
  void operator()(const KeyHeader& key) { addUnsigned(record, "key_index", key.keyIndex); }
  void operator()(const MissionSpecific& mission) {
    addHex(record, mission.contents);
    if (mission.segment) {
      addUnsigned(record, "segment_number", mission.segment->segmentNumber);
      addUnsigned(record, "segment_count", mission.segment->segmentCount);
      addUnsigned(record, "segment_first_line", mission.segment->firstLine);
    } else if (mission.type == SegmentIdentification::kType) {
      addText(record, "segment_identification",
              segmentTroubleText(SegmentTrouble::segmentLayoutUnknown));
    }
  }
  void operator()(const WrongLength& wrong) {
    record.problem = "not decoded: a " + record.name + " is " + (wrong.atLeast ? "at least " : "") +
                     std::to_string(wrong.expected) + " bytes long";
  }
  void operator()(const UnknownRecord&) {
    record.problem = "not decoded: a type that this report does not know";
  }
};

// The report's side of the header walk: every record fetched whole, listed
// (up to kMaxReportedRecords) and formatted, over the first 16 MiB.
class RecordLister : public HeaderVisitor {
 public:
  explicit RecordLister(XritReport& xrit) : xrit_(xrit) {}

  bool everyRecord() const override { return true; }
  uint64_t limit() const override { return kMaxReportedHeaderBytes; }

  void visit(const WalkedRecord& walked) override {
    RecordReport record;
    record.offset = static_cast<uint32_t>(walked.offset);
    record.type = walked.head.type;
    record.length = walked.head.length;
    record.name = recordTypeName(record.type);
    switch (walked.fault) {
      case RecordFault::tooShort:
        record.problem = "shorter than 3 bytes: the walk stops here";
        break;
      case RecordFault::pastHeaders:
        record.problem = "runs past the end of the headers: the walk stops here";
        break;
      case RecordFault::cut:
        record.problem = "the file ends inside this record: the walk stops here";
        break;
      case RecordFault::none:
        std::visit(Describe{record, xrit_}, *readRecord(walked.bytes));
        record.decoded = record.problem.empty();
        break;
    }
    if (xrit_.records.size() < kMaxReportedRecords) {
      xrit_.records.push_back(std::move(record));
    } else {
      ++xrit_.recordsNotShown;
    }
  }

  void stopped(WalkStop why, uint64_t offset) override {
    if (why == WalkStop::insideHead) {
      xrit_.walkProblem =
          "the headers end inside a record's type and length, at offset " + std::to_string(offset);
    } else if (why == WalkStop::inputEnded) {
      xrit_.walkProblem = "the file ends inside the headers, at offset " + std::to_string(offset);
    }
  }

 private:
  XritReport& xrit_;
};

// The entries Tovimar walks in a key table, as findDecryptionKey() walks them.
size_t walkedEntries(std::span<const uint8_t> table) {
  size_t entries = entriesToWalk(table);
  size_t complete =
      table.size() < kKeyTableHeaderSize ? 0 : (table.size() - kKeyTableHeaderSize) / kKeyEntrySize;
  return std::min(entries, complete);
}

// Which entries hold the file's key index, and what the first key that
// gives a picture gives: the key search's own walk, one match of the table.
void checkKeyTable(const KeyTableView& table, uint32_t keyIndex,
                   std::span<const uint8_t> fieldStart, XritReport& xrit) {
  xrit.tableChecked = true;
  KeySearchResult search = findDecryptionKey(table.bytes, keyIndex, fieldStart);
  if (search.key) wipe(&*search.key, sizeof *search.key);
  if (!search.holders.empty()) xrit.tableEntries = std::move(search.holders.front().entries);
  if (search.cipherFailed) {
    xrit.cipherFailed = true;
    xrit.cipherError = search.cipherError;
  } else if (search.key) {
    xrit.picture = search.picture;
    xrit.pictureEntry = search.keyEntry;
  }
}

void reportKeyTable(std::span<const uint8_t> bytes, FileReport& report) {
  report.kind = ReportedKind::keyTable;
  report.keyTable.entryCount = unsigned16(bytes, 0);
  size_t entries = walkedEntries(bytes);
  for (size_t i = 0; i < entries; ++i) {
    report.keyTable.keyIndexes.push_back(unsigned16(bytes, keyEntryOffset(i)));
  }
}

unsigned bcd(uint8_t byte) { return (byte >> 4) * 10 + (byte & 0xF); }

// The leading bytes as a date, where they are BCD digits (YYYY MM DD hh mm
// ss and two more) that make a valid date and time.
std::optional<std::string> bcdDate(std::span<const uint8_t, 8> bytes) {
  for (uint8_t b : bytes) {
    if ((b >> 4) > 9 || (b & 0xF) > 9) return std::nullopt;
  }
  unsigned year = bcd(bytes[0]) * 100 + bcd(bytes[1]), month = bcd(bytes[2]), day = bcd(bytes[3]),
           hour = bcd(bytes[4]), minute = bcd(bytes[5]), second = bcd(bytes[6]);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return text;
}

void reportKeyMessage(std::span<const uint8_t> bytes, FileReport& report) {
  report.kind = ReportedKind::keyMessage;
  std::copy_n(bytes.begin(), 8, report.keyMessage.leadingBytes.begin());
  report.keyMessage.applicationTime = bcdDate(report.keyMessage.leadingBytes);
  for (size_t i = 0; i < kKeyRecordCount; ++i) {
    report.keyMessage.keyIndexes.push_back(unsigned16(bytes, keyRecordOffset(i)));
  }
}

// The report's status for the verdict on an XRIT file's headers (ok for none).
ReportStatus reportStatusOf(XritStatus status) {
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

// The primary header's fields as they stand, and Tovimar's check of its two
// lengths: nothing, with the verdict, when that check refuses them.
std::optional<PrimaryHeaderCheck> readPrimary(std::span<const uint8_t> head,
                                              std::optional<uint64_t> size, FileReport& report) {
  std::optional<PrimaryHeader> primary = PrimaryHeader::read(head);
  if (!primary) {
    report.status = ReportStatus::damagedHeader;
    return std::nullopt;
  }
  XritReport& xrit = report.xrit;
  xrit.primaryRead = true;
  xrit.totalHeaderLength = primary->totalHeaderLength;
  xrit.dataFieldBits = primary->dataFieldBits;
  if (PrimaryHeader::declared(head)) xrit.fileTypeCode = primary->fileTypeCode;
  PrimaryHeaderCheck check = checkPrimaryHeader(head, size);
  if (check.status != XritStatus::ok) {
    report.status = reportStatusOf(check.status);
    return std::nullopt;
  }
  return check;
}

// The first bytes of the data field: with key index 0 what they are as they
// stand, with a key table what its keys make of them.
void checkFieldStart(Source& source, const XritFields& fields, const KeyTableView* table,
                     FileReport& report) {
  size_t want = std::min<size_t>(kFieldStartBytes, static_cast<size_t>(fields.dataFieldBytes));
  source.limitTo(uint64_t{fields.totalHeaderLength} + want);
  std::span<const uint8_t> start = source.fetch(fields.totalHeaderLength, want);
  switch (source.got(start.size(), want)) {
    case Source::Got::failed:
      report.status = ReportStatus::cannotRead;
      return;
    case Source::Got::ended:
      report.status = ReportStatus::dataFieldExceedsFile;
      return;
    case Source::Got::all:
      break;
  }
  XritReport& xrit = report.xrit;
  if (fields.keyIndex == 0) xrit.clearPicture = pictureKindOf(start);
  if (!table) return;
  checkKeyTable(*table, fields.keyIndex, start, xrit);
  if (xrit.cipherFailed) {
    report.status = ReportStatus::cipherFailed;
    report.reason = xrit.cipherError;
  }
}

// Walks and formats the records, then checks the data field, giving the
// verdict that Tovimar gives: the first fault in its order of checks.
void reportXrit(Source& source, std::optional<uint64_t> size, const KeyTableView* table,
                FileReport& report) {
  std::optional<PrimaryHeaderCheck> primary = readPrimary(source.head(), size, report);
  if (!primary) return;
  XritReport& xrit = report.xrit;
  const uint64_t headerLength = primary->totalHeaderLength;
  // No record that starts inside the first 16 MiB reaches further than this.
  source.limitTo(std::min<uint64_t>(headerLength, kMaxReportedHeaderBytes + UINT16_MAX - 1));
  RecordLister lister(xrit);
  HeaderWalk walk = walkHeaders(
      headerLength, [&source](uint64_t offset, size_t n) { return source.fetch(offset, n); },
      lister);
  xrit.headersTruncated = walk.truncated;

  const bool readFailed = source.failed();
  auto settle = [&](ReportStatus status) {
    report.status = readFailed ? ReportStatus::cannotRead : status;
  };
  if (walk.status == XritStatus::damagedHeader) return settle(ReportStatus::damagedHeader);
  if (walk.status == XritStatus::noKeyHeader) {
    // Beyond 16 MiB of headers the verdict is not known; the report shows
    // what it walked.
    if (!walk.truncated) settle(ReportStatus::noKeyHeader);
    return;
  }
  xrit.keyIndex = walk.keyIndex;
  XritFields fields;
  fields.totalHeaderLength = primary->totalHeaderLength;
  fields.dataFieldBits = primary->dataFieldBits;
  fields.keyIndex = walk.keyIndex;
  XritStatus field = checkDataField(fields, size);
  if (field != XritStatus::ok) return settle(reportStatusOf(field));
  if (walk.inputEnded) return settle(ReportStatus::damagedHeader);
  if (readFailed) return settle(ReportStatus::cannotRead);
  if (walk.truncated || (!table && fields.keyIndex != 0)) return;
  checkFieldStart(source, fields, table, report);
}

// Reads the first bytes, enough to tell what the input is. A stream is read
// further, to tell a key file by where it ends: up to one byte past a key
// message, and one that starts like an XRIT file only as far as its headers
// go, as a pipe is never read past them.
Source::Got readHead(Source& source, std::optional<uint64_t> size) {
  Source::Got got = source.readHead(kGuessBytes);
  if (got != Source::Got::all || size) return got;
  size_t more = kSniffBytes;
  if (guessFile(source.head(), std::nullopt).looks == FileLooks::xritFile) {
    more = static_cast<size_t>(
        std::min<uint64_t>(kSniffBytes, PrimaryHeader::read(source.head())->totalHeaderLength));
  }
  return more > kGuessBytes ? source.readHead(more) : got;
}

// A key table or a key message, read whole. False when the input turns out
// shorter (a file that shrank meanwhile): it is then read as anything else.
bool reportKeyFile(Source& source, FileLooks looks, FileReport& report) {
  const size_t whole = looks == FileLooks::keyTable ? kKeyTableSize : kKeyMessageSize;
  source.limitTo(whole);
  std::span<const uint8_t> bytes = source.fetch(0, whole);
  switch (source.got(bytes.size(), whole)) {
    case Source::Got::all:
      if (looks == FileLooks::keyTable) {
        reportKeyTable(bytes, report);
      } else {
        reportKeyMessage(bytes, report);
      }
      return true;
    case Source::Got::failed:
      report.status = ReportStatus::cannotRead;
      return true;
    case Source::Got::ended:
      break;
  }
  return false;
}

}  // namespace

FileReport reportInput(const std::string& path, std::optional<uint64_t> size,
                       const ReportRead& read, const KeyTableView* table) {
  FileReport report;
  report.path = path;
  report.size = size;
  Source source(read);
  Source::Got got = readHead(source, size);
  if (got == Source::Got::failed) {
    report.status = ReportStatus::cannotRead;
    return report;
  }
  // A stream read to its end has a size too.
  std::optional<uint64_t> knownSize = size;
  if (!knownSize && got == Source::Got::ended) knownSize = source.head().size();
  Guess guess = guessFile(source.head(), knownSize);
  if ((guess.looks == FileLooks::keyTable || guess.looks == FileLooks::keyMessage) &&
      reportKeyFile(source, guess.looks, report)) {
    return report;
  }
  report.kind = guess.looks == FileLooks::xritFile ? ReportedKind::xritFile : ReportedKind::other;
  const bool mayBeKeyTable =
      report.kind == ReportedKind::xritFile && !headerFieldsMayBeShown(source.head(), knownSize);
  if (mayBeKeyTable) report.kind = ReportedKind::other;
  reportXrit(source, size, table, report);
  if (report.kind == ReportedKind::other) {
    // Not an XRIT file: its verdict is Tovimar's, but its bytes are not shown
    // as header fields. They may be anything, a hand-made key table among
    // them, whose keys would then be printed as lengths and counts.
    report.xrit = XritReport{};
    report.xrit.walkProblem =
        mayBeKeyTable ? "the file may be a key table: its primary header's total header length "
                        "exceeds its size"
                      : "the file does not begin with a primary header";
  }
  return report;
}

FileReport reportFile(const std::string& path, const KeyTableView* table) {
  SystemError error;
  FileHandle file = openForReading(path, &error);
  std::optional<FileKind> kind;
  if (file.isOpen()) kind = fileKind(file, &error);
  if (!kind) {
    FileReport report;
    report.path = path;
    report.status = ReportStatus::cannotRead;
    report.reason = error.text;
    return report;
  }
  std::optional<uint64_t> size;
  if (kind->regular) size = kind->size;
  return reportInput(
      path, size, [&file](uint8_t* data, size_t n) { return readUpTo(file, data, n); }, table);
}

}  // namespace xrit
