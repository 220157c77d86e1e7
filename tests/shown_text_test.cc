/*
 * Holds shownText() to a table of inputs and exact results, covering what must be escaped and what
 * must pass through unchanged.
 */
#include "utils/common/text/shown_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ShownText, ControlCharactersAndBytesThatAreNotUtf8AreEscapedAndNothingElse) {
  struct Case {
    const char* name;
    std::string in, shown;
  };
  // The NUL case gives its length, 4, because a string built from a bare literal would stop at the
  // zero. Where "b" follows \x9B the literal is split, or the hex escape would take that letter as
  // one more digit.
  const Case cases[] = {
      {"a Windows path keeps its backslashes", "C:\\rx\\IMG_001.lrit", "C:\\rx\\IMG_001.lrit"},
      {"a terminal escape", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"tab and line ends, which would split a result line", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      // U+009B, a one-character CSI for some terminals; U+00A0 is no control.
      {"a C1 control, and the character after the C1 range",
       "a\xC2\x9B"
       "b\xC2\xA0",
       "a\\xc2\\x9bb\xC2\xA0"},
      {"accented and Hangul names", "\xC3\x9Cn\xC3\xAF.lrit \xEC\x9C\x84\xEC\x84\xB1",
       "\xC3\x9Cn\xC3\xAF.lrit \xEC\x9C\x84\xEC\x84\xB1"},
      {"Latin-1 bytes, a cut sequence and a lone continuation byte", "\xDCn\xEF x\xE2\x82 \x80",
       "\\xdcn\\xef x\\xe2\\x82 \\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xrit::shownText(c.in), c.shown) << c.name;
  }
}

}  // namespace
