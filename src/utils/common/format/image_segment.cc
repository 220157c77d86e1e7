#include "utils/common/format/image_segment.h"

#include <cstdio>
#include <regex>
#include <utility>
#include <variant>
#include <vector>

namespace xrit {

namespace {

constexpr int64_t kMillisecondsPerDay = 86400000;
// 1958-01-01, the CCSDS epoch, is 4383 days before 1970-01-01.
constexpr int64_t kCcsdsEpochDays = -4383;
// The milliseconds of a day with a leap second.
constexpr uint32_t kMillisecondsPerLongestDay = 86401000;

// What the walk met of each record type that counts: the first one's.
struct Found {
  bool structureSeen = false;
  std::optional<ImageStructure> structure;  // where the first had the right length
  bool annotationSeen = false;
  std::string annotation;
  bool timeStampSeen = false;
  std::optional<TimeStamp> timeStamp;
  uint16_t segmentLength = 0;  // of the first type-128 record; 0 for none
  std::optional<SegmentIdentification> segment;
};

std::string annotationText(std::span<const uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  if (text.size() > kMaxAnnotationBytes) return "";
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return "";
  }
  return text;
}

// Takes the fields during the visit, while the record's bytes are valid.
class SegmentRecords : public HeaderVisitor {
 public:
  explicit SegmentRecords(Found& found) : found_(found) {}

  bool everyRecord() const override { return true; }

  void visit(const WalkedRecord& walked) override {
    if (walked.fault != RecordFault::none) return;
    std::optional<HeaderRecord> record = readRecord(walked.bytes);
    if (!record) return;
    switch (walked.head.type) {
      case ImageStructure::kType:
        if (!std::exchange(found_.structureSeen, true)) {
          if (auto* structure = std::get_if<ImageStructure>(&*record))
            found_.structure = *structure;
        }
        break;
      case Annotation::kType:
        if (!std::exchange(found_.annotationSeen, true)) {
          found_.annotation = annotationText(std::get<Annotation>(*record).text);
        }
        break;
      case TimeStamp::kType:
        if (!std::exchange(found_.timeStampSeen, true)) {
          if (auto* stamp = std::get_if<TimeStamp>(&*record)) found_.timeStamp = *stamp;
        }
        break;
      case SegmentIdentification::kType:
        if (found_.segmentLength == 0) {
          found_.segmentLength = walked.head.length;
          found_.segment = std::get<MissionSpecific>(*record).segment;
        }
        break;
      default:
        break;
    }
  }

 private:
  Found& found_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the extension of `name` starts (its last '.', not a leading one and
// not one before a '/' or '\'), or its size where it has none.
size_t extensionStart(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || dot == 0) return name.size();
  if (slash != std::string_view::npos && slash + 1 >= dot) return name.size();
  return dot;
}

std::string_view withoutExtension(std::string_view name) {
  return name.substr(0, extensionStart(name));
}

// The last part of a path, either separator counted.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasSegmentRecord(const ImageSegmentInfo& info) {
  return info.segmentRecordLength == SegmentIdentification::kLength;
}

// The image key's stem, wherever the segment number is known.
std::string stemOf(const ImageSegmentInfo& info, std::string_view fileName) {
  if (hasSegmentRecord(info)) {
    if (auto stem = withoutSegmentNumber(info.annotation, info.segmentNumber)) return *stem;
    if (auto stem = withoutSegmentNumber(fileName, info.segmentNumber)) return *stem;
  }
  return info.annotation.empty() ? std::string(fileName) : info.annotation;
}

// A shape of a product's file name that tells its satellite, product and
// channel, as groups of a regular expression.
struct NameShape {
  const char* satellite;
  std::regex pattern;
  size_t productGroup;
  size_t channelGroup;
};

const std::vector<NameShape>& nameShapes() {
  static const std::vector<NameShape> shapes = {
      {"GK-2A",
       std::regex(
           R"(IMG_([A-Z]{1,5})_[0-9]+_([A-Z]{2}[0-9]{3})_[0-9]{8}_[0-9]{6}_[0-9]+(\.lrit)?)"),
       1, 2},
      {"Himawari",
       std::regex(R"(IMG_(DK[0-9]{2})([A-Z][A-Z0-9]{1,3})_[0-9]{12}_[0-9]+(\.[A-Za-z0-9]+)?)"), 1,
       2},
  };
  return shapes;
}

// The satellite, product and channel that `name`'s shape tells, if any.
bool fieldsByShape(const std::string& name, NamingFields& fields) {
  if (name.empty()) return false;
  for (const NameShape& shape : nameShapes()) {
    std::smatch match;
    if (!std::regex_match(name, match, shape.pattern)) continue;
    fields.satellite = shape.satellite;
    fields.product = safeNameField(match[shape.productGroup].str());
    fields.channel = safeNameField(match[shape.channelGroup].str());
    return true;
  }
  return false;
}

}  // namespace

const char* segmentTroubleText(SegmentTrouble trouble) {
  switch (trouble) {
    case SegmentTrouble::none:
      return "";
    case SegmentTrouble::noImageStructure:
      return "no image structure";
    case SegmentTrouble::noSegmentRecord:
      return "no segment record";
    case SegmentTrouble::segmentLayoutUnknown:
      return "segment layout not known";
    case SegmentTrouble::badSegmentNumbers:
      return "bad segment numbers";
    case SegmentTrouble::noTimeStamp:
      return "no time stamp";
    case SegmentTrouble::unsupportedPixels:
      return "pixel depth or size not supported";
  }
  return "";
}

