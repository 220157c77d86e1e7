// Layouts: where outputs and pictures go, as a template of folders and a
// name made of fields from the headers, e.g.
//   {satellite}/{product}/{channel}/{date:%Y-%m-%d}/{name}
// Fields: {satellite}, {product}, {channel}, {date}, {time}, {segment},
// {name}, {kind}; {date} is %Y%m%d and {time} %H%M%S unless a format
// follows the colon (%Y %m %d %H %M %S %j and %% only). "{{" and "}}" are
// braces. A template is relative: no leading separator, no drive, no "."
// or ".." part, no empty part; '/' separates folders on both systems (and
// '\' too on Windows). Field values are made safe for a file name before
// they are put in (image_segment.h), so no value can add a folder.
#ifndef XRIT_COMMON_TEXT_NAME_TEMPLATE_H
#define XRIT_COMMON_TEXT_NAME_TEMPLATE_H

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace xrit {

// The fields a layout names a file by. Each is made safe
// for a file name: only letters, digits, '-', '_' and '.', never "." or
// ".." alone, never empty ("unknown" in its place).
struct NamingFields {
  std::string satellite;         // "GK-2A", "Himawari", or "unknown": by the annotation's shape
  std::string product;           // e.g. "FD" (GK-2A), "DK01" (HimawariCast)
  std::string channel;           // e.g. "IR105"
  int64_t timeMilliseconds = 0;  // the time stamp, or the file's modification time
  std::string segment;           // the segment number, two digits ("01"); "" for none
  std::string name;              // the input's file name without its extension
  std::string kind;              // "jpeg", "j2k", "png", "raw": pictureKindName-like
};

class NameTemplate {
 public:
  // The template, or why it is refused (for the usage line: "--layout:
  // unknown field {sat}" and the like).
  static std::variant<NameTemplate, std::string> parse(const std::string& text);
  // The relative path the fields give, folders joined with '/', the
  // picture extension not added.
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
