#include "utils/Tovimar/report/json_form.h"

#include <algorithm>

#include "utils/common/format/xrit_records.h"
#include "utils/common/text/json.h"

namespace xrit {

namespace {

std::string valueJson(const ReportField& field) {
  if (auto* text = std::get_if<std::string>(&field.value)) return jsonString(*text);
  if (auto* number = std::get_if<int64_t>(&field.value)) return std::to_string(*number);
  if (auto* number = std::get_if<uint64_t>(&field.value)) return std::to_string(*number);
  return std::get<bool>(field.value) ? "true" : "false";
}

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
    case ReportStatus::cipherFailed:
      return "cipher_failed";
    case ReportStatus::dataFieldExceedsFile:
      break;
  }
  return "data_field_exceeds_file";
}

template <typename Values>
std::string jsonNumbers(const Values& values) {
  JsonArray array;
  for (auto value : values) array.number(value);
  return array.str();
}

void keyFileJson(const FileReport& report, JsonObject& json) {
  if (report.kind == ReportedKind::keyTable) {
    json.number("entry_count", report.keyTable.entryCount);
    json.raw("key_indexes", jsonNumbers(report.keyTable.keyIndexes));
    return;
  }
  std::string hex = hexBytes(report.keyMessage.leadingBytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  json.text("leading_bytes", hex);
  if (report.keyMessage.applicationTime) {
    json.text("application_time", *report.keyMessage.applicationTime);
  }
  json.raw("key_indexes", jsonNumbers(report.keyMessage.keyIndexes));
}

std::string recordsJson(const XritReport& xrit) {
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
  return records.str();
}

void xritJson(const XritReport& xrit, JsonObject& json) {
  if (xrit.fileTypeCode) {
    json.number("file_type_code", *xrit.fileTypeCode);
    if (*fileTypeName(*xrit.fileTypeCode)) json.text("file_type", fileTypeName(*xrit.fileTypeCode));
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
    table.raw("entries", jsonNumbers(xrit.tableEntries));
    table.text("picture", xrit.cipherFailed   ? "unknown"
                          : xrit.pictureEntry ? pictureKindName(xrit.picture)
                                              : "none");
    if (xrit.pictureEntry) table.number("picture_entry", *xrit.pictureEntry);
    json.raw("key_table", table.str());
  }
  if (xrit.clearPicture) json.text("clear_picture", pictureKindName(*xrit.clearPicture));
  json.boolean("headers_truncated", xrit.headersTruncated);
  json.number("records_not_shown", xrit.recordsNotShown);
  json.raw("records", recordsJson(xrit));
  if (!xrit.walkProblem.empty()) json.text("walk_problem", xrit.walkProblem);
}

}  // namespace

std::string renderReportJson(const FileReport& report) {
  JsonObject json;
  json.fileName("file", report.path);
  json.text("kind", kindJson(report.kind));
  json.text("status", statusJson(report.status));
  if (report.status != ReportStatus::ok) json.text("error", reportStatusMessage(report.status));
  if (!report.reason.empty()) json.text("reason", report.reason);
  if (report.size) json.number("size", *report.size);
  if (report.kind == ReportedKind::keyTable || report.kind == ReportedKind::keyMessage) {
    keyFileJson(report, json);
  } else if (readAsXrit(report) && report.xrit.primaryRead) {
    xritJson(report.xrit, json);
  }
  return json.str() + "\n";
}

}  // namespace xrit
