#include "utils/Tovimar/report/model.h"

namespace xrit {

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

TovimarStatus reportTovimarStatus(ReportStatus status) {
  switch (status) {
    case ReportStatus::ok:
      return TovimarStatus::ok;
    case ReportStatus::cannotRead:
      return TovimarStatus::cannotReadXrit;
    case ReportStatus::damagedHeader:
      return TovimarStatus::damagedHeader;
    case ReportStatus::noKeyHeader:
      return TovimarStatus::noKeyHeader;
    case ReportStatus::cipherFailed:
      return TovimarStatus::cipherFailed;
    case ReportStatus::dataFieldExceedsFile:
      break;
  }
  return TovimarStatus::dataFieldExceedsFile;
}

const char* reportStatusMessage(ReportStatus status) {
  return statusMessage(reportTovimarStatus(status));
}

}  // namespace xrit
