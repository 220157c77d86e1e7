#include "utils/common/text/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The NUL case gives its length, 7, because a std::string built from the bare literal would end at
// the zero byte.
TEST(JsonString, EscapesWhatJsonRequires) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"j("")j"},
      {"GEOS(128.2)", R"j("GEOS(128.2)")j"},
      {"say \"hi\"", R"j("say \"hi\"")j"},
      {"C:\\data\\x.lrit", R"j("C:\\data\\x.lrit")j"},
      {"a\nb\rc\td\be\ff", R"j("a\nb\rc\td\be\ff")j"},
      {std::string("nul\0end", 7), R"j("nul\u0000end")j"},
      {"\x1b[31m\x1f\x7f", R"j("\u001b[31m\u001f\u007f")j"},
      {"/ stays", R"j("/ stays")j"},
  };
  for (const auto& c : cases) EXPECT_EQ(xrit::jsonString(c.in), c.out) << c.out;
}

// A sequence that began well and was cut short becomes one replacement, as E2 82 does; where no
// valid sequence starts that way, each byte gets its own, so ED A0 80 gives three.
TEST(JsonString, PassesValidUtf8AndReplacesEachInvalidSequence) {
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E",
       "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E\""},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
      {"lone continuation byte", "a\x80z", R"j("a\ufffdz")j"},
      {"overlong slash", "\xC0\xAF", R"j("\ufffd\ufffd")j"},
      {"overlong three bytes", "\xE0\x80\xAF", R"j("\ufffd\ufffd\ufffd")j"},
      {"surrogate", "\xED\xA0\x80", R"j("\ufffd\ufffd\ufffd")j"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"j("\ufffd\ufffd\ufffd\ufffd")j"},
      {"F5 and FF", "\xF5\xFF", R"j("\ufffd\ufffd")j"},
      {"cut short at the end", "ok\xE2\x82", R"j("ok\ufffd")j"},
      {"cut short before ASCII", "\xF0\x9D\x84\"", R"j("\ufffd\"")j"},
      {"Latin-1 text", "caf\xE9", R"j("caf\ufffd")j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xrit::jsonString(c.in), c.out);
  }
}

TEST(JsonObject, BuildsMembersInOrder) {
  xrit::JsonArray numbers;
  // The 64-bit extremes would come out altered if numbers passed through a double.
  numbers.number(uint16_t{65535}).number(-1).number(std::numeric_limits<uint64_t>::max());
  xrit::JsonObject inner;
  inner.boolean("yes", true).boolean("no", false).null("nothing");
  xrit::JsonObject object;
  object.text("file", "a\"b")
      .number("type", uint8_t{7})
      .number("offset", std::numeric_limits<int64_t>::min())
      .raw("numbers", numbers.str())
      .raw("inner", inner.str())
      .raw("none", xrit::JsonArray().str());
  EXPECT_EQ(object.str(), R"j({"file":"a\"b","type":7,"offset":-9223372036854775808,)j"
                          R"j("numbers":[65535,-1,18446744073709551615],)j"
                          R"j("inner":{"yes":true,"no":false,"nothing":null},"none":[]})j");
  EXPECT_EQ(xrit::JsonObject().str(), "{}");
}

}  // namespace

namespace {

// A file's name round-trips from the JSON: valid UTF-8 as it is, anything
// else with its bytes beside it.
TEST(JsonObject, FileNamesThatAreNotUtf8CarryTheirBytes) {
  const struct {
    std::string name, json;
  } cases[] = {
      {"s3/a.lrit", R"j({"input":"s3/a.lrit"})j"},
      {"s3/\xc3\xa9.lrit", "{\"input\":\"s3/\xc3\xa9.lrit\"}"},
      {"bad\xfd", R"j({"input":"bad\ufffd","input_hex":"626164fd"})j"},
      {"bad\xfe", R"j({"input":"bad\ufffd","input_hex":"626164fe"})j"},
      {"\xed\xa0\x80", R"j({"input":"\ufffd\ufffd\ufffd","input_hex":"eda080"})j"},
      {"", R"j({"input":""})j"},
  };
  // The hex holds the whole name, not just its bad bytes: 62 61 64 FD for the first bad one. The
  // FD and FE names give the same input text, so the hex alone tells them apart.
  for (const auto& c : cases) {
    EXPECT_EQ(xrit::JsonObject().fileName("input", c.name).str(), c.json) << c.json;
  }
}

}  // namespace
