// A small JSON writer for the programs' machine-readable output: strings
// escaped as JSON wants them, and objects and arrays built a member at a
// time. Every output is valid UTF-8 JSON text on one line: no raw control
// characters, no line ends.
#ifndef XRIT_COMMON_TEXT_JSON_H
#define XRIT_COMMON_TEXT_JSON_H

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace xrit {

// One step through UTF-8 text at byte `at`: either a whole, valid encoded
// character (`valid`, `length` 1 to 4) or bytes that are not one (`length`
// bytes to replace by one U+FFFD: the longest start of a valid sequence, or a
// single byte). Overlong forms, surrogates and values above U+10FFFF are not
// valid.
struct Utf8Step {
  size_t length = 1;
  bool valid = true;
};
Utf8Step nextUtf8(std::string_view text, size_t at);

// `text` as a quoted JSON string. Quotes, backslashes and control characters
// (U+0000 to U+001F and U+007F) are escaped (\" \\ \n \r \t \b \f, the rest
// as \u00XX); bytes that are not valid UTF-8 become \ufffd, one for each
// invalid sequence. Other characters pass through as their UTF-8 bytes.
std::string jsonString(std::string_view text);

// True when all of `text` is valid UTF-8 (see nextUtf8()).
bool isValidUtf8(std::string_view text);

// Every byte of `bytes` as two lowercase hexadecimal digits.
std::string hexBytes(std::string_view bytes);

// A JSON object built member by member, in the order given; names are
// taken as they are (they are fixed by the caller) but escaped all the same.
class JsonObject {
 public:
  JsonObject& text(std::string_view name, std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonObject& number(std::string_view name, T value) {
    return raw(name, std::to_string(value));
  }
  // A member that names a file. JSON text holds only UTF-8, so a name that
  // is not valid UTF-8 (a byte string, as POSIX file names are) gets a
  // second member, `name` + "_hex", with every byte of it in hexadecimal:
  // the name round-trips exactly. Valid names get the first member only.
  JsonObject& fileName(std::string_view name, std::string_view value);
  JsonObject& boolean(std::string_view name, bool value);
  JsonObject& null(std::string_view name);
  // A member whose value is JSON text made elsewhere (an object, an array).
  JsonObject& raw(std::string_view name, std::string_view json);

  bool empty() const { return body_.empty(); }
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// A JSON array built element by element.
class JsonArray {
 public:
  JsonArray& text(std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonArray& number(T value) { return raw(std::to_string(value)); }
  JsonArray& raw(std::string_view json);

  bool empty() const { return body_.empty(); }
  std::string str() const { return "[" + body_ + "]"; }

 private:
  std::string body_;
};

}  // namespace xrit

#endif  // XRIT_COMMON_TEXT_JSON_H
