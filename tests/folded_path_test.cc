// The form of a path that the paths naming one file share as text: on
// Windows, names that differ only in case and '/' for a backslash are one;
// on a POSIX system, every byte counts.
#include <gtest/gtest.h>

#include <string>

#include "run_program.h"
#include "utils/common/os/folders.h"

namespace {

TEST(FoldedPath, PathsThatTheSystemsFoldersTakeForOneFoldAlike) {
  struct Case {
    const char* name;
    std::string a, b;
    bool oneOnWindows;
  };
  const Case cases[] = {
      {"letters in another case", "OUT\\A\\img.png", "out\\a\\IMG.png", true},
      {"'/' for a backslash", "out/a/IMG.png", "OUT\\A\\img.png", true},
      {"Latin letters past ASCII", "out\\\xC3\x89t\xC3\xA9.png", "out\\\xC3\xA9T\xC3\x89.png",
       true},
      {"Greek and Cyrillic", "\xCE\xA9\xD0\x96.png", "\xCF\x89\xD0\xB6.png", true},
      {"the same path", "out\\a.png", "out\\a.png", true},
      {"another name", "out\\a.png", "out\\b.png", false},
      {"another folder", "out\\a\\x.png", "out\\b\\x.png", false},
      // One character at a time, as NTFS compares: no ß as SS, no
      // composed form for a letter and its accent.
      {"a letter that upper-cases to two",
       "stra\xC3\x9F"
       "e.png",
       "STRASSE.png", false},
      {"composed and decomposed", "\xC3\xA9.png", "e\xCC\x81.png", false},
      {"bytes that are no UTF-8", "a\xFF.png", "A\xFF.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool one = xrit::testing::kPosix ? c.a == c.b : c.oneOnWindows;
    EXPECT_EQ(xrit::foldedPath(c.a) == xrit::foldedPath(c.b), one)
        << xrit::foldedPath(c.a) << " and " << xrit::foldedPath(c.b);
  }
  if (xrit::testing::kPosix) {
    EXPECT_EQ(xrit::foldedPath("Out/a\\B"), "Out/a\\B");
  } else {
    EXPECT_EQ(xrit::foldedPath("Out/a\\b.png"), "OUT\\A\\B.PNG");
  }
}

}  // namespace
