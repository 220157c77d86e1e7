#include "utils/common/text/name_template.h"

#include <array>
#include <cstdio>

#include "utils/common/text/times.h"

namespace xrit {

namespace {

constexpr int64_t kMillisecondsPerDay = 86400000;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isSafeByte(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_' || c == '.';
}
bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
// Characters that no Windows file name may hold.
bool isForbiddenInNames(char c) {
  return std::string_view("<>:\"|?*").find(c) != std::string_view::npos;
}

constexpr std::array<std::string_view, 8> kFieldNames = {"satellite", "product", "channel", "date",
                                                         "time",      "segment", "name",    "kind"};

bool isField(std::string_view name) {
  for (std::string_view field : kFieldNames) {
    if (field == name) return true;
  }
  return false;
}

// Why `format` is no time format, or "".
std::string timeFormatProblem(std::string_view format) {
  if (format.empty()) return "an empty time format";
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%') {
      if (i + 1 == format.size()) return "a time format that ends in %";
      const char conversion = format[++i];
      if (std::string_view("YmdHMSj%").find(conversion) == std::string_view::npos) {
        return std::string("an unknown time format %") + conversion;
      }
    } else if (!isSafeByte(c)) {
      return "a time format may hold only letters, digits, '-', '_', '.' and %Y %m %d %H %M %S "
             "%j %%";
    }
  }
  return "";
}

int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

std::string formatTime(std::string_view format, int64_t milliseconds) {
  const int64_t days =
      (milliseconds >= 0 ? milliseconds : milliseconds - (kMillisecondsPerDay - 1)) /
      kMillisecondsPerDay;
  const int64_t ofDay = milliseconds - days * kMillisecondsPerDay;
  const CivilDate date = civilFromDays(days);
  const int64_t seconds = ofDay / 1000;
  std::string text;
  char number[32];
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      text += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'Y':
        std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(date.year));
        break;
      case 'm':
        std::snprintf(number, sizeof number, "%02u", date.month);
        break;
      case 'd':
        std::snprintf(number, sizeof number, "%02u", date.day);
        break;
      case 'H':
        std::snprintf(number, sizeof number, "%02lld", static_cast<long long>(seconds / 3600));
        break;
      case 'M':
        std::snprintf(number, sizeof number, "%02lld", static_cast<long long>(seconds / 60 % 60));
        break;
      case 'S':
        std::snprintf(number, sizeof number, "%02lld", static_cast<long long>(seconds % 60));
        break;
      case 'j':
        std::snprintf(number, sizeof number, "%03lld",
                      static_cast<long long>(days - daysFromCivil(date.year, 1, 1) + 1));
        break;
      default:
        std::snprintf(number, sizeof number, "%%");
        break;
    }
    text += number;
  }
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether Windows takes `part` for a device, whatever extension it has.
bool isReservedDeviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equalsIgnoringCase(base, device)) return true;
  }
  return base.size() == 4 && isAsciiDigit(base[3]) &&
         (equalsIgnoringCase(base.substr(0, 3), "COM") ||
          equalsIgnoringCase(base.substr(0, 3), "LPT"));
}

// One expanded part made fit to stand as a file or folder name.
std::string finishedPart(std::string part) {
  if (part.size() > kMaxNamePartBytes) {
    size_t cut = kMaxNamePartBytes;
    // Not inside a UTF-8 sequence: back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(part[cut]) & 0xC0) == 0x80) --cut;
    part.resize(cut);
  }
  for (size_t i = part.size(); i > 0 && (part[i - 1] == '.' || part[i - 1] == ' '); --i) {
    part[i - 1] = '_';
  }
  if (isReservedDeviceName(part)) part = "_" + part;
  return part;
}

}  // namespace

std::string safeNameField(std::string_view value) {
  std::string safe(value.substr(0, kMaxFieldBytes));
  for (char& c : safe) {
    if (!isSafeByte(c)) c = '_';
  }
  if (safe.empty()) return "unknown";
  if (safe.front() == '.') safe.front() = '_';
  if (safe.back() == '.') safe.back() = '_';
  return safe;
}

