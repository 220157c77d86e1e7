#include "utils/Tovimar/assembly/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "picture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A picture's samples: a ramp over the depth's whole range with bands of
// noise, black where `blackFrom` <= line < `blackTo`.
std::vector<uint16_t> pictureLine(uint32_t width, uint32_t line, int depth) {
  const uint32_t top = depth == 8 ? 0xFF : 0xFFFF;
  std::vector<uint16_t> samples;
  for (uint32_t x = 0; x < width; ++x) {
    uint32_t value = x * top / (width - 1);
    if (line % 3 == 2) value = (x * 2654435761u ^ line * 97u) % (top + 1);
    samples.push_back(static_cast<uint16_t>(value));
  }
  return samples;
}

struct Written {
  bool ok = false;
  std::string problem;
  Bytes bytes;
  std::vector<uint16_t> samples;  // as written, black lines included
};

Written writePicture(uint32_t width, uint32_t height, int depth, uint32_t blackFrom = 0,
                     uint32_t blackTo = 0) {
  Written written;
  xrit::PngWriter writer(width, height, depth, [&](std::span<const uint8_t> bytes) {
    written.bytes.insert(written.bytes.end(), bytes.begin(), bytes.end());
    return true;
  });
  bool ok = true;
  for (uint32_t line = 0; line < height; ++line) {
    if (line >= blackFrom && line < blackTo) {
      ok = writer.writeBlackLine() && ok;
      written.samples.insert(written.samples.end(), width, 0);
    } else {
      std::vector<uint16_t> samples = pictureLine(width, line, depth);
      ok = writer.writeLine(samples) && ok;
      written.samples.insert(written.samples.end(), samples.begin(), samples.end());
    }
  }
  EXPECT_EQ(writer.linesWritten(), height);
  written.ok = writer.finish() && ok;
  written.problem = writer.problem();
  return written;
}

// The chunk types of a PNG file, in order.
std::vector<std::string> chunksOf(const Bytes& png) {
  std::vector<std::string> chunks;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                      uint32_t(png[at + 2]) << 8 | png[at + 3];
    chunks.emplace_back(png.begin() + long(at) + 4, png.begin() + long(at) + 8);
    at += 12 + size_t(length);
  }
  return chunks;
}

TEST(PngWriter, TheLinesComeBackSampleForSampleAtBothDepths) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    Written written = writePicture(301, 97, depth, 40, 52);
    ASSERT_TRUE(written.ok) << written.problem;
    std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(written.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 301);
    EXPECT_EQ(decoded->height, 97);
    EXPECT_EQ(decoded->bits, depth);
    EXPECT_EQ(decoded->samples, written.samples);
  }
}

TEST(PngWriter, TheSameLinesGiveTheSameBytesAndOnlyThePicturesChunks) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    Written first = writePicture(640, 200, depth, 10, 20);
    Written second = writePicture(640, 200, depth, 10, 20);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.bytes, second.bytes);
    std::vector<std::string> chunks = chunksOf(first.bytes);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front(), "IHDR");
    EXPECT_EQ(chunks.back(), "IEND");
    for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT") << i;
    // IHDR: 640 x 200, the depth, grey, no interlace.
    const Bytes ihdr(first.bytes.begin() + 16, first.bytes.begin() + 29);
    EXPECT_EQ(ihdr, (Bytes{0, 0, 2, 0x80, 0, 0, 0, 200, uint8_t(depth), 0, 0, 0, 0}));
  }
}

// The IDAT chunks of a picture: all but the last 64 KiB, whatever the depth.
TEST(PngWriter, TheIdatChunksAre64KiBButTheLast) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    Written written = writePicture(1500, 400, depth);
    ASSERT_TRUE(written.ok) << written.problem;
    std::vector<uint32_t> idat;
    for (size_t at = 8; at + 12 <= written.bytes.size();) {
      const Bytes& png = written.bytes;
      uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 |
                        uint32_t(png[at + 2]) << 8 | png[at + 3];
      if (std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8) == "IDAT") {
        idat.push_back(length);
      }
      at += 12 + size_t(length);
    }
    ASSERT_GE(idat.size(), 2u);
    for (size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], 65536u) << i;
    EXPECT_GT(idat.back(), 0u);
    EXPECT_LE(idat.back(), 65536u);
  }
}

