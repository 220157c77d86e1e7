// Layouts: where outputs and pictures go, as a template of folders and a
// name made of fields from the headers, e.g.
//   {satellite}/{product}/{channel}/{date:%Y-%m-%d}/{name}
// Fields: {satellite}, {product}, {channel}, {date}, {time}, {segment},
// {name}, {kind}; {date} is %Y%m%d and {time} %H%M%S unless a format
// follows the colon (%Y %m %d %H %M %S %j and %% only, between letters,
// digits, '-', '_' and '.'); only {date} and {time} take one. "{{" and "}}"
// are braces. A template is relative: no leading separator, no drive, no
// "." or ".." part, no empty part, no control character and none of
// < > : " | ? * outside a field's braces. '/' and '\' both separate folders,
// on every system, so that one template names the same files everywhere.
//
// Expanding never leaves the output folder, whatever the fields hold: each
// value is made safe for a file name (safeNameField) as it is put in, and
// each expanded part is then checked again: a part left empty ({segment} of
// a picture alone between separators) is dropped, or is "unknown" when it
// is the last; a part longer than kMaxNamePartBytes is cut there (at a
// character's start); trailing dots and spaces become '_', and a part whose
// name is one of the devices that Windows reserves (CON, PRN, AUX, NUL,
// COM0 to COM9, LPT0 to LPT9, with any extension) gets a '_' in front.
#ifndef XRIT_COMMON_TEXT_NAME_TEMPLATE_H
#define XRIT_COMMON_TEXT_NAME_TEMPLATE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace xrit {

// The longest a field's value is put in, and the longest one part (a folder
// or the name) of an expansion, in bytes.
inline constexpr size_t kMaxFieldBytes = 64;
inline constexpr size_t kMaxNamePartBytes = 200;

// The fields a layout names a file by. Each is made safe
// for a file name: only letters, digits, '-', '_' and '.', never "." or
// ".." alone, never empty ("unknown" in its place).
struct NamingFields {
  std::string satellite;         // "GK-2A", "Himawari", or "unknown": by the annotation's shape
  std::string product;           // e.g. "FD" (GK-2A), "DK01" (HimawariCast)
  std::string channel;           // e.g. "IR105"
  int64_t timeMilliseconds = 0;  // since 1970-01-01 UTC: the time stamp, or the file's time
  std::string segment;           // the segment number, two digits ("01"); "" for none
  std::string name;              // the input's file name without its extension
  std::string kind;              // "jpeg", "j2k", "jp2", "png", "raw" (pictureKindField)
};

// `value` made safe for a file name: every byte but ASCII letters, digits,
// '-', '_' and '.' becomes '_', a leading or trailing '.' becomes '_' (so
// never "." or ".."), the first kMaxFieldBytes bytes are kept, and nothing
// at all is "unknown".
std::string safeNameField(std::string_view value);

class NameTemplate {
 public:
  // The template, or why it is refused, in a few words that follow the
  // option's or setting's name ("unknown field {sat}", "an absolute
  // path", ...): the caller puts "--layout: " or the like in front.
  static std::variant<NameTemplate, std::string> parse(const std::string& text);
  // The relative path the fields give, folders joined with '/', the
  // picture extension not added. Never empty, never absolute, no part "."
  // or "..": see above.
  std::string expand(const NamingFields& fields) const;
  const std::string& text() const { return text_; }

 private:
  struct Piece {
    enum class What { literal, separator, field } what = What::literal;
    std::string text;    // literal text, or the field's name
    std::string format;  // a time field's format
  };
  std::string text_;
  std::vector<Piece> pieces_;
};

// The default name of a picture, which sorts by time within a product and
// channel: {satellite}_{product}_{channel}_{date}_{time}, ".png" added.
inline constexpr char kDefaultPictureName[] = "{satellite}_{product}_{channel}_{date}_{time}";

}  // namespace xrit

#endif  // XRIT_COMMON_TEXT_NAME_TEMPLATE_H
