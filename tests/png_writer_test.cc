#include "utils/Tovimar/assembly/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <map>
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
  Written first = writePicture(640, 200, 16, 10, 20);
  Written second = writePicture(640, 200, 16, 10, 20);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.bytes, second.bytes);
  std::vector<std::string> chunks = chunksOf(first.bytes);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT") << i;
  // IHDR: 640 x 200, 16 bits, grey, no interlace.
  const Bytes ihdr(first.bytes.begin() + 16, first.bytes.begin() + 29);
  EXPECT_EQ(ihdr, (Bytes{0, 0, 2, 0x80, 0, 0, 0, 200, 16, 0, 0, 0, 0}));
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
TEST(PngWriter, ATextChunkStandsBeforeThePixels) {
  Written written;
  std::vector<uint16_t> samples;
  {
    xrit::PngWriter writer(40, 3, 16, [&](std::span<const uint8_t> bytes) {
      written.bytes.insert(written.bytes.end(), bytes.begin(), bytes.end());
      return true;
    });
    ASSERT_TRUE(writer.writeText("XRIT image", "IMG_FD_047_IR105_20190722_075006.lrit, 2019"));
    for (uint32_t line = 0; line < 3; ++line) {
      std::vector<uint16_t> one = pictureLine(40, line, 16);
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
