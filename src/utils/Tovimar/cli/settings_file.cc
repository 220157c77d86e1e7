/*
 * Reads a settings file whole, cuts it into trimmed lines and sorts these into options and
 * arguments. The lines are views into the text, which must outlive the parse; the result holds its
 * own strings. The first error ends the parse, and what was gathered before it stays in the
 * result, so a caller must look at the error before using the rest.
 */
#include "utils/Tovimar/cli/settings_file.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "utils/common/os/files.h"

namespace xrit::tovimar {
namespace {

std::string_view trimmed(std::string_view line) {
  const char* blanks = " \t\r";
  size_t first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// The lines of `text`, trimmed, numbered from 1.
std::vector<std::string_view> linesOf(std::string_view text) {
  // Blank lines are kept, so that an index plus one is the line's number in the errors. A line end
  // at the very end adds no line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(trimmed(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The option that `name` ("-k", "--key-table") is, or null.
const KnownOption* optionNamed(std::string_view name, std::span<const KnownOption> known) {
  for (const KnownOption& option : known) {
    if (name.size() == 2 && name[0] == '-' && option.shortName == name[1]) return &option;
    if (name.size() > 2 && name.starts_with("--") && option.longName &&
        name.substr(2) == option.longName)
      return &option;
  }
  return nullptr;
}

// Splits an option line into its name and the value on the same line:
// "--name=value", "--name value", "-x value" or "-xvalue".
std::pair<std::string_view, std::string_view> splitOption(std::string_view line) {
  // A short option's name is its first two characters, so "-kfile" gives "-k" and "file". A long
  // one ends at the first '=' or blank. One separator is dropped, then blanks are trimmed:
  // "--name= x" gives "x", but "--name =x" gives "=x".
  size_t end = line.starts_with("--") ? line.find_first_of("= \t") : 2;
  if (end == std::string_view::npos || end >= line.size()) return {line, {}};
  std::string_view rest = line.substr(end);
  if (rest[0] == '=' || rest[0] == ' ' || rest[0] == '\t') rest.remove_prefix(1);
  return {line.substr(0, end), trimmed(rest)};
}

// Whether `line` of an option says a value there ("--output=" says an
// empty one).
bool saysValue(std::string_view line, std::string_view name) { return line.size() > name.size(); }

// Good for one parse, which moves the settings out. It refers to the path and the known options
// without copying them, so both must outlive it.
class SettingsParser {
 public:
  SettingsParser(const std::string& path, std::span<const KnownOption> known, int nested)
      : path_(path), known_(known), nested_(nested) {}

  Settings parse(std::string_view text) {
    // Also catches plain text saved as UTF-16, where each ASCII character brings a zero byte.
    if (text.find('\0') != std::string_view::npos) {
      settings_.error = path_ + ": a settings file is text: this one holds a NUL byte";
      return std::move(settings_);
    }
    // Notepad saves UTF-8 with a byte order mark, which is no part of the
    // first line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string_view> lines = linesOf(text);
    bool argumentsOnly = false;
    for (size_t i = 0; i < lines.size() && settings_.error.empty(); ++i) {
      std::string_view line = lines[i];
      // Tested before anything else, so blank lines and '#' lines are skipped after "--" too. A
      // value on a line of its own never gets here, as takeOption has already stepped past it.
      if (line.empty() || line[0] == '#') continue;
      if (argumentsOnly || line[0] != '-' || line == "-") {
        settings_.arguments.emplace_back(line);
      } else if (line == "--") {
        argumentsOnly = true;
      } else {
        takeOption(lines, i);
      }
    }
    return std::move(settings_);
  }

 private:
  void fail(size_t index, const std::string& why) {
    settings_.error = path_ + ":" + std::to_string(index + 1) + ": " + why;
  }

  void takeOption(const std::vector<std::string_view>& lines, size_t& i) {
    std::string_view line = lines[i];
    auto [name, value] = splitOption(line);
    const KnownOption* option = optionNamed(name, known_);
    if (!option) return fail(i, "unknown option " + std::string(name));
    if (option->id == nested_)
      return fail(i, std::string(name) + " does not go in a settings file");
    // Kept before the index moves on, so that the option is recorded at its own line and not at
    // its value's.
    size_t at = i;
    if (!option->takesValue) {
      if (saysValue(line, name)) return fail(i, std::string(name) + " takes no value");
    } else if (!saysValue(line, name)) {
      if (i + 1 >= lines.size()) {
        return fail(i, std::string(name) + " needs a value, on its line or the next");
      }
      // The next line is the value whatever it holds, even blank or starting with '#' or '-'. The
      // index is the caller's own, so moving it keeps the loop from reading that line again.
      value = lines[++i];
    }
    settings_.options.push_back({option->id, std::string(value)});
    settings_.optionLines.push_back(at + 1);
  }

  const std::string& path_;
  std::span<const KnownOption> known_;
  int nested_;
  Settings settings_;
};

}  // namespace

Settings parseSettings(const std::string& path, std::string_view text,
                       std::span<const KnownOption> known, int nested) {
  return SettingsParser(path, known, nested).parse(text);
}

Settings readSettings(const std::string& path, std::span<const KnownOption> known, int nested) {
  Settings failed;
  SystemError error;
  FileHandle file = openForReading(path, &error);
  if (!file.isOpen()) {
    failed.error = path + ": cannot read the settings file: " + error.text;
    return failed;
  }
  // One byte over the limit, to tell a full file from one too long: 65536 bytes read pass, 65537
  // do not.
  std::string text(kSettingsFileLimit + 1, '\0');
  std::optional<size_t> n =
      readUpTo(file, reinterpret_cast<uint8_t*>(text.data()), text.size(), nullptr, &error);
  if (!n) {
    failed.error = path + ": cannot read the settings file: " + error.text;
    return failed;
  }
  if (!closeFile(file, &error)) {
    failed.error = path + ": cannot close the settings file: " + error.text;
    return failed;
  }
  if (*n > kSettingsFileLimit) {
    failed.error = path + ": a settings file holds at most 65536 bytes";
    return failed;
  }
  // Cuts off the unused zero bytes; left in, they would make the parser refuse the text for
  // holding a NUL.
  text.resize(*n);
  return parseSettings(path, text, known, nested);
}

}  // namespace xrit::tovimar
