#include "utils/Tovimar/batch/failure_record.h"

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <span>

#include "utils/common/os/folders.h"
#include "utils/common/os/output_file.h"

namespace xrit {

namespace {

constexpr char kRecordSuffix[] = ".failed.dec";
constexpr char kRecordHead[] = "Tovimar failed record 1";
// A record is one short line after its head; anything longer is none.
constexpr size_t kLongestRecord = 160;

// The record's text for the file read as `state`, failed with `code`.
std::string recordText(const FileState& state, int code) {
  char text[kLongestRecord];
  const int length = std::snprintf(
      text, sizeof text, "%s\n%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %d\n",
      kRecordHead, state.identity.device, state.identity.number, state.size, state.modified,
      state.changed, code);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return "";
  return std::string(text, static_cast<size_t>(length));
}

// What the record at `record` holds; "" when it cannot be read.
std::string readRecord(const std::string& record) {
  // Only a regular file that stands there itself: no link, no FIFO.
  RegularFileOpen opened = openRegularFile(record);
  if (!opened.file.isOpen() || opened.size > kLongestRecord) return "";
  uint8_t bytes[kLongestRecord];
  std::optional<size_t> n = readUpTo(opened.file, bytes, sizeof bytes);
  if (!closeFile(opened.file) || !n) return "";
  return std::string(reinterpret_cast<const char*>(bytes), *n);
}

}  // namespace

bool failsForItsContent(TovimarStatus status) {
  return status == TovimarStatus::damagedHeader || status == TovimarStatus::dataFieldExceedsFile;
}

std::string failureRecordPath(const PlannedFile& file) {
  if (file.outputs.empty()) return "";
  const std::string& output = file.outputs.front();
  const std::string& input = file.input.path;
  std::string name(1, '.');
  name.append(input, fileNameOffset(input)).append(kRecordSuffix);
  if (name.size() > kMaxFileName) return "";
  return output.substr(0, fileNameOffset(output)) + name;
}

std::optional<bool> failedAsBefore(const std::string& record, const std::string& input) {
  if (!factsOfPath(record)) return std::nullopt;
  const std::string text = readRecord(record);
  if (text.empty()) return false;
  std::optional<FileState> now = fileState(input);
  if (!now || !now->regular) return false;
  // The status is the record's own: the file as it is fails so.
  const std::string head = std::string(kRecordHead) + "\n";
  if (text.compare(0, head.size(), head) != 0) return false;
  const size_t last = text.rfind(' ');
  int code = 0;
  if (last == std::string::npos ||
      std::from_chars(text.data() + last + 1, text.data() + text.size(), code).ec != std::errc{}) {
    return false;
  }
  return text == recordText(*now, code);
}

bool recordFailure(const std::string& record, const FileState& state, TovimarStatus status) {
  const std::string text = recordText(state, statusCode(status));
  if (record.empty() || text.empty()) return false;
  OutputFile output(record, OutputKind::data);
  return output.isOpen() &&
         output.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) &&
         output.commit();
}

}  // namespace xrit
