#include "utils/common/text/name_pattern.h"

#include <cstddef>
#include <cstdint>

namespace xrit {

namespace {

// The length of the character at `at`: a UTF-8 sequence whole, any other
// byte alone.
size_t characterLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead >= 0xF8 || at + length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The character at `at` as a number, ranges compared by it.
uint32_t characterAt(std::string_view text, size_t at) {
  const size_t length = characterLength(text, at);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  uint32_t value = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3F);
  return value;
}

// The end of the set that opens at `open` (the `[`), just past its `]`;
// npos when it is not closed.
size_t setEnd(std::string_view pattern, size_t open) {
  size_t at = open + 1;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
  if (at < pattern.size() && pattern[at] == ']') ++at;
  while (at < pattern.size() && pattern[at] != ']') at += characterLength(pattern, at);
  return at < pattern.size() ? at + 1 : std::string_view::npos;
}

// Whether the character `c` is one the set `set` (from its `[` to its `]`)
// stands for.
bool inSet(std::string_view set, uint32_t c) {
  size_t at = 1;
  const bool negated = set[at] == '!' || set[at] == '^';
  if (negated) ++at;
  const size_t end = set.size() - 1;
  bool found = false;
  while (at < end) {
    const uint32_t low = characterAt(set, at);
    at += characterLength(set, at);
    uint32_t high = low;
    // "a-z"; a '-' first or last stands for itself.
    if (at + 1 < end && set[at] == '-') {
      high = characterAt(set, at + 1);
      at += 1 + characterLength(set, at + 1);
    }
    found = found || (c >= low && c <= high);
  }
  return found != negated;
}

}  // namespace

bool matchesNamePattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  // Where to go on after the last `*` when what follows it fails: the
  // `*` takes one more character.
  size_t starPattern = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starPattern = ++p;
      starName = n;
      continue;
    }
    if (p < pattern.size()) {
      const size_t length = characterLength(name, n);
      size_t next = p + 1;
      bool matched = false;
      if (pattern[p] == '?') {
        matched = true;
      } else if (pattern[p] == '[' && setEnd(pattern, p) != std::string_view::npos) {
        next = setEnd(pattern, p);
        matched = inSet(pattern.substr(p, next - p), characterAt(name, n));
      } else {
        next = p + characterLength(pattern, p);
        matched = pattern.substr(p, next - p) == name.substr(n, length);
      }
      if (matched) {
        p = next;
        n += length;
        continue;
      }
    }
    if (starPattern == std::string_view::npos) return false;
    p = starPattern;
    n = starName += characterLength(name, starName);
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string namePatternProblem(std::string_view pattern) {
  if (pattern.empty()) return "it is empty";
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '/' || pattern[at] == '\\') return "a file name holds no / or \\";
    if (pattern[at] == '[') {
      const size_t end = setEnd(pattern, at);
      if (end == std::string_view::npos) return "a [ is not closed by its ]";
      at = end - 1;
    }
  }
  return "";
}

}  // namespace xrit
