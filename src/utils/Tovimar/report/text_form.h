// The header report as text, for a person at a terminal.
#ifndef XRIT_TOVIMAR_REPORT_TEXT_FORM_H
#define XRIT_TOVIMAR_REPORT_TEXT_FORM_H

#include <string>

#include "utils/Tovimar/report/model.h"

namespace xrit {

// The report as text: a "file: PATH" line, then one indented "name: value"
// line per item, record fields indented further; every line ends in "\n".
// Control characters and bytes that are not UTF-8 in paths and texts are
// shown as shownText() shows them ("\x0a", "\x1b"); backslashes as they are.
std::string renderReportText(const FileReport& report);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_REPORT_TEXT_FORM_H