// An 8-bit picture from the bytes its filtered lines are to hold: the PNG
// writer filters each line "up" (the first one "none"), so these samples
// give those bytes back to its compressor, whatever they are.
std::vector<uint16_t> samplesGiving(const Bytes& filtered, uint32_t width) {
  std::vector<uint16_t> samples(filtered.size());
  for (size_t i = 0; i < filtered.size(); ++i) {
    const uint8_t above = i >= width ? uint8_t(samples[i - width]) : 0;
    samples[i] = uint8_t(above + filtered[i]);
  }
  return samples;
}

// The 8-bit pictures' own compressor (runs as matches, codes of each
// block's own), on what it finds hard: every picture comes back from
// libpng and zlib sample for sample (zlib checks the stream's checksum).
TEST(PngWriter, EightBitPicturesComeBackWhateverTheirRunsAndCounts) {
  struct Case {
    const char* name;
    uint32_t width, height;
    std::function<std::vector<uint16_t>(uint32_t width, uint32_t height)> samples;
  };
  auto all = [](uint16_t value) {
    return [value](uint32_t width, uint32_t height) {
      return std::vector<uint16_t>(size_t(width) * height, value);
    };
  };
  auto noise = [](uint32_t width, uint32_t height) {
    std::mt19937 random(7);
    std::vector<uint16_t> samples(size_t(width) * height);
    for (uint16_t& sample : samples) sample = uint16_t(random() & 0xFF);
    return samples;
  };
  // Runs of every length from 1 to 300 of alternating values, each line
  // its own lengths: runs end at every place of a line and of a block.
  auto runs = [](uint32_t width, uint32_t height) {
    std::vector<uint16_t> samples;
    uint32_t length = 1, value = 0;
    while (samples.size() < size_t(width) * height) {
      samples.insert(samples.end(), length, uint16_t(value));
      value = (value + 77) & 0xFF;
      length = length % 300 + 1;
    }
    samples.resize(size_t(width) * height);
    return samples;
  };
  // One line of the bytes 3 to 21 counted as the Fibonacci numbers 2 to
  // 10946 (28,654 in all), no byte beside its like, so no run: with the
  // line's filter byte and the block's end (once each), a minimum-
  // redundancy code of them is 20 bits deep, past deflate's 15.
  auto skewed = [](uint32_t width, uint32_t) {
    std::vector<uint32_t> left(22, 0);
    for (uint32_t value = 3, a = 2, b = 3; value <= 21; ++value) {
      left[value] = a;
      std::tie(a, b) = std::pair(b, a + b);
    }
    Bytes filtered;
    int last = -1;
    for (;;) {
      int pick = -1;
      for (int value = 3; value <= 21; ++value) {
        if (value != last && left[value] != 0 && (pick < 0 || left[value] > left[pick])) {
          pick = value;
        }
      }
      if (pick < 0) break;
      filtered.push_back(uint8_t(pick));
      --left[pick];
      last = pick;
    }
    return samplesGiving(filtered, width);
  };
  const Case cases[] = {
      {"one pixel", 1, 1, all(200)},
      {"one column", 1, 3000, noise},
      {"one value everywhere", 700, 300, all(255)},
      {"noise", 2200, 220, noise},
      {"runs of every length", 997, 211, runs},
      {"lines longer than a block", 65536, 3, runs},
      // Lines that fill each block exactly: the picture ends with a block
      // that holds nothing but its end.
      {"blocks that end with the picture", 65535, 2, noise},
      {"codes deeper than deflate allows", 28654, 1, skewed},
  };
  // Each case on its own: one that fails leaves the others to run.
  auto check = [](const Case& c) {
    const std::vector<uint16_t> samples = c.samples(c.width, c.height);
    ASSERT_EQ(samples.size(), size_t(c.width) * c.height);
    Bytes png;
    xrit::PngWriter writer(c.width, c.height, 8, [&](std::span<const uint8_t> bytes) {
      png.insert(png.end(), bytes.begin(), bytes.end());
      return true;
    });
    for (uint32_t line = 0; line < c.height; ++line) {
      ASSERT_TRUE(writer.writeLine(std::span(samples).subspan(size_t(line) * c.width, c.width)))
          << writer.problem();
    }
    ASSERT_TRUE(writer.finish()) << writer.problem();
    std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, int(c.width));
    EXPECT_EQ(decoded->height, int(c.height));
    EXPECT_EQ(decoded->bits, 8);
    EXPECT_TRUE(decoded->samples == samples);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Black lines between lines of noise and after the last one: each black
// line a run after the first, the lines after them filtered against black.
TEST(PngWriter, BlackLinesAmongEightBitLinesComeBackBlack) {
  Written written = writePicture(3001, 120, 8, 30, 120);
  ASSERT_TRUE(written.ok) << written.problem;
  std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(written.bytes);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->samples == written.samples);
  // The first black line is the line above it negated; the other 89 are
  // runs of zeros, a few bytes each.
  EXPECT_LT(written.bytes.size(), writePicture(3001, 30, 8).bytes.size() + 3001 + 1000);
}

