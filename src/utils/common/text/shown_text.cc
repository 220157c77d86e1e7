/*
 * Steps through the text one nextUtf8 step at a time, copying a step whole or escaping all of its
 * bytes, never a part.
 */
#include "utils/common/text/shown_text.h"

#include "utils/common/text/json.h"

namespace xrit {

namespace {

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char byte : bytes) {
    // Where char is signed, a byte such as 0xFF would otherwise shift to a negative index into
    // kHex.
    unsigned char c = static_cast<unsigned char>(byte);
    if (c == '\t' || c == '\n' || c == '\r') {
      out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

}  // namespace

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    Utf8Step step = nextUtf8(text, at);
    std::string_view piece = text.substr(at, step.length);
    unsigned char first = static_cast<unsigned char>(piece[0]);
    // In UTF-8 the C1 controls are C2 80 to C2 9F; C2 A0, the no-break space, is kept.
    bool control = step.length == 1 ? first < 0x20 || first == 0x7F
                                    : first == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0;
    if (!step.valid || control) {
      appendEscaped(out, piece);
    } else {
      out.append(piece);
    }
    at += step.length;
  }
  return out;
}

}  // namespace xrit
