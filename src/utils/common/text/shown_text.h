// Names and texts as the programs' text outputs show them: result lines,
// the header report, hints. A file name on Linux may hold any byte but "/"
// and NUL: an escape sequence in a name must not drive the terminal, and a
// tab or a line end must not split a result line.
#ifndef XRIT_COMMON_TEXT_SHOWN_TEXT_H
#define XRIT_COMMON_TEXT_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace xrit {

// `text` with every byte that is a control character (U+0000 to U+001F,
// U+007F, and the two bytes of each C1 control, U+0080 to U+009F) or not
// part of valid UTF-8 shown as a C escape: "\t", "\n" and "\r" for a tab
// and the line ends, "\x" and two lowercase hexadecimal digits for any
// other ("\x1b", "\xff"). Everything else shows as it is, backslashes
// included, so that a Windows path shows as it was written. JSON output
// escapes as JSON does instead.
std::string shownText(std::string_view text);

}  // namespace xrit

#endif  // XRIT_COMMON_TEXT_SHOWN_TEXT_H
