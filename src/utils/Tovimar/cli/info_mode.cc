#include "utils/Tovimar/cli/info_mode.h"

#include <optional>
#include <string>
#include <utility>

#include "utils/Tovimar/cli/file_hints.h"
#include "utils/Tovimar/report/report.h"
#include "utils/Tovimar/status.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/console.h"

namespace xrit::tovimar {

// One that cannot be read or is damaged is reported as such, and the others
// follow; the status is the first one's that did not end well.
int runInfoMode(const Options& options, const Log& log) {
  std::optional<KeyTableFile> table;
  KeyTableView view;
  if (!options.keyTables.empty()) {
    const std::string& path = options.keyTables.front();
    KeyTableReadResult read = readKeyTableFile(path);
    if (!read.table) {
      printLine(statusMessage(TovimarStatus::cannotReadKeyTable));
      systemReason(log, path, read.reason);
      return statusCode(TovimarStatus::cannotReadKeyTable);
    }
    table = std::move(read.table);
    view.bytes = table->bytes.bytes();
    keyTableMixUp(log, path);
  }
  int status = 0;
  for (const std::string& path : options.files) {
    FileReport report = reportFile(path, table ? &view : nullptr);
    printOutText(options.json ? renderReportJson(report) : renderReportText(report));
    if (status == 0 && report.status != ReportStatus::ok) {
      status = statusCode(reportTovimarStatus(report.status));
      if (report.status == ReportStatus::cipherFailed) log.note("libgcrypt: " + report.reason);
    }
  }
  return status;
}

}  // namespace xrit::tovimar
