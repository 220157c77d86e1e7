// Stand-ins for the unit tests while the layouts, the image key and the
// codecs are being written: a layout that puts the fields in by name, the
// key as image_segment.h describes it, a decoder that decodes nothing and a
// grey PNG writer on libpng. The assembler's tests inject their own raw
// decoder.
#include <png.h>

#include <csetjmp>
#include <string>

#include "utils/Tovimar/assembly/png_writer.h"
#include "utils/Tovimar/assembly/segment_decoder.h"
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

DecodeResult decodeSegment(std::span<const uint8_t>, const SegmentShape&, const LineSink&) {
  return {false, 0, "does not decode: no decoder in this build"};
}

namespace {

struct Output {
  PngWriter::ByteSink sink;
  bool failed = false;
};

void writeBytes(png_structp png, png_bytep data, size_t size) {
  auto* output = static_cast<Output*>(png_get_io_ptr(png));
  if (!output->failed && !output->sink(std::span<const uint8_t>(data, size))) {
    output->failed = true;
  }
}

void flushNothing(png_structp) {}

}  // namespace

struct PngWriter::State : Output {
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint32_t width = 0;
  int depth = 8;
  std::vector<uint8_t> row;
};

PngWriter::PngWriter(uint32_t width, uint32_t height, int bitDepth, ByteSink sink)
    : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
  state_->width = width;
  state_->depth = bitDepth;
  state_->row.resize(static_cast<size_t>(width) * (bitDepth == 16 ? 2 : 1));
  state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  state_->info = png_create_info_struct(state_->png);
  if (setjmp(png_jmpbuf(state_->png))) {
    problem_ = "libpng refused the picture";
    state_->failed = true;
    return;
  }
  png_set_write_fn(state_->png, static_cast<Output*>(state_.get()), writeBytes, flushNothing);
  png_set_compression_level(state_->png, 6);
  png_set_filter(state_->png, 0, PNG_FILTER_NONE);
  png_set_IHDR(state_->png, state_->info, width, height, bitDepth, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(state_->png, state_->info);
}

PngWriter::~PngWriter() { png_destroy_write_struct(&state_->png, &state_->info); }

bool PngWriter::writeLine(std::span<const uint16_t> samples) {
  if (state_->failed) return false;
  for (size_t x = 0; x < state_->width; ++x) {
    if (state_->depth == 16) {
      state_->row[2 * x] = static_cast<uint8_t>(samples[x] >> 8);
      state_->row[2 * x + 1] = static_cast<uint8_t>(samples[x]);
    } else {
      state_->row[x] = static_cast<uint8_t>(samples[x]);
    }
  }
  if (setjmp(png_jmpbuf(state_->png))) {
    state_->failed = true;
    return false;
  }
  png_write_row(state_->png, state_->row.data());
  if (state_->failed) return false;
  ++linesWritten_;
  return true;
}

bool PngWriter::writeBlackLine() {
  std::vector<uint16_t> black(state_->width, 0);
  return writeLine(black);
}

bool PngWriter::finish() {
  if (state_->failed) return false;
  if (setjmp(png_jmpbuf(state_->png))) {
    state_->failed = true;
    return false;
  }
  png_write_end(state_->png, nullptr);
  return !state_->failed;
}

}  // namespace xrit
