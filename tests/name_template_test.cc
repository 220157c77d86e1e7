// Layouts: templates that expand to the paths they name, templates refused
// with their reasons, and field values that try to leave the output folder.
#include "utils/common/text/name_template.h"

#include <gtest/gtest.h>

#include <string>

namespace xrit {
namespace {

// 2019-07-22T07:50:06.948Z, day 203 of the year.
constexpr int64_t kJuly22 = 1563781806948;

NamingFields gk2aFields() {
  NamingFields fields;
  fields.satellite = "GK-2A";
  fields.product = "FD";
  fields.channel = "IR105";
  fields.timeMilliseconds = kJuly22;
  fields.segment = "01";
  fields.name = "IMG_FD_047_IR105_20190722_075006_01";
  fields.kind = "jpeg";
  return fields;
}

std::string expanded(const std::string& text, const NamingFields& fields) {
  auto parsed = NameTemplate::parse(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) return "refused: " + *problem;
  return std::get<NameTemplate>(parsed).expand(fields);
}

TEST(NameTemplate, ExpandsFieldsTimesAndFolders) {
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {"{satellite}/{product}/{channel}/{date:%Y-%m-%d}/{name}",
       "GK-2A/FD/IR105/2019-07-22/IMG_FD_047_IR105_20190722_075006_01"},
      {kDefaultPictureName, "GK-2A_FD_IR105_20190722_075006"},
      {"{date:%Y}\\{date:%j}\\{time:%H%M}_{segment}.{kind}", "2019/203/0750_01.jpeg"},
      {"{date:%d.%m.%Y}_{time:%H-%M-%S}", "22.07.2019_07-50-06"},
      {"{date:%Y%%}{{x}}{{{channel}}}", "2019%{x}{IR105}"},
      {"plain/.hidden {channel}", "plain/.hidden IR105"},
      {"ünï/{product}", "ünï/FD"},
  };
  for (const Case& c : cases) EXPECT_EQ(expanded(c.text, gk2aFields()), c.path) << c.text;
}

TEST(NameTemplate, TimesAcrossYearAndLeapDayEdges) {
  struct Case {
    int64_t milliseconds;
    const char* path;
  } cases[] = {
      {0, "1970-01-01_001_000000"},
      {-1, "1969-12-31_365_235959"},
      {951782400000, "2000-02-29_060_000000"},   // a leap day
      {978307199999, "2000-12-31_366_235959"},   // the last of a leap year
      {-378691200000, "1958-01-01_001_000000"},  // the CCSDS epoch
  };
  NamingFields fields = gk2aFields();
  for (const Case& c : cases) {
    fields.timeMilliseconds = c.milliseconds;
    EXPECT_EQ(expanded("{date:%Y-%m-%d}_{date:%j}_{time}", fields), c.path) << c.milliseconds;
  }
}

TEST(NameTemplate, RefusesWhatIsNoRelativePathOfKnownFields) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "an empty layout"},
      {"/srv/{name}", "an absolute path: a layout is relative"},
      {"\\{name}", "an absolute path: a layout is relative"},
      {"C:{name}", "a drive: a layout is relative"},
      {"d:/x/{name}", "a drive: a layout is relative"},
      {"../{name}", "a . or .. folder"},
      {"a/./{name}", "a . or .. folder"},
      {"a/..", "a . or .. folder"},
      {"a//{name}", "an empty folder name"},
      {"a\\/{name}", "an empty folder name"},
      {"{name}/", "a separator at the end"},
      {"{sat}/{name}", "unknown field {sat}"},
      {"{}", "unknown field {}"},
      {"{Name}", "unknown field {Name}"},
      {"{name", "a { without its }"},
      {"name}", "a } without its {"},
      {"{name:%Y}", "{name} takes no format"},
      {"{date:}", "an empty time format in {date:}"},
      {"{date:%y}", "an unknown time format %y in {date:%y}"},
      {"{time:%H%}", "a time format that ends in % in {time:%H%}"},
      {"{date:%Y/%m}",
       "a time format may hold only letters, digits, '-', '_', '.' and %Y %m %d %H %M %S %j %% "
       "in {date:%Y/%m}"},
      {"ab:c/{name}", "the character : that file names may not hold"},
      {"{name}?", "the character ? that file names may not hold"},
      {"x\ty", "a control character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expanded(c.text, gk2aFields()), std::string("refused: ") + c.reason) << c.text;
  }
}