TEST(PngWriter, ASinkThatFailsFailsTheWriter) {
  const size_t whole = writePicture(500, 300, 8).bytes.size();
  for (size_t takes : {size_t{0}, size_t{40}, whole / 2, whole - 1}) {
    SCOPED_TRACE(takes);
    size_t taken = 0;
    int calls = 0, callsAfterFailure = 0;
    bool failed = false;
    xrit::PngWriter writer(500, 300, 8, [&](std::span<const uint8_t> bytes) {
      ++calls;
      if (failed) ++callsAfterFailure;
      if (taken + bytes.size() > takes) {
        failed = true;
        return false;
      }
      taken += bytes.size();
      return true;
    });
    bool ok = true;
    for (uint32_t line = 0; line < 300 && ok; ++line)
      ok = writer.writeLine(pictureLine(500, line, 8));

    ok = ok && writer.finish();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(writer.problem().empty());
    EXPECT_FALSE(writer.writeBlackLine());
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(callsAfterFailure, 0);
  }
}

TEST(PngWriter, LinesThatDoNotFitThePictureFailIt) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint16_t>> lines;
    const char* problem;
  };
  const std::vector<uint16_t> good(4, 7);
  const Case cases[] = {
      {"a line too short", {good, std::vector<uint16_t>(3, 7)}, "a line of 3 samples"},
      {"a line too long", {std::vector<uint16_t>(5, 7)}, "a line of 5 samples"},
      {"a line too many", {good, good, good}, "a line beyond"},
      {"a sample above 8 bits", {good, {1, 2, 256, 3}}, "the sample 256"},
      {"too few lines at the end", {good}, "only 1 of the picture's 2 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xrit::PngWriter writer(4, 2, 8, [](std::span<const uint8_t>) { return true; });
    bool ok = true;
    for (const auto& line : c.lines) ok = writer.writeLine(line) && ok;
    ok = writer.finish() && ok;
    EXPECT_FALSE(ok);
    EXPECT_NE(writer.problem().find(c.problem), std::string::npos) << writer.problem();
  }
  for (int depth : {0, 1, 12}) {
    xrit::PngWriter writer(4, 2, depth, [](std::span<const uint8_t>) { return true; });
    EXPECT_FALSE(writer.writeLine(good));
    EXPECT_FALSE(writer.problem().empty());
  }
  xrit::PngWriter black(4, 2, 16, [](std::span<const uint8_t>) { return true; });
  EXPECT_TRUE(black.writeBlackLine());
  EXPECT_TRUE(black.writeBlackLine());
  EXPECT_FALSE(black.writeBlackLine());
  EXPECT_NE(black.problem().find("a line beyond"), std::string::npos) << black.problem();
  EXPECT_FALSE(black.finish());
  xrit::PngWriter empty(0, 2, 8, [](std::span<const uint8_t>) { return true; });
  EXPECT_FALSE(empty.finish());
}

struct PngInput {
  const Bytes* bytes;
  size_t at = 0;
};

void readFromMemory(png_structp png, png_bytep data, size_t size) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (input->at + size > input->bytes->size()) png_error(png, "the PNG ends early");
  std::memcpy(data, input->bytes->data() + input->at, size);
  input->at += size;
}