ImageSegmentInfo readImageSegmentInfo(std::span<const uint8_t> headers) {
  ImageSegmentInfo info;
  Found found;
  if (std::optional<PrimaryHeader> primary = PrimaryHeader::read(headers);
      primary && PrimaryHeader::declared(headers)) {
    SegmentRecords records(found);
    walkHeaders(
        primary->totalHeaderLength,
        [headers](uint64_t offset, size_t size) -> std::span<const uint8_t> {
          if (offset >= headers.size()) return {};
          const size_t at = static_cast<size_t>(offset);
          return headers.subspan(at, std::min(size, headers.size() - at));
        },
        records);
  }

  const std::optional<ImageStructure>& structure = found.structure;
  if (structure) {
    info.bitsPerPixel = structure->bitsPerPixel;
    info.columns = structure->columns;
    info.lines = structure->lines;
    info.compressionFlag = structure->compressionFlag;
  }
  info.annotation = std::move(found.annotation);
  if (const std::optional<TimeStamp>& stamp = found.timeStamp;
      stamp && stamp->pField == TimeStamp::kDaySegmented &&
      stamp->milliseconds < kMillisecondsPerLongestDay) {
    info.timeMilliseconds =
        (kCcsdsEpochDays + stamp->days) * kMillisecondsPerDay + int64_t{stamp->milliseconds};
  }
  info.segmentRecordLength = found.segmentLength;
  if (found.segment) {
    info.segmentNumber = found.segment->segmentNumber;
    info.segmentCount = found.segment->segmentCount;
    info.firstLine = found.segment->firstLine;
  }

  if (!structure) {
    info.trouble = SegmentTrouble::noImageStructure;
  } else if (found.segmentLength == 0) {
    info.trouble = SegmentTrouble::noSegmentRecord;
  } else if (!found.segment) {
    info.trouble = SegmentTrouble::segmentLayoutUnknown;
  } else if (info.segmentNumber == 0 || info.segmentCount == 0 ||
             info.segmentNumber > info.segmentCount) {
    info.trouble = SegmentTrouble::badSegmentNumbers;
  } else if (!info.timeMilliseconds) {
    info.trouble = SegmentTrouble::noTimeStamp;
  } else if (info.bitsPerPixel < 1 || info.bitsPerPixel > 16 || info.columns == 0 ||
             info.lines == 0) {
    info.trouble = SegmentTrouble::unsupportedPixels;
  }
  return info;
}

std::optional<std::string> withoutSegmentNumber(std::string_view name, unsigned segment) {
  const size_t extension = extensionStart(name);
  size_t end = extension;
  while (end > 0 && !isDigit(name[end - 1])) --end;
  if (end == 0) return std::nullopt;
  size_t start = end;
  while (start > 0 && isDigit(name[start - 1])) --start;
  std::string_view digits = name.substr(start, end - start);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value != segment) return std::nullopt;
  size_t cut = start;
  if (cut > 0 && (name[cut - 1] == '_' || name[cut - 1] == '-')) --cut;
  return std::string(name.substr(0, cut)) + std::string(name.substr(end));
}

std::optional<ImageKey> imageKeyOf(const ImageSegmentInfo& info, std::string_view inputFileName) {
  if (info.trouble != SegmentTrouble::none || !info.timeMilliseconds) return std::nullopt;
  return ImageKey{stemOf(info, baseName(inputFileName)), *info.timeMilliseconds};
}

NamingFields namingFieldsOf(const ImageSegmentInfo& info, const std::string& inputFileName,
                            PictureKind kind, int64_t fallbackTimeMilliseconds) {
  const std::string fileName(baseName(inputFileName));
  NamingFields fields;
  if (!fieldsByShape(info.annotation, fields) && !fieldsByShape(fileName, fields)) {
    fields.satellite = "unknown";
    fields.product = safeNameField(withoutExtension(stemOf(info, fileName)));
    fields.channel = "unknown";
  }
  fields.timeMilliseconds = info.timeMilliseconds.value_or(fallbackTimeMilliseconds);
  if (hasSegmentRecord(info)) {
    char number[8];
    std::snprintf(number, sizeof number, "%02u", unsigned{info.segmentNumber});
    fields.segment = number;
  }
  fields.name = safeNameField(withoutExtension(fileName));
  fields.kind = pictureKindField(kind);
  return fields;
}

NamingFields pictureNamingFieldsOf(const ImageSegmentInfo& info, const std::string& inputFileName,
                                   PictureKind kind, int64_t fallbackTimeMilliseconds) {
  NamingFields fields = namingFieldsOf(info, inputFileName, kind, fallbackTimeMilliseconds);
  fields.segment.clear();
  const std::string_view name = withoutExtension(baseName(inputFileName));
  std::optional<std::string> without;
  if (hasSegmentRecord(info)) without = withoutSegmentNumber(name, info.segmentNumber);
  fields.name = safeNameField(without ? std::string_view(*without) : name);
  return fields;
}

const char* pictureKindField(PictureKind kind) {
  switch (kind) {
    case PictureKind::jpeg:
      return "jpeg";
    case PictureKind::jpeg2000:
      return "j2k";
    case PictureKind::jp2:
      return "jp2";
    case PictureKind::png:
      return "png";
    case PictureKind::none:
      break;
  }
  return "raw";
}

}  // namespace xrit
