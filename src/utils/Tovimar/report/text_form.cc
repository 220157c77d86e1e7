#include "utils/Tovimar/report/text_form.h"

#include <algorithm>
#include <string_view>

#include "utils/common/format/key_table.h"
#include "utils/common/format/xrit_records.h"
#include "utils/common/text/shown_text.h"

namespace xrit {

namespace {

// Paths and texts for a terminal: control characters and bytes that are
// not UTF-8 escaped, paths as they were written.
std::string displayText(std::string_view text) { return shownText(text); }

std::string spaced(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

std::string valueText(const ReportField& field) {
  if (auto* text = std::get_if<std::string>(&field.value)) return displayText(*text);
  if (auto* number = std::get_if<int64_t>(&field.value)) return std::to_string(*number);
  if (auto* number = std::get_if<uint64_t>(&field.value)) return std::to_string(*number);
  return std::get<bool>(field.value) ? "yes" : "no";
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

// The lines of a text report.
class TextLines {
 public:
  explicit TextLines(const std::string& path) : out_("file: " + displayText(path) + "\n") {}
  void line(std::string_view name, const std::string& value) {
    out_ += "  ";
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }
  void raw(const std::string& text) { out_ += text; }
  std::string str() && { return std::move(out_); }

 private:
  std::string out_;
};

void keyFileText(const FileReport& report, TextLines& text) {
  if (report.kind == ReportedKind::keyTable) {
    const KeyTableReport& table = report.keyTable;
    text.line("entry count", std::to_string(table.entryCount) +
                                 (table.entryCount == kKeyTableEntries ? "" : " (not 30)"));
    text.line("key indexes", table.keyIndexes.empty() ? "none" : joined(table.keyIndexes, " "));
  } else {
    const KeyMessageReport& message = report.keyMessage;
    text.line("leading bytes", hexBytes(message.leadingBytes));
    if (message.applicationTime) text.line("application time", *message.applicationTime);
    text.line("key indexes", joined(message.keyIndexes, " "));
  }
}

// The entries that hold the key index, and the picture the right key gives.
void keyTableText(const XritReport& xrit, TextLines& text) {
  const size_t holding = xrit.tableEntries.size();
  text.line(holding > 1 ? "key table entries" : "key table entry",
            holding == 0 ? "none holds this key index" : joined(xrit.tableEntries, ", "));
  if (xrit.cipherFailed) {
    text.line("picture", "unknown: the DES cipher cannot be set up");
  } else if (xrit.pictureEntry) {
    text.line("picture", std::string(pictureKindName(xrit.picture)) + ", with the key of entry " +
                             std::to_string(*xrit.pictureEntry));
  } else {
    text.line("picture", "none: no key of the table gives one");
  }
}

void recordsText(const XritReport& xrit, TextLines& text) {
  size_t number = 0;
  for (const RecordReport& record : xrit.records) {
    std::string head = "record " + std::to_string(++number) + " at offset " +
                       std::to_string(record.offset) + ": type " + std::to_string(record.type) +
                       (record.name.empty() ? "" : " (" + record.name + ")") + ", " +
                       std::to_string(record.length) + " bytes";
    if (!record.problem.empty()) head += ", " + record.problem;
    text.raw("  " + head + "\n");
    for (const ReportField& field : record.fields) {
      text.raw("    " + spaced(field.name) + ": " + valueText(field) + "\n");
    }
  }
}

void xritText(const XritReport& xrit, TextLines& text) {
  if (xrit.fileTypeCode) {
    const char* name = fileTypeName(*xrit.fileTypeCode);
    text.line("file type",
              std::to_string(*xrit.fileTypeCode) + (*name ? std::string(" (") + name + ")" : ""));
  }
  text.line("total header length", std::to_string(xrit.totalHeaderLength) + " bytes");
  text.line("data field length", std::to_string(xrit.dataFieldBits) + " bits (" +
                                     std::to_string(xrit.dataFieldBits / 8) + " bytes)");
  if (xrit.keyIndex) {
    text.line("key index", std::to_string(*xrit.keyIndex) +
                               (*xrit.keyIndex == 0 ? " (the data field is not encrypted)" : ""));
  }
  if (xrit.annotation) text.line("annotation", displayText(*xrit.annotation));
  if (xrit.timeStamp) text.line("time stamp", *xrit.timeStamp);
  if (xrit.tableChecked) keyTableText(xrit, text);
  if (xrit.clearPicture) text.line("data field as it stands", pictureKindName(*xrit.clearPicture));
  if (xrit.headersTruncated) {
    text.line("headers truncated", "only the first 16 MiB of the headers are walked");
  }
  recordsText(xrit, text);
  if (xrit.recordsNotShown) text.line("records not shown", std::to_string(xrit.recordsNotShown));
  if (!xrit.walkProblem.empty()) text.line("walk stopped", xrit.walkProblem);
}

}  // namespace

std::string renderReportText(const FileReport& report) {
  TextLines text(report.path);
  text.line("kind", kindText(report.kind));
  if (report.status != ReportStatus::ok) text.line("error", reportStatusMessage(report.status));
  if (!report.reason.empty()) text.line("reason", displayText(report.reason));
  if (report.size) text.line("size", std::to_string(*report.size) + " bytes");
  if (report.kind == ReportedKind::keyTable || report.kind == ReportedKind::keyMessage) {
    keyFileText(report, text);
  } else if (readAsXrit(report) && report.xrit.primaryRead) {
    xritText(report.xrit, text);
  }
  return std::move(text).str();
}

}  // namespace xrit