std::variant<NameTemplate, std::string> NameTemplate::parse(const std::string& text) {
  if (text.empty()) return std::string("an empty layout");
  if (isSeparator(text.front())) return std::string("an absolute path: a layout is relative");
  if (text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == ':') {
    return std::string("a drive: a layout is relative");
  }
  NameTemplate result;
  result.text_ = text;
  std::vector<Piece>& pieces = result.pieces_;
  auto addLiteral = [&pieces](char c) {
    if (pieces.empty() || pieces.back().what != Piece::What::literal) pieces.push_back({});
    pieces.back().text += c;
  };
  // The current part: where it starts in `pieces`, and whether a field is in it.
  size_t partStart = 0;
  bool partHasField = false;
  auto endPart = [&]() -> std::string {
    if (partStart == pieces.size()) return "an empty folder name";
    if (!partHasField) {
      const std::string& literal = pieces.back().text;
      if (literal.find_first_not_of('.') == std::string::npos) return "a . or .. folder";
    }
    return "";
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      addLiteral('{');
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      addLiteral('}');
      ++i;
    } else if (c == '}') {
      return std::string("a } without its {");
    } else if (c == '{') {
      const size_t close = text.find('}', i + 1);
      if (close == std::string::npos) return std::string("a { without its }");
      const std::string inside = text.substr(i + 1, close - i - 1);
      const size_t colon = inside.find(':');
      Piece field{Piece::What::field, inside.substr(0, colon), ""};
      if (!isField(field.text)) return "unknown field {" + field.text + "}";
      if (colon != std::string::npos) {
        if (field.text != "date" && field.text != "time") {
          return "{" + field.text + "} takes no format";
        }
        field.format = inside.substr(colon + 1);
        std::string problem = timeFormatProblem(field.format);
        if (!problem.empty()) return problem + " in {" + inside + "}";
      } else if (field.text == "date") {
        field.format = "%Y%m%d";
      } else if (field.text == "time") {
        field.format = "%H%M%S";
      }
      pieces.push_back(std::move(field));
      partHasField = true;
      i = close;
    } else if (isSeparator(c)) {
      std::string problem = endPart();
      if (!problem.empty()) return problem;
      pieces.push_back({Piece::What::separator, "", ""});
      partStart = pieces.size();
      partHasField = false;
    } else if (isControl(c)) {
      return std::string("a control character");
    } else if (isForbiddenInNames(c)) {
      return std::string("the character ") + c + " that file names may not hold";
    } else {
      addLiteral(c);
    }
  }
  std::string problem = endPart();
  if (!problem.empty()) {
    return problem == "an empty folder name" ? std::string("a separator at the end") : problem;
  }
  return result;
}

std::string NameTemplate::expand(const NamingFields& fields) const {
  std::vector<std::string> parts(1);
  for (const Piece& piece : pieces_) {
    switch (piece.what) {
      case Piece::What::literal:
        parts.back() += piece.text;
        break;
      case Piece::What::separator:
        parts.emplace_back();
        break;
      case Piece::What::field:
        if (piece.text == "date" || piece.text == "time") {
          parts.back() += formatTime(piece.format, fields.timeMilliseconds);
        } else if (piece.text == "segment") {
          if (!fields.segment.empty()) parts.back() += safeNameField(fields.segment);
        } else {
          const std::string& value = piece.text == "satellite" ? fields.satellite
                                     : piece.text == "product" ? fields.product
                                     : piece.text == "channel" ? fields.channel
                                     : piece.text == "name"    ? fields.name
                                                               : fields.kind;
          parts.back() += safeNameField(value);
        }
        break;
    }
  }
  std::string path;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (parts[i].empty() && !last) continue;
    if (!path.empty()) path += '/';
    path += finishedPart(parts[i].empty() ? std::string("unknown") : std::move(parts[i]));
  }
  return path;
}

}  // namespace xrit
