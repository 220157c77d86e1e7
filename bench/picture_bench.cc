// picture_bench [REPETITIONS]: what a whole picture costs, in milliseconds
// of one core (the median of REPETITIONS runs, 5 by default), each beside a
// baseline measured in the same run:
//  - decoding a GK-2A-like full disk, 10 JPEG segments of 2200 x 220, line
//    by line through decodeSegment, against TurboJPEG decoding the same
//    segments whole;
//  - decoding a HimawariCast-like full disk, 10 raw segments of 2750 x 275
//    at 16 bits (10 used), against copying the same bytes;
//  - writing each as a grey PNG with PngWriter, against libpng's own
//    defaults (zlib level 6, adaptive filters) on the same lines;
//  - the 8-bit one, and the same with black space around the planet,
//    written by PngWriter's own compressor against zlib's run lengths with
//    the up filter (what the writer used before it), with both sizes;
//  - zlib levels 1 to 6 with each filter choice on both full disks, the
//    tables behind PngWriter's fixed level and filter.
// The pictures are drawn here: the sample planet in grey with a little
// sensor noise, which is what makes a satellite picture hard to compress.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "picture.h"
#include "utils/Tovimar/assembly/png_writer.h"
#include "utils/Tovimar/assembly/segment_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using xrit::fixtures::GreyImage;

int repetitions = 5;

double medianMilliseconds(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The planet in grey, `bits` deep, with noise of a few steps.
GreyImage drawDisk(int side, int bits) {
  xrit::fixtures::Image colour = xrit::fixtures::drawSamplePicture(side, side);
  GreyImage disk{side, side, bits, {}};
  disk.samples.reserve(size_t(side) * side);
  const int top = (1 << bits) - 1;
  for (size_t i = 0; i < size_t(side) * side; ++i) {
    int grey = (colour.rgb[3 * i] * 77 + colour.rgb[3 * i + 1] * 150 + colour.rgb[3 * i + 2] * 29);
    int value = grey * top / (255 * 256);
    uint32_t hash = uint32_t(i) * 2654435761u;
    value += int(hash >> 29) - 3;  // -3 to 4
    disk.samples.push_back(static_cast<uint16_t>(std::clamp(value, 0, top)));
  }
  return disk;
}

GreyImage segmentOf(const GreyImage& disk, int segment, int lines) {
  GreyImage part{disk.width, lines, disk.bits, {}};
  auto first = disk.samples.begin() + long(segment) * lines * disk.width;
  part.samples.assign(first, first + long(lines) * disk.width);
  return part;
}

Bytes rawOf(const GreyImage& image) {
  Bytes field;
  for (uint16_t sample : image.samples) {
    field.push_back(static_cast<uint8_t>(sample >> 8));
    field.push_back(static_cast<uint8_t>(sample));
  }
  return field;
}

// Decodes the segments into one picture's samples; exits when one fails.
std::vector<uint16_t> decodeAll(const std::vector<Bytes>& fields, const xrit::SegmentShape& shape) {
  std::vector<uint16_t> samples;
  samples.reserve(fields.size() * shape.columns * shape.lines);
  for (const Bytes& field : fields) {
    xrit::DecodeResult result =
        xrit::decodeSegment(field, shape, [&](uint16_t, std::span<const uint16_t> line) {
          samples.insert(samples.end(), line.begin(), line.end());
        });
    if (!result.ok) {
      std::fprintf(stderr, "picture_bench: a segment does not decode: %s\n",
                   result.problem.c_str());
      std::exit(1);
    }
  }
  return samples;
}

size_t writeWithWriter(const GreyImage& picture, int depth) {
  size_t bytes = 0;
  xrit::PngWriter writer(uint32_t(picture.width), uint32_t(picture.height), depth,
                         [&](std::span<const uint8_t> part) {
                           bytes += part.size();
                           return true;
                         });
  for (int line = 0; line < picture.height; ++line) {
    writer.writeLine(std::span<const uint16_t>(picture.samples)
                         .subspan(size_t(line) * picture.width, size_t(picture.width)));
  }
  if (!writer.finish()) {
    std::fprintf(stderr, "picture_bench: the PNG writer failed: %s\n", writer.problem().c_str());
    std::exit(1);
  }
  return bytes;
}

// libpng directly, at a given level and filter choice (-1: its defaults).
struct Direct {
  const GreyImage* picture;
  int depth, level, filters;
  Bytes* rows;
  size_t bytes;
  int strategy = -1;  // zlib's; -1 for libpng's choice
};

void countBytes(png_structp png, png_bytep, size_t size) {
  static_cast<Direct*>(png_get_io_ptr(png))->bytes += size;
}

bool writeDirect(png_structp png, png_infop info, Direct* direct) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, direct, countBytes, nullptr);
  if (direct->level >= 0) png_set_compression_level(png, direct->level);
  if (direct->filters >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, direct->filters);
  if (direct->strategy >= 0) png_set_compression_strategy(png, direct->strategy);
  png_set_IHDR(png, info, png_uint_32(direct->picture->width), png_uint_32(direct->picture->height),
               direct->depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const size_t rowBytes = size_t(direct->picture->width) * (direct->depth / 8);
  for (int line = 0; line < direct->picture->height; ++line) {
    png_write_row(png, direct->rows->data() + rowBytes * line);
  }
  png_write_end(png, nullptr);
  return true;
}

