// Shell-style patterns of file names, as a folder's entries are matched
// against them: `*` stands for any run of characters (none too), `?` for
// one character, `[...]` for one of the characters it lists (`a-z` a
// range, `!` or `^` first: any character but those; a `]` first is one of
// them). Every other character stands for itself, case counted; a UTF-8
// sequence is one character. A pattern matches a whole name, a leading `.`
// included, and never a path: it holds no separator.
#ifndef XRIT_TEXT_NAME_PATTERN_H
#define XRIT_TEXT_NAME_PATTERN_H

#include <string>
#include <string_view>

namespace xrit {

// Whether the file name `name` matches `pattern`, which is one that
// namePatternProblem() finds nothing wrong with.
bool matchesNamePattern(std::string_view pattern, std::string_view name);

// Why `pattern` is no pattern of a file name, or "": it is empty, holds a
// path separator, or opens a `[` that it does not close.
std::string namePatternProblem(std::string_view pattern);

}  // namespace xrit

#endif  // XRIT_TEXT_NAME_PATTERN_H