TEST(NameTemplate, APictureWithoutSegmentDropsAnEmptyFolderOrNamesItUnknown) {
  NamingFields picture = gk2aFields();
  picture.segment = "";
  EXPECT_EQ(expanded("{product}/{segment}/{name}", picture),
            "FD/IMG_FD_047_IR105_20190722_075006_01");
  EXPECT_EQ(expanded("{product}/{segment}", picture), "FD/unknown");
  EXPECT_EQ(expanded("{channel}_{segment}", picture), "IR105_");
  // A literal dot beside an empty field is no "." part.
  EXPECT_EQ(expanded("{segment}./{segment}..", picture), "_/__");
}

// Each part of `path`, split at '/'.
std::vector<std::string> partsOf(const std::string& path) {
  std::vector<std::string> parts(1);
  for (char c : path) {
    if (c == '/') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

TEST(NameTemplate, HostileValuesStayInsideTheOutputFolder) {
  const std::string nul("a\0b", 3);
  const std::string values[] = {
      "../../etc/passwd",
      "..",
      ".",
      "",
      "a/b\\c",
      "C:\\Windows",
      nul,
      "\xC3\xA9t\xC3\xA9\xFF",
      std::string(5000, 'x'),
      std::string(300, '.'),
      "CON",
      "nul.txt",
      "Com7",
      "name. ",
  };
  const char* layouts[] = {"{satellite}/{product}/{channel}/{name}", "{name}",
                           "{name}{name}{name}{name}/{kind}", "{segment}/{name}_{segment}"};
  for (const char* layout : layouts) {
    auto parsed = NameTemplate::parse(layout);
    ASSERT_TRUE(std::holds_alternative<NameTemplate>(parsed)) << layout;
    const NameTemplate& name = std::get<NameTemplate>(parsed);
    const size_t folders = partsOf(layout).size();
    for (const std::string& value : values) {
      NamingFields fields{value, value, value, kJuly22, value, value, value};
      const std::string path = name.expand(fields);
      SCOPED_TRACE(std::string(layout) + " with " + value + " gives " + path);
      ASSERT_FALSE(path.empty());
      EXPECT_NE(path.front(), '/');
      EXPECT_EQ(path.find('\\'), std::string::npos);
      EXPECT_EQ(path.find(':'), std::string::npos);
      EXPECT_EQ(path.find('\0'), std::string::npos);
      const std::vector<std::string> parts = partsOf(path);
      EXPECT_LE(parts.size(), folders);
      for (const std::string& part : parts) {
        EXPECT_FALSE(part.empty());
        EXPECT_NE(part.find_first_not_of('.'), std::string::npos);
        EXPECT_LE(part.size(), kMaxNamePartBytes);
        EXPECT_NE(part.back(), '.');
        for (const char* device : {"CON", "nul", "Com7", "nul.txt"}) EXPECT_NE(part, device);
        for (unsigned char c : part) EXPECT_LT(c, 0x80);
      }
    }
  }
}

TEST(NameTemplate, SafeFieldsKeepSafeBytesOnly) {
  struct Case {
    std::string value;
    std::string safe;
  } cases[] = {
      {"IR105", "IR105"},
      {"GK-2A", "GK-2A"},
      {"", "unknown"},
      {".", "_"},
      {"..", "__"},
      {".hidden.", "_hidden_"},
      {"a/b\\c d", "a_b_c_d"},
      {"\xC3\xA9", "__"},
      {std::string(100, 'z'), std::string(kMaxFieldBytes, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(safeNameField(c.value), c.safe) << c.value;
}

TEST(NameTemplate, ALongLiteralIsCutAtACharacterStart) {
  // 199 bytes and then a two-byte character: the cut leaves it out whole.
  const std::string text = std::string(199, 'a') + "\xC3\xA9" + "{segment}";
  EXPECT_EQ(expanded(text, gk2aFields()), std::string(199, 'a'));
}

}  // namespace
}  // namespace xrit
