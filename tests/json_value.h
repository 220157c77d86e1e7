// A small JSON reader for tests: parses a text into a tree of values, so
// that a test checks what a document says, not how its bytes look. Strict:
// anything past the value but white space fails the parse.
#ifndef XRIT_TESTS_JSON_VALUE_H
#define XRIT_TESTS_JSON_VALUE_H

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace xrit::testing {

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  const JsonValue& operator[](const std::string& name) const {
    auto found = members.find(name);
    if (kind != Kind::object || found == members.end()) throw std::out_of_range(name);
    return found->second;
  }
  const JsonValue& operator[](size_t at) const { return items.at(at); }
  bool has(const std::string& name) const { return members.contains(name); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  std::optional<JsonValue> document() {
    JsonValue value;
    if (!read(value)) return std::nullopt;
    space();
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void space() {
    while (at_ < text_.size() && std::string(" \t\r\n").find(text_[at_]) != std::string::npos)
      ++at_;
  }
  bool literal(const char* word) {
    std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  bool string(std::string& out) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    for (++at_; at_ < text_.size(); ++at_) {
      char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++at_ >= text_.size()) return false;
      switch (text_[at_]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at_ + 4 >= text_.size()) return false;
          unsigned code = std::stoul(text_.substr(at_ + 1, 4), nullptr, 16);
          at_ += 4;
          if (code < 0x80) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool read(JsonValue& value) {
    space();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') {
      value.kind = JsonValue::Kind::object;
      ++at_;
      space();
      if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
      for (;;) {
        space();
        std::string name;
        if (!string(name)) return false;
        space();
        if (at_ >= text_.size() || text_[at_++] != ':') return false;
        JsonValue member;
        if (!read(member) || value.members.contains(name)) return false;
        value.members[name] = std::move(member);
        space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == '}') return ++at_, true;
        if (text_[at_++] != ',') return false;
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::array;
      ++at_;
      space();
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        JsonValue item;
        if (!read(item)) return false;
        value.items.push_back(std::move(item));
        space();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ']') return ++at_, true;
        if (text_[at_++] != ',') return false;
      }
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::string;
      return string(value.text);
    }
    if (literal("null")) return true;
    if (literal("true") || literal("false")) {
      value.kind = JsonValue::Kind::boolean;
      value.flag = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return true;
    }
    size_t used = 0;
    try {
      value.number = std::stod(text_.substr(at_), &used);
    } catch (const std::exception&) {
      return false;
    }
    value.kind = JsonValue::Kind::number;
    at_ += used;
    return used > 0;
  }

  const std::string& text_;
  size_t at_ = 0;
};

inline std::optional<JsonValue> parseJson(const std::string& text) {
  return JsonReader(text).document();
}

}  // namespace xrit::testing

#endif  // XRIT_TESTS_JSON_VALUE_H
