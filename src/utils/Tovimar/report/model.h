// The header report's model: what a report found in one file, as the
// gathering (gather.h) fills it and the two forms (text_form.h, json_form.h)
// show it. The bounds below are those of gather.h.
//
// Key table entries are numbered from 1, in the order the table holds them.
#ifndef XRIT_TOVIMAR_REPORT_MODEL_H
#define XRIT_TOVIMAR_REPORT_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/Tovimar/status.h"
#include "utils/common/format/picture_kind.h"

namespace xrit {

inline constexpr uint64_t kMaxReportedHeaderBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxReportedRecords = 1024;
inline constexpr size_t kMaxReportedTextBytes = 4096;
inline constexpr size_t kMaxReportedHexBytes = 64;

// A key table as read from its file (up to 302 bytes), walked as Tovimar
// walks it: the entry count, at most 30 entries, complete entries only.
struct KeyTableView {
  std::span<const uint8_t> bytes;
};

enum class ReportedKind { xritFile, keyTable, keyMessage, other, unknown };

enum class ReportStatus {
  ok,
  cannotRead,
  damagedHeader,
  noKeyHeader,
  dataFieldExceedsFile,
  cipherFailed,  // with a key table: the cipher library refuses DES
};

// The status of Tovimar's table that each stands for (its number: 0, -2 for
// cannotRead, -8 for cipherFailed, -3 for a damaged file), and its message
// ("" for ok).
TovimarStatus reportTovimarStatus(ReportStatus status);
const char* reportStatusMessage(ReportStatus status);

// One decoded field of a header record, under its JSON name.
struct ReportField {
  std::string name;
  std::variant<int64_t, uint64_t, bool, std::string> value;
};

struct RecordReport {
  uint32_t offset = 0;
  uint8_t type = 0;
  uint16_t length = 0;  // as the record declares it
  std::string name;     // where the format names the type
  bool decoded = false;
  std::vector<ReportField> fields;
  std::string problem;  // why it was not decoded, or why the walk stopped here
};

struct XritReport {
  bool primaryRead = false;  // the first 16 bytes were there
  std::optional<uint8_t> fileTypeCode;
  uint32_t totalHeaderLength = 0;
  uint64_t dataFieldBits = 0;
  std::optional<uint32_t> keyIndex;
  std::optional<std::string> annotation;
  std::optional<std::string> timeStamp;
  std::vector<RecordReport> records;
  size_t recordsNotShown = 0;
  bool headersTruncated = false;
  std::string walkProblem;
  // With a key table.
  bool tableChecked = false;
  std::vector<size_t> tableEntries;  // 1-based
  PictureKind picture = PictureKind::none;
  std::optional<size_t> pictureEntry;
  bool cipherFailed = false;  // the cipher library refused DES: no key was tried
  std::string cipherError;    // its words for it
  // Key index 0: the data field as it stands.
  std::optional<PictureKind> clearPicture;
};

struct KeyTableReport {
  uint16_t entryCount = 0;
  std::vector<uint16_t> keyIndexes;
};

struct KeyMessageReport {
  std::array<uint8_t, 8> leadingBytes{};
  std::optional<std::string> applicationTime;
  std::vector<uint16_t> keyIndexes;
};

struct FileReport {
  std::string path;
  ReportedKind kind = ReportedKind::unknown;
  ReportStatus status = ReportStatus::ok;
  // The system's reason for cannotRead (filled by the caller where known), or
  // the cipher library's for cipherFailed.
  std::string reason;
  std::optional<uint64_t> size;
  XritReport xrit;
  KeyTableReport keyTable;
  KeyMessageReport keyMessage;
};

// Whether the report is of a file read as an XRIT file (one that is, or
// one that is no key file and read as Tovimar would read it).
inline bool readAsXrit(const FileReport& report) {
  return report.kind == ReportedKind::xritFile || report.kind == ReportedKind::other;
}

// Bytes as the report shows them: two upper-case hexadecimal digits each,
// separated by spaces ("03 0A 01 B9").
std::string hexBytes(std::span<const uint8_t> bytes);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_REPORT_MODEL_H