size_t writeDirectly(const GreyImage& picture, int depth, int level, int filters,
                     int strategy = -1) {
  Bytes rows;
  for (uint16_t sample : picture.samples) {
    if (depth == 16) rows.push_back(static_cast<uint8_t>(sample >> 8));
    rows.push_back(static_cast<uint8_t>(sample));
  }
  Direct direct{&picture, depth, level, filters, &rows, 0, strategy};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = writeDirect(png, info, &direct);
  png_destroy_write_struct(&png, &info);
  if (!ok) std::exit(1);
  return direct.bytes;
}

void printRow(const char* what, double ms, double baselineMs, const char* baseline) {
  std::printf("%-44s %8.1f ms  %5.2f x %s (%.1f ms)\n", what, ms, ms / baselineMs, baseline,
              baselineMs);
}

// The table of zlib levels 1 to 6 by filter choice, in ms and MB.
void printLevels(const char* what, const GreyImage& picture, int depth) {
  std::printf("%s: ms and MB by zlib level and filters\n", what);
  struct Filter {
    const char* name;
    int flags;
  };
  const Filter filters[] = {{"none", PNG_FILTER_NONE},
                            {"sub", PNG_FILTER_SUB},
                            {"up", PNG_FILTER_UP},
                            {"paeth", PNG_FILTER_PAETH},
                            {"adaptive", PNG_ALL_FILTERS}};
  std::printf("%-6s", "level");
  for (const Filter& filter : filters) std::printf(" %16s", filter.name);
  std::printf("\n");
  for (int level = 1; level <= 6; ++level) {
    std::printf("%-6d", level);
    for (const Filter& filter : filters) {
      size_t bytes = 0;
      double ms =
          medianMilliseconds([&] { bytes = writeDirectly(picture, depth, level, filter.flags); });
      std::printf(" %6.1f ms %5.2f", ms, bytes / 1e6);
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// The table of zlib's strategies (at levels 1 and 2) by filter, in ms and
// MB: the cheaper ways to the same pixels.
void printStrategies(const char* what, const GreyImage& picture, int depth) {
  std::printf("%s: ms and MB by zlib strategy and filter\n", what);
  struct Way {
    const char* name;
    int level, strategy;
  };
  const Way ways[] = {
      {"level 2", 2, Z_DEFAULT_STRATEGY},        {"level 1", 1, Z_DEFAULT_STRATEGY},
      {"level 1, filtered", 1, Z_FILTERED},      {"run lengths (RLE)", 1, Z_RLE},
      {"Huffman codes only", 1, Z_HUFFMAN_ONLY}, {"stored (level 0)", 0, Z_DEFAULT_STRATEGY}};
  struct Filter {
    const char* name;
    int flags;
  };
  const Filter filters[] = {{"sub", PNG_FILTER_SUB}, {"up", PNG_FILTER_UP}};
  std::printf("%-20s", "strategy");
  for (const Filter& filter : filters) std::printf(" %16s", filter.name);
  std::printf("\n");
  for (const Way& way : ways) {
    std::printf("%-20s", way.name);
    for (const Filter& filter : filters) {
      size_t bytes = 0;
      double ms = medianMilliseconds(
          [&] { bytes = writeDirectly(picture, depth, way.level, filter.flags, way.strategy); });
      std::printf(" %6.1f ms %5.2f", ms, bytes / 1e6);
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// `picture` black outside the circle of 0.45 its side around its middle, as
// a received full disk is around the planet.
GreyImage withBlackSpace(GreyImage picture) {
  const double middle = (picture.width - 1) / 2.0, radius = 0.45 * picture.width;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if ((x - middle) * (x - middle) + (y - middle) * (y - middle) > radius * radius) {
        picture.samples[size_t(y) * picture.width + x] = 0;
      }
    }
  }
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) repetitions = std::max(1, std::atoi(argv[1]));

  // GK-2A-like: 10 JPEG segments of 2200 x 220, 8 bits.
  const GreyImage jpegDisk = drawDisk(2200, 8);
  std::vector<Bytes> jpegFields;
  for (int s = 0; s < 10; ++s) {
    jpegFields.push_back(
        xrit::fixtures::encodeGrey(segmentOf(jpegDisk, s, 220), xrit::fixtures::PictureKind::jpeg));
  }
  const xrit::SegmentShape jpegShape{2200, 220, 8};
  const GreyImage jpegPicture{2200, 2200, 8, decodeAll(jpegFields, jpegShape)};

  // HimawariCast-like: 10 raw segments of 2750 x 275, 16 bits with 10 used.
  const GreyImage rawDisk = drawDisk(2750, 10);
  std::vector<Bytes> rawFields;
  for (int s = 0; s < 10; ++s) rawFields.push_back(rawOf(segmentOf(rawDisk, s, 275)));
  const xrit::SegmentShape rawShape{2750, 275, 10};
  GreyImage rawPicture{2750, 2750, 10, decodeAll(rawFields, rawShape)};

  std::printf("One whole picture, one core, the median of %d runs\n\n", repetitions);
  double decodeJpeg = medianMilliseconds([&] { decodeAll(jpegFields, jpegShape); });
  double turbo = medianMilliseconds([&] {
    for (const Bytes& field : jpegFields) xrit::fixtures::decodeGrey(field);
  });
  printRow("decode 10 JPEG segments of 2200 x 220", decodeJpeg, turbo, "TurboJPEG whole");
  double decodeRaw = medianMilliseconds([&] { decodeAll(rawFields, rawShape); });
  double copy = medianMilliseconds([&] {
    std::vector<uint16_t> samples;
    for (const Bytes& field : rawFields) {
      size_t at = samples.size();
      samples.resize(at + field.size() / 2);
      std::memcpy(samples.data() + at, field.data(), field.size());
    }
  });
  printRow("decode 10 raw segments of 2750 x 275", decodeRaw, copy, "copying them");

  size_t jpegPng = 0, rawPng = 0;
  double writeJpeg = medianMilliseconds([&] { jpegPng = writeWithWriter(jpegPicture, 8); });
  double defaultsJpeg = medianMilliseconds([&] { writeDirectly(jpegPicture, 8, -1, -1); });
  printRow("PNG of 2200 x 2200, 8 bits", writeJpeg, defaultsJpeg, "libpng defaults");
  double writeRaw = medianMilliseconds([&] { rawPng = writeWithWriter(rawPicture, 16); });
  double defaultsRaw = medianMilliseconds([&] { writeDirectly(rawPicture, 16, -1, -1); });
  printRow("PNG of 2750 x 2750, 16 bits", writeRaw, defaultsRaw, "libpng defaults");
  std::printf("  PNG sizes: %.2f MB (8 bits), %.2f MB (16 bits)\n\n", jpegPng / 1e6, rawPng / 1e6);

  const GreyImage blackJpegPicture = withBlackSpace(jpegPicture);
  for (const GreyImage* picture : {&jpegPicture, &blackJpegPicture}) {
    size_t own = 0, runLengths = 0;
    double ownMs = medianMilliseconds([&] { own = writeWithWriter(*picture, 8); });
    double runLengthsMs = medianMilliseconds(
        [&] { runLengths = writeDirectly(*picture, 8, 1, PNG_FILTER_UP, Z_RLE); });
    printRow(picture == &jpegPicture ? "PNG of 2200 x 2200, 8 bits"
                                     : "PNG of 2200 x 2200, 8 bits, black around",
             ownMs, runLengthsMs, "zlib run lengths, up");
    std::printf("  sizes: %.2f MB against %.2f MB\n", own / 1e6, runLengths / 1e6);
  }
  std::printf("\n");

  printLevels("PNG of 2200 x 2200, 8 bits", jpegPicture, 8);
  printLevels("PNG of 2750 x 2750, 16 bits (10 used)", rawPicture, 16);
  printStrategies("PNG of 2200 x 2200, 8 bits", jpegPicture, 8);
  printStrategies("PNG of 2200 x 2200, 8 bits, black around the disk", withBlackSpace(jpegPicture),
                  8);
  printStrategies("PNG of 2750 x 2750, 16 bits (10 used)", rawPicture, 16);
  printStrategies("PNG of 2750 x 2750, 16 bits, black around the disk", withBlackSpace(rawPicture),
                  16);
  return 0;
}
