// The header report of `Tovimar --info`: what an XRIT file, a key table or a
// key message holds, read without writing anything and without ever showing
// a key byte or a decrypted byte.
//
// An XRIT file is read as Tovimar reads it, and gets the same verdict: its
// headers (up to the total header length, and no further than
// kMaxReportedHeaderBytes) and, when a key table is given or its key index
// is 0, the first 16 bytes of its data field. A key table (302 bytes, see
// key_table.h) and a key message (550 bytes, see key_message.h) are
// recognised by their size and described; see file_guess.h for the rule,
// which also keeps a key file whose first bytes happen to look like a
// primary header from being shown as header fields.
//
// Bounds. The headers are read in pieces of 64 KiB and every record is
// forgotten once formatted, so a report holds a piece and one record's bytes
// at a time whatever the total header length. Of headers longer than kMaxReportedHeaderBytes
// (16 MiB) only that much is walked: the report says so
// (`headers_truncated`), and when no key header lay in it the key index is
// left out. At most kMaxReportedRecords records are listed (the others are
// walked and counted in `records_not_shown`), a text field shows its first
// kMaxReportedTextBytes bytes, a mission-specific record its first
// kMaxReportedHexBytes bytes.
//
// A stream (a pipe, a device) is read only as far as the report needs. One
// whose first 16 bytes are no primary header is read up to 551 bytes, to
// tell a key message or a key table by where it ends; one whose first bytes
// are is read as far as its headers go, up to 551 bytes, for the same
// reason.
//
// The records are read as xrit_records.h lays them out, walked by the same
// walk as decryption's (xrit_header.h), which here goes on past the key
// header. A record whose length does not fit its type is shown by type and
// length only, and the walk goes on. Types 8 to 127 are shown by type and
// length.
//
// Key table entries are numbered from 1, in the order the table holds them.
//
// The JSON form: one object on one line per file. Members appear in this
// order, those in brackets only where they apply:
//   file                 the path, as given
//   kind                 "xrit", "key_table", "key_message", "other" (read as
//                        an XRIT file, as Tovimar would), "unknown" (unreadable)
//   status               "ok", "cannot_read", "damaged_header",
//                        "no_key_header", "data_field_exceeds_file",
//                        "cipher_failed" (with a key table: the cipher
//                        library refuses DES)
//   [error]              Tovimar's message for that status
//   [reason]             the system's reason for cannot_read, where known,
//                        or the cipher library's for cipher_failed
//   [size]               the size of a regular file, in bytes
// An XRIT file (kind "xrit" or "other"), as far as it could be read:
//   [file_type_code]     number; [file_type] its name, where it has one
//   [total_header_length], [data_field_bits], [data_field_bytes]  numbers
//   [key_index]          number; [encrypted] false for key index 0
//   [annotation]         the first annotation record's text
//   [time_stamp]         the first time stamp, "2019-07-22T08:10:06.948Z"
//   [key_table]          with a key table: {"entries": [1-based entry
//                        numbers holding the key index], "picture": the kind
//                        the first accepted key gives, "none", or "unknown"
//                        when the cipher cannot be set up,
//                        ["picture_entry": that entry's number]}
//   [clear_picture]      key index 0: the kind the field is as it stands
//   headers_truncated    true when the headers exceed 16 MiB
//   records_not_shown    number of records walked but not listed
//   records              [{"offset", "type", "length", ["name"], "decoded",
//                        the decoded fields, ["problem"]}]; the fields:
//                        file_type_code, file_type, total_header_length,
//                        data_field_bits (type 0); bits_per_pixel, columns,
//                        lines, compression_flag, compression (1);
//                        projection_name, column_scaling_factor,
//                        line_scaling_factor, column_offset, line_offset (2);
//                        text, [text_truncated] (3, 4, 6); p_field, days,
//                        milliseconds, time (5); key_index (7); bytes_hex,
//                        [bytes_truncated], [segment_number, segment_count,
//                        segment_first_line] (128 and up). "problem" tells
//                        why a record was not decoded or why the walk
//                        stopped there.
//   [walk_problem]       why the walk stopped between records
// A key table: entry_count, key_indexes [the indexes of the entries Tovimar
// walks]. A key message: leading_bytes (16 hex digits), [application_time]
// ("2011-02-09T07:30:00", where the leading bytes are a valid BCD date),
// key_indexes [the 30 records' key indexes].
#ifndef XRIT_TOVIMAR_REPORT_REPORT_H
#define XRIT_TOVIMAR_REPORT_REPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Tovimar's message for each status ("" for ok), and its status number: 0,
// -2 for cannotRead, -8 for cipherFailed, -3 for a damaged file.
// They come from Tovimar's status table, through the status each stands for.
TovimarStatus reportTovimarStatus(ReportStatus status);
const char* reportStatusMessage(ReportStatus status);
int reportStatusCode(ReportStatus status);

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

// Reads up to `size` bytes into `data`, stopping early only at the end of
// the input; the byte count, or nothing after a read error (readUpTo()'s
// contract).
using ReportRead = std::function<std::optional<size_t>(uint8_t* data, size_t size)>;

// The report of the input that `read` delivers front to back, named `path`;
// `size` is its size when known (a regular file). `table` may be null.
FileReport reportInput(const std::string& path, std::optional<uint64_t> size,
                       const ReportRead& read, const KeyTableView* table);

// The report of the file at `path`, opened and read through the operating-system layer (files.h).
FileReport reportFile(const std::string& path, const KeyTableView* table);

// The report as text: a "file: PATH" line, then one indented "name: value"
// line per item, record fields indented further; every line ends in "\n".
// Control characters and bytes that are not UTF-8 in paths and texts are
// shown as shownText() shows them ("\x0a", "\x1b"); backslashes as they are.
std::string renderReportText(const FileReport& report);

// The report as one JSON object on one line, ending in "\n" (fields above).
std::string renderReportJson(const FileReport& report);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_REPORT_REPORT_H
