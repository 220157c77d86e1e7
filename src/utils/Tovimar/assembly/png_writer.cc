#include "utils/Tovimar/assembly/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

namespace xrit {

namespace {

// Chosen by measuring zlib levels 1 to 6 with each filter on two full
// disks with a little sensor noise, 2200 x 2200 at 8 bits and 2750 x 2750
// at 16, and zlib's strategies on the same disks and on both with black
// space around the planet (bench/picture_bench.cc). At 16 bits, level 2
// with the sub filter writes the picture in about 75 ms on one core; level
// 3 takes half as long again for one 15 % smaller, the up filter and the
// strategies that look for no matches (run lengths, Huffman codes only)
// give pictures larger by a half or more. At 8 bits, run lengths with the
// up filter write the picture in about 45 ms against 60 for level 2 and
// sub, and smaller, with black space (1.21 MB against 1.33) or without
// (2.09 against 2.19): a filtered line of noise holds few matches worth
// looking for, the black around a disk long runs.
struct Compression {
  int level, strategy, filters;
};
constexpr Compression kEightBits{1, Z_RLE, PNG_FILTER_UP};
constexpr Compression kSixteenBits{2, Z_DEFAULT_STRATEGY, PNG_FILTER_SUB};
// The size of the IDAT chunks, fixed so that they do not follow libpng's
// default.
constexpr size_t kChunkBytes = 1 << 16;

// libpng reports an error by a jump out of the library (longjmp). Each call
// into it is made from a function below that holds nothing needing
// destruction and whose setjmp the jump lands on; the sink takes its bytes
// in writeBytes, which returns before any jump.
struct Session {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriter::ByteSink sink;
  std::vector<uint8_t> row;
  char message[256] = {};
  bool failed = false;
  bool finished = false;
  uint32_t width = 0, height = 0;
  int bitDepth = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void writeBytes(png_structp png, png_bytep data, size_t size) {
  auto* session = static_cast<Session*>(png_get_io_ptr(png));
  if (!session->sink(std::span<const uint8_t>(data, size))) {
    png_error(png, "the picture's file takes no more bytes");
  }
}

void failWith(png_structp png, png_const_charp message) {
  auto* session = static_cast<Session*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

bool start(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_set_write_fn(session->png, session, writeBytes, nullptr);
  const Compression& compression = session->bitDepth == 8 ? kEightBits : kSixteenBits;
  png_set_compression_level(session->png, compression.level);
  png_set_compression_strategy(session->png, compression.strategy);
  png_set_compression_buffer_size(session->png, kChunkBytes);
  png_set_filter(session->png, PNG_FILTER_TYPE_BASE, compression.filters);
  png_set_IHDR(session->png, session->info, session->width, session->height, session->bitDepth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(session->png, session->info);
  return true;
}

bool writeRow(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_row(session->png, session->row.data());
  return true;
}

bool writeChunk(Session* session, const char* type, std::span<const uint8_t> data) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_chunk(session->png, reinterpret_cast<png_const_bytep>(type), data.data(), data.size());
  return true;
}

bool end(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_end(session->png, nullptr);
  return true;
}

}  // namespace

struct PngWriter::State : Session {};

PngWriter::PngWriter(uint32_t width, uint32_t height, int bitDepth, ByteSink sink)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.sink = std::move(sink);
  state.width = width;
  state.height = height;
  state.bitDepth = bitDepth;
  if (bitDepth != 8 && bitDepth != 16) {
    problem_ = "a PNG of " + std::to_string(bitDepth) + " bits a sample";
  } else if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    problem_ = "a PNG of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  } else {
    state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<Session*>(&state),
                                        failWith, ignoreWarning);
    if (state.png) state.info = png_create_info_struct(state.png);
    if (!state.info) {
      problem_ = "out of memory";
    } else {
      state.row.resize(size_t(width) * (bitDepth / 8));
      if (!start(&state)) problem_ = state.message;
    }
  }
  state.failed = !problem_.empty();
}

PngWriter::~PngWriter() = default;

bool PngWriter::writeLine(std::span<const uint16_t> samples) {
  State& state = *state_;
  if (state.failed) return false;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (state.finished || linesWritten_ == state.height) {
    return fail("a line beyond the picture's " + std::to_string(state.height));
  }
  if (samples.size() != state.width) {
    return fail("a line of " + std::to_string(samples.size()) + " samples in a picture " +
                std::to_string(state.width) + " wide");
  }
  if (state.bitDepth == 8) {
    for (size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] > 0xFF) {
        return fail("the sample " + std::to_string(samples[i]) + " in an 8-bit picture");
      }
      state.row[i] = static_cast<uint8_t>(samples[i]);
    }
  } else {
    for (size_t i = 0; i < samples.size(); ++i) {
      state.row[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      state.row[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
  }
  if (!writeRow(&state)) return fail(state.message);
  ++linesWritten_;
  return true;
}

bool PngWriter::writeBlackLine() {
  State& state = *state_;
  if (state.failed) return false;
  if (state.finished || linesWritten_ == state.height) {
    state.failed = true;
    problem_ = "a line beyond the picture's " + std::to_string(state.height);
    return false;
  }
  std::fill(state.row.begin(), state.row.end(), uint8_t{0});
  if (!writeRow(&state)) {
    state.failed = true;
    problem_ = state.message;
    return false;
  }
  ++linesWritten_;
  return true;
}

bool PngWriter::finish() {
  State& state = *state_;
  if (state.failed) return false;
  if (state.finished) return true;
  if (linesWritten_ != state.height) {
    state.failed = true;
    problem_ = "only " + std::to_string(linesWritten_) + " of the picture's " +
               std::to_string(state.height) + " lines";
    return false;
  }
  if (!end(&state)) {
    state.failed = true;
    problem_ = state.message;
    return false;
  }
  state.finished = true;
  return true;
}

// Written as a chunk of its own (the chunks so far are the signature and
// IHDR, the rows not begun), so that it stands before the first IDAT,
// where a reader finds it without reading the picture.
bool PngWriter::writeText(std::string_view keyword, std::string_view text) {
  State& state = *state_;
  if (state.failed) return false;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (linesWritten_ != 0) return fail("a text chunk after the picture's first line");
  auto printable = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= ' ' && c <= '~'; });
  };
  if (keyword.empty() || keyword.size() > 79 || !printable(keyword) || !printable(text) ||
      keyword.front() == ' ' || keyword.back() == ' ') {
    return fail("a text chunk of characters it cannot hold");
  }
  std::vector<uint8_t> data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  if (!writeChunk(&state, "tEXt", data)) return fail(state.message);
  return true;
}

}  // namespace xrit
