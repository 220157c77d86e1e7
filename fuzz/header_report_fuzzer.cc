// The header report on hostile input. Each input is reported as a regular
// file (its size known) or as a stream, with or without a key table, and
// both renderings are checked: the JSON is one valid JSON object on one
// line, the text is valid UTF-8 with no control character but the line
// ends, no key of the table shows in either, and an XRIT file's verdict and
// key index are the ones the in-memory parse gives (Tovimar's own checks).
// The segment information read from the same bytes names outputs that stay
// inside the output folder under every layout. The harness traps when any
// of that fails.
//
// Input layout: byte 0 holds flags (bit 0: the size is known, bit 1: a key
// table is given), bytes 1 and 2 the key table's length (most significant
// first, taken modulo 400), the key table follows, and the rest is the file.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/report/report.h"
#include "utils/common/format/byte_order.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/format/image_segment.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/text/json.h"
#include "utils/common/text/name_template.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// A strict reader of the JSON the report writes: objects, arrays, strings,
// integers, true, false and null.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : text_(text) {}
  bool wholeObject() { return peek() == '{' && value() && at_ == text_.size(); }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (at_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      char e = peek();
      ++at_;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(peek()))) return false;
          ++at_;
        }
      } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
        return false;
      }
    }
    return false;
  }
  bool number() {
    eat('-');
    if (!std::isdigit(static_cast<unsigned char>(peek()))) return false;
    if (eat('0')) return !std::isdigit(static_cast<unsigned char>(peek()));
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
    return true;
  }
  bool value() {
    if (++depth_ > 16) return false;
    bool ok = false;
    switch (peek()) {
      case '{':
        ++at_;
        ok = eat('}') || members();
        break;
      case '[':
        ++at_;
        ok = eat(']') || elements();
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = word("true");
        break;
      case 'f':
        ok = word("false");
        break;
      case 'n':
        ok = word("null");
        break;
      default:
        ok = number();
    }
    --depth_;
    return ok;
  }
  bool members() {
    do {
      if (!string() || !eat(':') || !value()) return false;
    } while (eat(','));
    return eat('}');
  }
  bool elements() {
    do {
      if (!value()) return false;
    } while (eat(','));
    return eat(']');
  }

  std::string_view text_;
  size_t at_ = 0;
  int depth_ = 0;
};

bool validUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    xrit::Utf8Step step = xrit::nextUtf8(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

bool noControlButLineEnds(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n') || u == 0x7F;
  });
}

