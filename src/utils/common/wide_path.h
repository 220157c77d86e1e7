// Windows only: paths as the wide-character calls of the system take them.
#ifndef XRIT_COMMON_WIDE_PATH_H
#define XRIT_COMMON_WIDE_PATH_H

#include <string>

namespace xrit {

// The UTF-8 `path` made absolute, with \\?\ in front, so that no
// 260-character limit applies. Device paths (\\.\pipe\name) stay as given.
std::wstring widePath(const std::string& path);

}  // namespace xrit

#endif  // XRIT_COMMON_WIDE_PATH_H
