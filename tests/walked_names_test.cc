// What a folder's walk makes of a file by its name: the names a file has
// only while it is written are passed over, with the patterns of --skip;
// and how those patterns match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/Tovimar/batch/walk.h"
#include "utils/common/text/name_pattern.h"

namespace {

using xrit::WalkedName;

TEST(WalkedNames, UnfinishedNamesArePassedOverAndReceivedNamesTaken) {
  const std::vector<std::string> skip = {"*.inprogress", "IMG_??.lrit"};
  struct Case {
    const char* name;
    WalkedName kind;
  };
  const Case cases[] = {
      // Names of received files, whatever they look like.
      {"IMG_FD_047_IR105_20190722_075006_01.lrit", WalkedName::candidate},
      {"L-000-MSG4__-MSG4________-IR_108___-000001___-202101011200-C_", WalkedName::candidate},
      {"H-000-MSG4__-MSG4________-_________-PRO______-202101011200-__", WalkedName::candidate},
      {"x.lrit", WalkedName::candidate},
      {"x.part.lrit", WalkedName::candidate},  // only an ending counts
      {"tmp", WalkedName::candidate},
      {"~", WalkedName::candidate},
      {"x.lrit~x", WalkedName::candidate},
      {"IMG_1.lrit", WalkedName::candidate},    // one character for two ?
      {"IMG_123.lrit", WalkedName::candidate},  // three
      {"x.inprogress.lrit", WalkedName::candidate},
      // Written under another name, renamed once whole.
      {"x.lrit.part", WalkedName::unfinished},
      {"x.lrit.PART", WalkedName::unfinished},
      {"x.lrit.partial", WalkedName::unfinished},
      {"x.lrit.tmp", WalkedName::unfinished},
      {"X.LRIT.TMP", WalkedName::unfinished},
      {"x.lrit.crdownload", WalkedName::unfinished},
      {"x.lrit.filepart", WalkedName::unfinished},
      {"x.lrit~", WalkedName::unfinished},
      {".x.lrit", WalkedName::unfinished},
      {".x", WalkedName::unfinished},
      {"x.lrit.inprogress", WalkedName::unfinished},
      {"IMG_12.lrit", WalkedName::unfinished},
      // This program's own files keep their rule, ahead of the rest.
      {"x.lrit.dec", WalkedName::earlierOutput},
      {".x.lrit.dec", WalkedName::earlierOutput},
      {".x.lrit.dec.Ab12Cd", WalkedName::ownTemporary},
      {".IMG_12.jpg.0a1B2c", WalkedName::ownTemporary},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xrit::walkedNameOf(c.name, skip), c.kind) << c.name;
  }
  // Without patterns only the names every walk passes over are.
  EXPECT_EQ(xrit::walkedNameOf("x.lrit.inprogress", {}), WalkedName::candidate);
  EXPECT_EQ(xrit::walkedNameOf("IMG_12.lrit", {}), WalkedName::candidate);
  EXPECT_EQ(xrit::walkedNameOf("x.lrit.part", {}), WalkedName::unfinished);
}

TEST(NamePattern, MatchesWholeNamesAsAShellDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "x.tmp.lrit", false},  // a whole name, not a part of it
      {"*.tmp", "x.TMP", false},       // case counts
      {"x*y*z", "xaayzbz", true},      // a * that must take more than it first does
      {"x*y*z", "xaayzb", false},
      {"a*b", "ab", true},
      {"**.lrit", "x.lrit", true},
      {"?", "x", true},
      {"?", "", false},
      {"?", "xy", false},
      {"?.lrit", "\xC3\xA9.lrit", true},  // a UTF-8 sequence is one character
      {"??.lrit", "\xC3\xA9.lrit", false},
      {"[abc].lrit", "b.lrit", true},
      {"[abc].lrit", "d.lrit", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[*?]", "*", true},  // a set holds * and ? as themselves
      {"[*?]", "x", false},
      {"[\xC3\xA0-\xC3\xBF]x", "\xC3\xA9x", true},  // a range of code points
      {"IMG_*_[0-9][0-9].lrit", "IMG_FD_07.lrit", true},
      {"IMG_*_[0-9][0-9].lrit", "IMG_FD_7x.lrit", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xrit::matchesNamePattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

TEST(NamePattern, PatternsThatNameNoFileAreRefused) {
  EXPECT_EQ(xrit::namePatternProblem("*.inprogress"), "");
  EXPECT_EQ(xrit::namePatternProblem("[]]x"), "");
  EXPECT_EQ(xrit::namePatternProblem(""), "it is empty");
  EXPECT_EQ(xrit::namePatternProblem("rx/*.part"), "a file name holds no / or \\");
  EXPECT_EQ(xrit::namePatternProblem("rx\\*.part"), "a file name holds no / or \\");
  EXPECT_EQ(xrit::namePatternProblem("[abc"), "a [ is not closed by its ]");
  EXPECT_EQ(xrit::namePatternProblem("x[]"), "a [ is not closed by its ]");
}

}  // namespace