xrit::ReportStatus reportStatusOf(xrit::XritStatus status) {
  switch (status) {
    case xrit::XritStatus::damagedHeader:
      return xrit::ReportStatus::damagedHeader;
    case xrit::XritStatus::noKeyHeader:
      return xrit::ReportStatus::noKeyHeader;
    case xrit::XritStatus::dataFieldExceedsFile:
      return xrit::ReportStatus::dataFieldExceedsFile;
    case xrit::XritStatus::ok:
      break;
  }
  return xrit::ReportStatus::ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool sizeKnown = data[0] & 1, withTable = data[0] & 2;
  size_t tableSize = (size_t{data[1]} << 8 | data[2]) % 400;
  tableSize = std::min(tableSize, size - 3);
  // Each part in a buffer of exactly its size, so that any read past it is caught.
  std::unique_ptr<uint8_t[]> table(new uint8_t[tableSize]);
  if (tableSize != 0) std::memcpy(table.get(), data + 3, tableSize);
  const size_t fileSize = size - 3 - tableSize;
  std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize]);
  if (fileSize != 0) std::memcpy(file.get(), data + 3 + tableSize, fileSize);
  std::span<const uint8_t> bytes(file.get(), fileSize);
  xrit::KeyTableView view{{table.get(), tableSize}};

  auto reportWith = [&](const xrit::KeyTableView* keys) {
    size_t position = 0;
    return xrit::reportInput(
        "fuzz.lrit", sizeKnown ? std::optional<uint64_t>(fileSize) : std::nullopt,
        [&](uint8_t* out, size_t want) -> std::optional<size_t> {
          size_t n = std::min(want, fileSize - position);
          if (n != 0) std::memcpy(out, bytes.data() + position, n);
          position += n;
          return n;
        },
        keys);
  };
  xrit::FileReport report = reportWith(withTable ? &view : nullptr);
  std::string json = xrit::renderReportJson(report);
  std::string text = xrit::renderReportText(report);
  check(!json.empty() && json.back() == '\n' && std::count(json.begin(), json.end(), '\n') == 1);
  check(JsonChecker(std::string_view(json).substr(0, json.size() - 1)).wholeObject());
  check(validUtf8(json) && validUtf8(text) && noControlButLineEnds(text));
  check(text.back() == '\n');

  // No key of the table, as 16 hex digits (the report prints bytes with
  // spaces between them): a key shows only where the file's own bytes give
  // the same digits, in the report made without the table.
  if (withTable) {
    xrit::FileReport plain = reportWith(nullptr);
    std::string plainText = xrit::renderReportText(plain) + xrit::renderReportJson(plain);
    for (size_t i = 0; i < xrit::kKeyTableEntries; ++i) {
      auto key = xrit::readBigEndian64(view.bytes, xrit::keyEntryKeyOffset(i));
      if (!key) break;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(*key));
      bool shown = json.find(hex) != std::string::npos || text.find(hex) != std::string::npos;
      check(!shown || plainText.find(hex) != std::string::npos);
    }
  }

  // An XRIT file gets Tovimar's verdict. A stream cannot tell that a data
  // field runs past the file beyond the 16 bytes it reads, so there only a
  // file that Tovimar accepts is checked.
  bool readAsXrit =
      report.kind == xrit::ReportedKind::xritFile || report.kind == xrit::ReportedKind::other;
  xrit::XritParse parse = xrit::parseXritFile(bytes);
  if (readAsXrit && (sizeKnown || parse.status == xrit::XritStatus::ok)) {
    check(report.status == reportStatusOf(parse.status));
    // A file that does not begin with a primary header gets the verdict only:
    // none of its bytes are shown as header fields.
    if (report.kind == xrit::ReportedKind::other) {
      check(!report.xrit.keyIndex && report.xrit.records.empty() && !report.xrit.tableChecked);
    } else if (parse.status == xrit::XritStatus::ok) {
      check(report.xrit.keyIndex == parse.fields.keyIndex);
      if (withTable) {
        auto field = bytes.subspan(parse.fields.totalHeaderLength,
                                   static_cast<size_t>(parse.fields.dataFieldBytes));
        xrit::KeySearchResult search =
            xrit::findDecryptionKey(view.bytes, parse.fields.keyIndex, field);
        check(search.key.has_value() == report.xrit.pictureEntry.has_value());
        size_t refused = report.xrit.tableEntries.size();
        if (report.xrit.pictureEntry) {
          refused = static_cast<size_t>(
              std::count_if(report.xrit.tableEntries.begin(), report.xrit.tableEntries.end(),
                            [&](size_t entry) { return entry < *report.xrit.pictureEntry; }));
        }
        check(static_cast<size_t>(search.failedAttempts) == refused);
        // The entries the report names are those whose key index is the
        // file's, as the table itself gives them.
        if (report.xrit.tableChecked) {
          std::vector<size_t> matching;
          for (size_t i = 0; i < xrit::entriesToWalk(view.bytes); ++i) {
            std::optional<xrit::KeyEntry> entry = xrit::readKeyEntry(view.bytes, i);
            if (!entry) break;
            if (int32_t{entry->keyIndex} == static_cast<int32_t>(parse.fields.keyIndex)) {
              matching.push_back(i + 1);
            }
          }
          check(report.xrit.tableEntries == matching);
        }
      }
    }
  }

  // Whatever the headers say, a segment's key comes only with no trouble,
  // and its names are relative paths of safe parts.
  xrit::ImageSegmentInfo segment = xrit::readImageSegmentInfo(bytes);
  check(xrit::imageKeyOf(segment, "in/fuzz_03.lrit").has_value() ==
        (segment.trouble == xrit::SegmentTrouble::none));
  static const xrit::NameTemplate layout = std::get<xrit::NameTemplate>(xrit::NameTemplate::parse(
      "{satellite}/{product}/{channel}/{date:%Y-%j}/{name}_{segment}{time}.{kind}/{segment}"));
  for (const xrit::NamingFields& fields :
       {xrit::namingFieldsOf(segment, "in/fuzz_03.lrit", xrit::PictureKind::jpeg, -1),
        xrit::pictureNamingFieldsOf(segment, "in/fuzz_03.lrit", xrit::PictureKind::png, -1)}) {
    const std::string path = layout.expand(fields);
    check(!path.empty() && path.front() != '/' && path.back() != '/' &&
          path.find("//") == std::string::npos);
    for (size_t from = 0, to; from <= path.size(); from = to + 1) {
      to = std::min(path.find('/', from), path.size());
      std::string_view part = std::string_view(path).substr(from, to - from);
      check(!part.empty() && part.size() <= xrit::kMaxNamePartBytes &&
            part.find_first_not_of('.') != std::string_view::npos);
      check(std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("-_.").find(c) != std::string_view::npos;
      }));
    }
  }

  // The hints hold for whatever the file looks like.
  xrit::Guess guess = xrit::guessFile(bytes.first(std::min(fileSize, xrit::kGuessBytes)),
                                      sizeKnown ? std::optional<uint64_t>(fileSize) : std::nullopt);
  for (xrit::GivenAs as :
       {xrit::GivenAs::keyMessage, xrit::GivenAs::keyTable, xrit::GivenAs::xritFile}) {
    auto hint = xrit::mixUpHint("fuzz.lrit", guess, as);
    check(!hint || (hint->rfind("fuzz.lrit ", 0) == 0 && hint->find('\n') == std::string::npos));
  }
  return 0;
}