// The text chunks that libpng finds before the pixels (checked as it checks
// them: a chunk whose CRC is wrong is dropped), by keyword; nothing when it
// refuses the file.
std::optional<std::map<std::string, std::string>> textsBeforeThePixels(const Bytes& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  PngInput input{&bytes};
  std::map<std::string, std::string> texts;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &input, readFromMemory);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  png_textp text = nullptr;
  const int count = png_get_text(png, info, &text, nullptr);
  for (int i = 0; i < count; ++i)
    texts[text[i].key] = std::string(text[i].text, text[i].text_length);
  png_destroy_read_struct(&png, &info, nullptr);
  return texts;
}

// A text chunk given before the first line stands right after IHDR, where a
// reader finds it before any pixel, as libpng reads it; the lines are as
// ever. After a line, or of characters a tEXt chunk cannot hold, it fails
// the writer.
// A picture of more lines than libpng's default limit (a million) is
// written at both depths: PNG itself allows 2^31 - 1.
TEST(PngWriter, APictureOfMoreThanAMillionLinesIsWritten) {
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    constexpr uint32_t kLines = 1000001;
    Bytes bytes;
    xrit::PngWriter writer(2, kLines, depth, [&](std::span<const uint8_t> part) {
      bytes.insert(bytes.end(), part.begin(), part.end());
      return true;
    });
    const std::vector<uint16_t> line = {1, 2};
    for (uint32_t i = 0; i < kLines; ++i) ASSERT_TRUE(writer.writeLine(line)) << writer.problem();
    ASSERT_TRUE(writer.finish()) << writer.problem();
    std::vector<std::string> chunks = chunksOf(bytes);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back(), "IEND");
  }
}

TEST(PngWriter, ATextChunkStandsBeforeThePixels) {
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    Written written;
    std::vector<uint16_t> samples;
    {
      xrit::PngWriter writer(40, 3, depth, [&](std::span<const uint8_t> bytes) {
        written.bytes.insert(written.bytes.end(), bytes.begin(), bytes.end());
        return true;
      });
      ASSERT_TRUE(writer.writeText("XRIT image", "IMG_FD_047_IR105_20190722_075006.lrit, 2019"));
      for (uint32_t line = 0; line < 3; ++line) {
        std::vector<uint16_t> one = pictureLine(40, line, depth);
        ASSERT_TRUE(writer.writeLine(one));
        samples.insert(samples.end(), one.begin(), one.end());
      }
      ASSERT_TRUE(writer.finish()) << writer.problem();
    }
    std::vector<std::string> chunks = chunksOf(written.bytes);
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], "IHDR");
    EXPECT_EQ(chunks[1], "tEXt");
    EXPECT_EQ(chunks[2], "IDAT");
    std::optional<std::map<std::string, std::string>> texts = textsBeforeThePixels(written.bytes);
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::map<std::string, std::string>{
                          {"XRIT image", "IMG_FD_047_IR105_20190722_075006.lrit, 2019"}}));
    std::optional<xrit::fixtures::GreyImage> decoded = xrit::fixtures::decodeGrey(written.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples, samples);
  }

  struct Case {
    const char* name;
    std::string keyword, text;
    bool afterALine;
  };
  const Case refused[] = {
      {"after a line", "XRIT image", "text", true},
      {"no keyword", "", "text", false},
      {"a keyword of 80 characters", std::string(80, 'k'), "text", false},
      {"a keyword that ends in a space", "XRIT image ", "text", false},
      {"a line end in the text", "XRIT image", "two\nlines", false},
      {"a byte past ASCII in the text", "XRIT image", "caf\xC3\xA9", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    xrit::PngWriter writer(4, 2, 8, [](std::span<const uint8_t>) { return true; });
    if (c.afterALine) {
      ASSERT_TRUE(writer.writeBlackLine());
    }
    EXPECT_FALSE(writer.writeText(c.keyword, c.text));
    EXPECT_FALSE(writer.problem().empty());
    EXPECT_FALSE(writer.writeBlackLine());
  }
}

}  // namespace
