// Stand-ins for the unit tests while the layouts and the image key are
// being written: a layout that puts the fields in by name, and the key as
// image_segment.h describes it.
#include <string>

#include "utils/common/format/image_segment.h"
#include "utils/common/text/name_template.h"

namespace xrit {

std::variant<NameTemplate, std::string> NameTemplate::parse(const std::string& text) {
  NameTemplate parsed;
  parsed.text_ = text;
  return parsed;
}

std::string NameTemplate::expand(const NamingFields& fields) const {
  std::string out;
  for (size_t at = 0; at < text_.size();) {
    if (text_[at] != '{') {
      out += text_[at++];
      continue;
    }
    size_t end = text_.find('}', at);
    const std::string name = text_.substr(at + 1, end - at - 1);
    at = end + 1;
    if (name == "satellite") out += fields.satellite;
    if (name == "product") out += fields.product;
    if (name == "channel") out += fields.channel;
    if (name == "date" || name == "time") out += std::to_string(fields.timeMilliseconds);
    if (name == "segment") out += fields.segment;
    if (name == "name") out += fields.name;
    if (name == "kind") out += fields.kind;
  }
  return out;
}

std::optional<ImageKey> imageKeyOf(const ImageSegmentInfo& info) {
  if (info.trouble != SegmentTrouble::none) return std::nullopt;
  std::string stem = info.annotation;
  size_t end = stem.find_last_of("0123456789");
  if (end != std::string::npos) {
    size_t begin = stem.find_last_not_of("0123456789", end);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (std::stoul(stem.substr(begin, end + 1 - begin)) == info.segmentNumber) {
      stem.erase(begin, end + 1 - begin);
    }
  }
  return ImageKey{stem, info.timeMilliseconds.value_or(0)};
}

}  // namespace xrit
