// The assembly of pictures from segments, with raw segments drawn here, an
// in-memory disk for their fields and in-memory picture files: the PNG it
// writes is decoded and compared with the drawn image pixel by pixel.
#include "utils/Tovimar/assembly/assembler.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>

#include "fixtures.h"
#include "run_program.h"
#ifdef XRIT_TEST_PICTURES
#include "picture.h"
#endif
#include "utils/Tovimar/assembly/image_mark.h"
#include "utils/Tovimar/assembly/picture_file.h"
#include "utils/Tovimar/assembly/png_writer.h"

namespace xrit {
namespace {

using Samples = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// An image drawn here: a value for each pixel that no other image has at
// the same place, within its depth.
struct Image {
  std::string channel = "IR105";
  int64_t time = 1563781806000;  // 2019-07-22 07:50:06 UTC
  uint16_t columns = 37;
  uint16_t lines = 5;  // a segment's
  uint8_t count = 4;
  uint8_t bits = 10;

  uint32_t height() const { return static_cast<uint32_t>(count) * lines; }
  uint16_t at(uint32_t x, uint32_t y) const {
    uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(channel) ^ time);
    uint32_t hash = (x + 1) * 73856093u ^ (y + 1) * 19349663u ^ seed * 83492791u;
    hash ^= hash >> 13;
    uint16_t value = static_cast<uint16_t>(hash % ((1u << bits) - 1)) + 1;  // never black
    return value;
  }
  // The product's name without segment number: one of each image.
  std::string stem() const { return "IMG_FD_047_" + channel + "_" + std::to_string(time / 1000); }
  std::string annotation(uint8_t number) const {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(number));
    return stem() + "_" + digits + ".lrit";
  }
};

// A segment's raw field: its lines, two bytes a sample, big-endian.
Bytes rawField(const Image& image, uint8_t number) {
  Bytes field;
  uint32_t first = static_cast<uint32_t>(number - 1) * image.lines;
  for (uint32_t y = first; y < first + image.lines; ++y) {
    for (uint32_t x = 0; x < image.columns; ++x) {
      field.push_back(static_cast<uint8_t>(image.at(x, y) >> 8));
      field.push_back(static_cast<uint8_t>(image.at(x, y)));
    }
  }
  return field;
}

// The decoder the tests inject: whole lines of two-byte samples, as many as
// the field holds; not ok unless it holds exactly the segment.
DecodeResult rawDecode(std::span<const uint8_t> field, const SegmentShape& shape,
                       const LineSink& sink) {
  const size_t lineBytes = static_cast<size_t>(shape.columns) * 2;
  Samples line(shape.columns);
  uint16_t done = 0;
  for (; done < shape.lines && (done + 1u) * lineBytes <= field.size(); ++done) {
    for (size_t x = 0; x < shape.columns; ++x) {
      line[x] = static_cast<uint16_t>(field[done * lineBytes + 2 * x] << 8 |
                                      field[done * lineBytes + 2 * x + 1]);
    }
    sink(done, line);
  }
  if (field.size() != shape.lines * lineBytes) {
    return {false, done, "does not decode: the field ends early"};
  }
  return {true, done, ""};
}

// A decoded grey PNG.
struct Grey {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  Samples samples;
  uint16_t at(uint32_t x, uint32_t y) const { return samples[y * width + x]; }
};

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

// The samples of a grey PNG as they stand in it, 8 or 16 bits; nothing
// when libpng refuses it.
std::optional<Grey> readGreyPng(const Bytes& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  PngInput input{&bytes};
  Grey grey;
  std::vector<uint8_t> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &input, readFromMemory);
  png_read_info(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY) png_error(png, "not grey");
  grey.width = png_get_image_width(png, info);
  grey.height = png_get_image_height(png, info);
  grey.depth = png_get_bit_depth(png, info);
  row.resize(png_get_rowbytes(png, info));
  for (uint32_t y = 0; y < grey.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (uint32_t x = 0; x < grey.width; ++x) {
      grey.samples.push_back(
          grey.depth == 16 ? static_cast<uint16_t>(row[2 * x] << 8 | row[2 * x + 1]) : row[x]);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return grey;
}

// Where each line of a picture comes from: the image's own line, or black.
// `kept[n]` is how many lines of segment n are in (all when not listed).
void expectPicture(const Bytes& png, const Image& image, const std::set<uint8_t>& missing = {},
                   const std::map<uint8_t, uint16_t>& kept = {}) {
  std::optional<Grey> grey = readGreyPng(png);
  ASSERT_TRUE(grey);
  ASSERT_EQ(grey->width, image.columns);
  ASSERT_EQ(grey->height, image.height());
  EXPECT_EQ(grey->depth, image.bits <= 8 ? 8 : 16);
  for (uint32_t y = 0; y < grey->height; ++y) {
    uint8_t number = static_cast<uint8_t>(y / image.lines + 1);
    auto partly = kept.find(number);
    bool black =
        missing.count(number) || (partly != kept.end() && y % image.lines >= partly->second);
    for (uint32_t x = 0; x < grey->width; ++x) {
      ASSERT_EQ(grey->at(x, y), black ? 0 : image.at(x, y))
          << "pixel " << x << "," << y << " of segment " << int(number);
    }
  }
}

// The disk of the tests: segment fields to read again, and pictures put in
// place.
struct World {
  std::map<std::string, Bytes> fields;  // by path, after 16 bytes of header
  std::map<std::string, int> reads;
  std::map<std::string, Bytes> pictures;  // committed
  std::set<std::string> opened;
  int failWritesAfter = -1;  // bytes a picture file takes before its writes fail
  std::string refuseOpen;    // a picture path that cannot be opened
  int open = 0;              // picture files open now
  int mostOpen = 0;          // at once
  // Guards the above where an assembler makes its pictures on threads.
  std::mutex guard;

  AssemblerSettings settings(const std::string& layout = "{name}", int64_t wait = 1000);
};

class MemoryPictureFile : public PictureFile {
 public:
  // Counted open by World::settings()'s `open`.
  MemoryPictureFile(World& world, std::string path) : world_(world), path_(std::move(path)) {}
  ~MemoryPictureFile() override {
    std::lock_guard<std::mutex> lock(world_.guard);
    --world_.open;
  }
  bool write(std::span<const uint8_t> bytes) override {
    if (world_.failWritesAfter >= 0 &&
        bytes_.size() + bytes.size() > static_cast<size_t>(world_.failWritesAfter)) {
      problem_ = path_ + ": No space left on device";
      return false;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool commit() override {
    std::lock_guard<std::mutex> lock(world_.guard);
    world_.pictures[path_] = bytes_;
    return true;
  }
  std::string problem() const override { return problem_; }

 private:
  World& world_;
  std::string path_;
  Bytes bytes_;
  std::string problem_;
};

AssemblerSettings World::settings(const std::string& layout, int64_t wait) {
  AssemblerSettings settings;
  settings.pictureName = std::get<NameTemplate>(NameTemplate::parse(layout));
  settings.waitMilliseconds = wait;
  settings.open = [this](const std::string& path,
                         std::string& reason) -> std::unique_ptr<PictureFile> {
    std::lock_guard<std::mutex> lock(guard);
    if (path == refuseOpen) {
      reason = path + ": Permission denied";
      return nullptr;
    }
    opened.insert(path);
    mostOpen = std::max(mostOpen, ++open);
    return std::make_unique<MemoryPictureFile>(*this, path);
  };
  settings.read = [this](const SegmentSource& source, std::string& reason) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lock(guard);
    ++reads[source.path];
    auto found = fields.find(source.path);
    if (found == fields.end()) {
      reason = source.path + ": No such file or directory";
      return std::nullopt;
    }
    const Bytes& bytes = found->second;
    EXPECT_LE(source.offset + source.size, bytes.size());
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(source.offset),
                 bytes.begin() + static_cast<ptrdiff_t>(source.offset + source.size));
  };
  settings.decode = rawDecode;
  return settings;
}

// Segment `number` of `image` as it arrives, its field put on the disk
// (`field` in place of its own, when given).
SegmentArrival arrival(World& world, const Image& image, uint8_t number, int64_t arrived = 0,
                       std::optional<Bytes> field = std::nullopt) {
  SegmentArrival segment;
  const std::string annotation = image.annotation(number);
  segment.input = "in/" + annotation;
  ImageSegmentInfo& info = segment.info;
  info.bitsPerPixel = image.bits;
  info.columns = image.columns;
  info.lines = image.lines;
  info.segmentNumber = number;
  info.segmentCount = image.count;
  info.firstLine = static_cast<uint16_t>((number - 1) * image.lines + 1);
  info.segmentRecordLength = 7;
  info.timeMilliseconds = image.time;
  info.annotation = annotation;
  NamingFields& fields = segment.fields;
  fields.satellite = "GK-2A";
  fields.product = "FD";
  fields.channel = image.channel;
  fields.timeMilliseconds = image.time;
  fields.segment = annotation.substr(annotation.size() - 7, 2);
  fields.name = annotation.substr(0, annotation.size() - 5);
  fields.kind = "raw";
  Bytes bytes(16, 0xEE);  // the headers before the field
  Bytes own = field ? *field : rawField(image, number);
  bytes.insert(bytes.end(), own.begin(), own.end());
  segment.source = {segment.input + ".dec", 16, own.size()};
  std::lock_guard<std::mutex> lock(world.guard);
  world.fields[segment.source.path] = bytes;
  segment.pictureFolder = "out";
  segment.arrivedMilliseconds = arrived;
  return segment;
}

std::string picturePath(const Image& image) {
  return std::string("out") + testing::kSeparator + image.stem() + ".png";
}

std::vector<uint8_t> numbers(std::initializer_list<int> list) {
  return std::vector<uint8_t>(list.begin(), list.end());
}

// Every order of the segments gives the same picture, byte for byte, the
// drawn image pixel for pixel; it is written the moment its last segment
// is in, and a segment is held only while one before it is missing.
TEST(Assembler, EveryOrderOfTheSegmentsGivesThePictureByteForByte) {
  const Image image;
  std::vector<uint8_t> order = {1, 2, 3, 4};
  std::optional<Bytes> first;
  int orders = 0;
  do {
    World world;
    Assembler assembler(world.settings());
    std::set<uint8_t> in;
    for (size_t at = 0; at < order.size(); ++at) {
      AssemblyReport report = assembler.add(arrival(world, image, order[at]));
      EXPECT_TRUE(report.problems.empty());
      in.insert(order[at]);
      size_t inTurn = 0;
      while (in.count(static_cast<uint8_t>(inTurn + 1))) ++inTurn;
      if (at + 1 < order.size()) {
        EXPECT_TRUE(report.pictures.empty());
        EXPECT_EQ(assembler.segmentsHeld(), in.size() - inTurn);
        EXPECT_EQ(assembler.picturesInFlight(), 1u);
      } else {
        ASSERT_EQ(report.pictures.size(), 1u);
        const PictureResult& picture = report.pictures[0];
        EXPECT_EQ(picture.picture, picturePath(image));
        EXPECT_TRUE(picture.whole());
        EXPECT_EQ(picture.segmentCount, 4);
        EXPECT_EQ(picture.present, numbers({1, 2, 3, 4}));
        EXPECT_TRUE(picture.missing.empty());
      }
    }
    EXPECT_EQ(assembler.picturesInFlight(), 0u);
    EXPECT_EQ(assembler.segmentsHeld(), 0u);
    EXPECT_FALSE(assembler.nextDeadline());
    ASSERT_EQ(world.pictures.size(), 1u);
    const Bytes& png = world.pictures.begin()->second;
    if (!first) {
      first = png;
      expectPicture(png, image);
    }
    EXPECT_EQ(png, *first) << "order " << int(order[0]) << int(order[1]) << int(order[2])
                           << int(order[3]);
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

// A picture of 8 bits a pixel is an 8-bit PNG of the values as they are.
TEST(Assembler, UpToEightBitsAPixelMakeAnEightBitPicture) {
  Image image;
  image.bits = 8;
  image.count = 3;
  World world;
  Assembler assembler(world.settings());
  for (uint8_t number : {3, 1, 2}) assembler.add(arrival(world, image, number));
  ASSERT_EQ(world.pictures.size(), 1u);
  expectPicture(world.pictures.begin()->second, image);
}

// Segments missing once the wait has passed are black lines where they
// belong; before it, nothing is written.
TEST(Assembler, MissingSegmentsAreBlackWhereTheyBelongOnceTheWaitHasPassed) {
  const Image image;
  const std::vector<std::set<uint8_t>> cases = {{1}, {2}, {4}, {2, 3}, {1, 4}};
  for (const std::set<uint8_t>& missing : cases) {
    SCOPED_TRACE("missing " + std::to_string(*missing.begin()) + " of " +
                 std::to_string(missing.size()));
    World world;
    Assembler assembler(world.settings("{name}", 1000));
    int64_t arrived = 5000;
    for (uint8_t number = 4; number >= 1; --number) {
      if (missing.count(number)) continue;
      EXPECT_TRUE(assembler.add(arrival(world, image, number, arrived)).pictures.empty());
      arrived += 100;
    }
    const int64_t deadline = arrived - 100 + 1000;
    EXPECT_EQ(assembler.nextDeadline(), deadline);
    EXPECT_TRUE(assembler.expire(deadline - 1).pictures.empty());
    EXPECT_TRUE(world.pictures.empty());
    AssemblyReport report = assembler.expire(deadline);
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_TRUE(report.problems.empty());
    const PictureResult& picture = report.pictures[0];
    EXPECT_TRUE(picture.written);
    EXPECT_FALSE(picture.whole());
    EXPECT_EQ(picture.missing, std::vector<uint8_t>(missing.begin(), missing.end()));
    EXPECT_EQ(picture.present.size() + picture.missing.size(), 4u);
    EXPECT_EQ(assembler.picturesInFlight(), 0u);
    ASSERT_EQ(world.pictures.count(picturePath(image)), 1u);
    expectPicture(world.pictures[picturePath(image)], image, missing);
  }
}

// finishAll() gives up every picture at once, whatever their waits, in the
// order of their deadlines.
TEST(Assembler, FinishAllGivesUpEveryPictureInTheOrderOfTheirDeadlines) {
  Image early;
  early.channel = "WV069";
  Image late;
  World world;
  Assembler assembler(world.settings("{name}", 60000));
  assembler.add(arrival(world, late, 2, 900));
  assembler.add(arrival(world, early, 3, 100));
  EXPECT_EQ(assembler.nextDeadline(), 60100);
  AssemblyReport report = assembler.finishAll();
  ASSERT_EQ(report.pictures.size(), 2u);
  EXPECT_EQ(report.pictures[0].picture, picturePath(early));
  EXPECT_EQ(report.pictures[1].picture, picturePath(late));
  EXPECT_EQ(report.pictures[1].missing, numbers({1, 3, 4}));
  expectPicture(world.pictures[picturePath(early)], early, {1, 2, 4});
  expectPicture(world.pictures[picturePath(late)], late, {1, 3, 4});
}

// A wait is counted from the last segment that came, not the first.
TEST(Assembler, EachSegmentThatComesPutsTheDeadlineOff) {
  const Image image;
  World world;
  Assembler assembler(world.settings("{name}", 1000));
  assembler.add(arrival(world, image, 2, 0));
  assembler.add(arrival(world, image, 4, 800));
  EXPECT_TRUE(assembler.expire(1000).pictures.empty());
  assembler.add(arrival(world, image, 1, 1500));
  EXPECT_EQ(assembler.nextDeadline(), 2500);
  AssemblyReport report = assembler.expire(2500);
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_EQ(report.pictures[0].missing, numbers({3}));
}

// A second copy is left out, whether the first was held or written; the
// first copy's field is read once.
TEST(Assembler, ASecondCopyOfASegmentIsAProblemAndTheFirstStays) {
  const Image image;
  World world;
  Assembler assembler(world.settings());
  assembler.add(arrival(world, image, 3));
  assembler.add(arrival(world, image, 1));
  Image other = image;  // its pixels under the first image's headers: never used
  other.channel = "XX";
  SegmentArrival copy = arrival(world, other, 3);
  copy.info = arrival(world, image, 3).info;
  AssemblyReport held = assembler.add(copy);
  copy.info = arrival(world, image, 1).info;
  AssemblyReport written = assembler.add(copy);
  for (const AssemblyReport* report : {&held, &written}) {
    ASSERT_EQ(report->problems.size(), 1u);
    EXPECT_EQ(report->problems[0].picture, picturePath(image));
    EXPECT_EQ(report->problems[0].input, copy.input);
  }
  EXPECT_EQ(held.problems[0].problem, "second copy of segment 3");
  EXPECT_EQ(written.problems[0].problem, "second copy of segment 1");
  assembler.add(arrival(world, image, 2));
  AssemblyReport report = assembler.add(arrival(world, image, 4));
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_TRUE(report.pictures[0].whole());
  expectPicture(world.pictures[picturePath(image)], image);
  EXPECT_EQ(world.reads.count(copy.source.path), 0u);
  EXPECT_EQ(world.reads[arrival(world, image, 3).source.path], 1);
}

// A segment that does not decode, wholly or part-way, keeps the lines it
// gave; the rest of its lines are black, its problem says so, and it
// counts as missing. So does one whose field cannot be read again.
TEST(Assembler, ASegmentThatDoesNotDecodeKeepsItsLinesAndTheRestAreBlack) {
  const Image image;
  struct Case {
    const char* what;
    size_t fieldBytes;  // of its own field, cut short
    uint16_t kept;
    bool removed;  // its field gone before it is read
    const char* problem;
  };
  const size_t lineBytes = image.columns * 2;
  const Case cases[] = {
      {"nothing", 0, 0, false, "does not decode: the field ends early; its lines are black"},
      {"two lines and a half", 2 * lineBytes + 9, 2, false,
       "does not decode: the field ends early; its lines 3 to 5 are black"},
      {"gone", 5 * lineBytes, 0, true,
       "cannot be read again: in/IMG_FD_047_IR105_1563781806_02.lrit.dec: No such file or "
       "directory; its lines are black"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    World world;
    Assembler assembler(world.settings());
    Bytes field = rawField(image, 2);
    field.resize(test.fieldBytes);
    AssemblyReport report;
    auto take = [&](const AssemblyReport& more) {
      report.problems.insert(report.problems.end(), more.problems.begin(), more.problems.end());
      report.pictures.insert(report.pictures.end(), more.pictures.begin(), more.pictures.end());
    };
    take(assembler.add(arrival(world, image, 4)));
    SegmentArrival second = arrival(world, image, 2, 0, field);
    if (test.removed) world.fields.erase(second.source.path);
    take(assembler.add(second));
    take(assembler.add(arrival(world, image, 3)));
    take(assembler.add(arrival(world, image, 1)));
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].problem, test.problem);
    EXPECT_EQ(report.problems[0].segmentNumber, 2);
    EXPECT_EQ(report.problems[0].input, second.input);
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_TRUE(report.pictures[0].written);
    EXPECT_EQ(report.pictures[0].missing, numbers({2}));
    expectPicture(world.pictures[picturePath(image)], image, {}, {{2, test.kept}});
  }
}

// A segment whose decoding fails once all its lines are out (a codestream
// cut after its last tile, a PNG without its end): its lines are kept, and
// its problem says so; it counts as missing all the same.
TEST(Assembler, ASegmentThatFailsAfterAllItsLinesKeepsThem) {
  const Image image;
  World world;
  AssemblerSettings settings = world.settings();
  settings.decode = [](std::span<const uint8_t> field, const SegmentShape& shape,
                       const LineSink& sink) {
    DecodeResult result = rawDecode(field, shape, sink);
    if (result.ok && field[0] == 0xAB) return DecodeResult{false, shape.lines, "cut short"};
    return result;
  };
  Assembler assembler(std::move(settings));
  Bytes field = rawField(image, 3);
  field[0] = 0xAB;
  AssemblyReport report;
  for (uint8_t number : {1, 2, 3, 4}) {
    report = assembler.add(
        arrival(world, image, number, 0, number == 3 ? std::optional<Bytes>(field) : std::nullopt));
    if (number == 3) {
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_EQ(report.problems[0].problem, "cut short; its lines are kept");
    }
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_EQ(report.pictures[0].missing, numbers({3}));
  Image drawn = image;
  std::optional<Grey> grey = readGreyPng(world.pictures[picturePath(image)]);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->at(0, 10), 0xAB << 8 | (drawn.at(0, 10) & 0xFF));
  EXPECT_EQ(grey->at(1, 14), drawn.at(1, 14));
}

// A decoder that gives more lines than a segment has: those past its end
// are cut, never written into the next segment's place.
TEST(Assembler, LinesPastASegmentsEndAreCut) {
  const Image image;
  World world;
  AssemblerSettings settings = world.settings();
  settings.decode = [](std::span<const uint8_t> field, const SegmentShape& shape,
                       const LineSink& sink) {
    DecodeResult result = rawDecode(field, shape, sink);
    sink(shape.lines, Samples(shape.columns, 7));
    return result;
  };
  Assembler assembler(std::move(settings));
  AssemblyReport report;
  for (uint8_t number : {1, 2, 3}) assembler.add(arrival(world, image, number));
  report = assembler.add(arrival(world, image, 4));
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].problem, "lines past its 5 cut");
  EXPECT_EQ(report.problems[0].segmentNumber, 4);
  expectPicture(world.pictures[picturePath(image)], image);
}

// A segment that does not fit its picture's shape, taken from the first
// segment that came, is left out with its reason; the right one, coming
// later, takes its place.
TEST(Assembler, ASegmentThatDoesNotFitThePictureIsLeftOut) {
  const Image image;
  struct Case {
    const char* what;
    void (*change)(ImageSegmentInfo&);
    const char* problem;
  };
  const Case cases[] = {
      {"columns", [](ImageSegmentInfo& info) { info.columns = 36; },
       "36 columns, the picture has 37"},
      {"count", [](ImageSegmentInfo& info) { info.segmentCount = 10; },
       "one of 10 segments, the picture has 4"},
      {"depth", [](ImageSegmentInfo& info) { info.bitsPerPixel = 8; },
       "8 bits a pixel, the picture has 10"},
      {"lines", [](ImageSegmentInfo& info) { info.lines = 6; },
       "6 lines, the picture's segments have 5"},
      {"first line", [](ImageSegmentInfo& info) { info.firstLine = 12; },
       "starts at line 12, segment 3 of the picture at line 11"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    World world;
    Assembler assembler(world.settings());
    assembler.add(arrival(world, image, 2));
    SegmentArrival misfit = arrival(world, image, 3);
    test.change(misfit.info);
    misfit.source.path = "in/misfit.dec";
    world.fields["in/misfit.dec"] = Bytes(16 + 4096, 0xFF);
    AssemblyReport report = assembler.add(misfit);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].problem, test.problem);
    EXPECT_EQ(report.problems[0].picture, picturePath(image));
    EXPECT_EQ(assembler.segmentsHeld(), 1u);
    for (uint8_t number : {3, 1, 4}) report = assembler.add(arrival(world, image, number));
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_TRUE(report.pictures[0].whole());
    expectPicture(world.pictures[picturePath(image)], image);
    EXPECT_EQ(world.reads["in/misfit.dec"], 0);
  }
}

// The first segment's first line must follow from its number too: a
// picture is not shaped by a segment out of its place.
TEST(Assembler, AFirstSegmentOutOfItsPlaceMakesNoPicture) {
  const Image image;
  World world;
  Assembler assembler(world.settings());
  SegmentArrival misplaced = arrival(world, image, 3);
  misplaced.info.firstLine = 1;
  AssemblyReport report = assembler.add(misplaced);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].problem, "starts at line 1, segment 3 of the picture at line 11");
  EXPECT_EQ(assembler.picturesInFlight(), 0u);
}

// A picture is at most kMostPicturePixels: headers that declare more (255
// segments of 65535 x 65535, a terabyte picture) leave each of its segments
// out, the size and the cap named, before any file is opened. Just under
// the cap, a picture is begun as any other.
TEST(Assembler, APictureAboveTheMostPixelsIsNeverBegun) {
  struct Case {
    const char* what;
    uint16_t columns;
    uint16_t lines;
    uint8_t count;
    const char* problem;  // "" for none
  };
  const Case cases[] = {
      {"255 segments of 65535 x 65535", 65535, 65535, 255,
       "its picture would be 65535 x 16711425 pixels, more than the 4294967296 pixels a "
       "picture may have"},
      {"two segments of 65535 x 32769", 65535, 32769, 2,
       "its picture would be 65535 x 65538 pixels, more than the 4294967296 pixels a "
       "picture may have"},
      {"two segments of 65535 x 32767", 65535, 32767, 2, ""},
      {"a full disk of 11136 x 11136", 11136, 1114, 10, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Image image;
    image.columns = test.columns;
    image.lines = test.lines;
    image.count = test.count;
    const bool refused = *test.problem != 0;
    World world;
    Assembler assembler(world.settings());
    // Segment 2, held where the picture may be made; segment 1 too where
    // it may not (where it may, it would be written).
    for (uint8_t number : refused ? std::vector<uint8_t>{2, 1} : std::vector<uint8_t>{2}) {
      AssemblyReport report = assembler.add(arrival(world, image, number, 0, Bytes(64, 0x5A)));
      if (!refused) {
        EXPECT_TRUE(report.problems.empty());
        continue;
      }
      ASSERT_EQ(report.problems.size(), 1u);
      EXPECT_EQ(report.problems[0].problem, test.problem);
      EXPECT_EQ(report.problems[0].segmentNumber, number);
      EXPECT_EQ(report.problems[0].picture, picturePath(image));
    }
    EXPECT_EQ(assembler.picturesInFlight(), refused ? 0u : 1u);
    EXPECT_EQ(assembler.segmentsHeld(), refused ? 0u : 1u);
    EXPECT_TRUE(world.opened.empty());
    EXPECT_TRUE(world.reads.empty());
  }
}

// The segment record gives the first line in 16 bits: in a picture taller
// than 65535 lines, the segments below line 65536 give theirs modulo 65536.
// Those are in their place; one whose record gives another line is not,
// wrapped or not, and its problem says what the record would say.
TEST(Assembler, APictureTallerThan65535LinesTakesFirstLinesModulo65536) {
  Image image;
  image.columns = 4;
  image.lines = 300;
  image.count = 255;  // 76500 lines; segment 220 starts at line 65701
  World world;
  Assembler assembler(world.settings());
  SegmentArrival misplaced = arrival(world, image, 220);
  misplaced.info.firstLine = 65701 - 65536 + 300;  // where segment 221 would start
  AssemblyReport refused = assembler.add(misplaced);
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_EQ(refused.problems[0].problem,
            "starts at line 465, segment 220 of the picture at line 65701 (its record would say "
            "165)");
  AssemblyReport report;
  for (unsigned number = 255; number >= 1; --number) {
    SegmentArrival segment = arrival(world, image, static_cast<uint8_t>(number));
    ASSERT_EQ(segment.info.firstLine, ((number - 1) * 300 + 1) % 65536);
    report = assembler.add(segment);
    ASSERT_TRUE(report.problems.empty()) << number << ": " << report.problems[0].problem;
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_TRUE(report.pictures[0].whole());
  expectPicture(world.pictures[picturePath(image)], image);
}

// A file whose headers make no segment is no picture's.
TEST(Assembler, AFileWithATroubleIsNoPicturesSegment) {
  const Image image;
  World world;
  Assembler assembler(world.settings());
  SegmentArrival segment = arrival(world, image, 1);
  segment.info.trouble = SegmentTrouble::segmentLayoutUnknown;
  AssemblyReport report = assembler.add(segment);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].problem,
            "not a segment that a picture can be made of: segment layout not known");
  EXPECT_EQ(report.problems[0].picture, "");
  EXPECT_EQ(assembler.picturesInFlight(), 0u);
  EXPECT_TRUE(world.reads.empty());
}

// Two images whose segments come interleaved make two pictures, each of
// its own pixels only.
TEST(Assembler, InterleavedImagesMakeTwoPicturesNeverMixed) {
  Image infrared;
  Image vapour;
  vapour.channel = "WV069";
  Image later = infrared;  // the next full disk of the same channel
  later.time += 600000;
  World world;
  Assembler assembler(world.settings("{channel}/{name}"));
  std::vector<std::pair<const Image*, uint8_t>> segments;
  for (const Image* image : {&infrared, &vapour, &later}) {
    for (uint8_t number = 1; number <= 4; ++number) segments.emplace_back(image, number);
  }
  std::mt19937 random(7);
  std::shuffle(segments.begin(), segments.end(), random);
  std::vector<PictureResult> pictures;
  for (const auto& [image, number] : segments) {
    AssemblyReport report = assembler.add(arrival(world, *image, number));
    EXPECT_TRUE(report.problems.empty());
    pictures.insert(pictures.end(), report.pictures.begin(), report.pictures.end());
  }
  ASSERT_EQ(pictures.size(), 3u);
  for (const Image* image : {&infrared, &vapour, &later}) {
    const std::string path = std::string("out") + testing::kSeparator + image->channel +
                             testing::kSeparator + image->stem() + ".png";
    ASSERT_EQ(world.pictures.count(path), 1u) << path;
    expectPicture(world.pictures[path], *image);
  }
}

// Twenty images in flight, their segments in a random order: a segment
// ahead of its turn is held as a reference and read only at its turn, once.
TEST(Assembler, ImagesInFlightHoldNoSegmentBytes) {
  std::vector<Image> images(20);
  for (size_t at = 0; at < images.size(); ++at) {
    images[at].time += static_cast<int64_t>(at) * 600000;
    images[at].count = static_cast<uint8_t>(4 + at % 7);
  }
  std::vector<std::pair<size_t, uint8_t>> segments;
  for (size_t at = 0; at < images.size(); ++at) {
    for (uint8_t number = 1; number <= images[at].count; ++number) {
      segments.emplace_back(at, number);
    }
  }
  std::mt19937 random(20);
  std::shuffle(segments.begin(), segments.end(), random);
  World world;
  Assembler assembler(world.settings());
  std::vector<std::set<uint8_t>> in(images.size());
  size_t pictures = 0;
  for (const auto& [image, number] : segments) {
    pictures += assembler.add(arrival(world, images[image], number)).pictures.size();
    in[image].insert(number);
    size_t held = 0;
    size_t placed = 0;
    for (const std::set<uint8_t>& numbers : in) {
      size_t inTurn = 0;
      while (numbers.count(static_cast<uint8_t>(inTurn + 1))) ++inTurn;
      placed += inTurn;
      held += numbers.size() - inTurn;
    }
    ASSERT_EQ(assembler.segmentsHeld(), held);
    int reads = 0;
    for (const auto& [path, count] : world.reads) reads += count;
    ASSERT_EQ(static_cast<size_t>(reads), placed);
  }
  EXPECT_EQ(pictures, images.size());
  EXPECT_EQ(world.reads.size(), segments.size());
  for (const auto& [path, count] : world.reads) EXPECT_EQ(count, 1) << path;
  for (const Image& image : images) {
    expectPicture(world.pictures[picturePath(image)], image);
  }
}

// A report as text, each result on a line of its own, in its order.
std::string described(const AssemblyReport& report) {
  std::string text;
  for (const SegmentProblem& problem : report.problems) {
    text.append("problem ").append(problem.input).append(" ").append(problem.picture);
    text.append(" ").append(std::to_string(problem.segmentNumber)).append(": ");
    text.append(problem.problem).append("\n");
  }
  for (const PictureResult& picture : report.pictures) {
    text.append("picture ").append(picture.picture);
    text.append(picture.written ? " written" : " failed").append(" of ");
    text.append(std::to_string(picture.segmentCount)).append(", missing");
    for (uint8_t number : picture.missing) text.append(" ").append(std::to_string(number));
    text.append("\n");
  }
  return text;
}

// A segment whose decode runs out of memory before it gives a line (the
// decoder throws, or says so) is not at fault: its line says so, and its
// lines wait, the segments after it held back, for a copy of it to come
// before the picture is finished, which is then taken in its place. Any
// other failure, or one after some of its lines, makes a copy a second
// copy, as ever. On threads, the same results from the same calls.
TEST(Assembler, ACopyOfASegmentThatRanOutOfMemoryIsTaken) {
  const Image image;
  const Bytes second = rawField(image, 2);
  struct Case {
    const char* what;
    std::function<DecodeResult(std::span<const uint8_t>, const SegmentShape&, const LineSink&)>
        fail;
    bool copy;            // a copy of segment 2 comes before segment 4
    const char* problem;  // of segment 2's first copy
    bool taken;           // the copy is taken
    uint16_t kept;        // lines of segment 2 in the picture where it is not
  };
  const char* waits =
      "; its lines are black unless a copy of it comes before the picture is "
      "finished";
  const Case cases[] = {
      {"thrown",
       [](std::span<const uint8_t>, const SegmentShape&, const LineSink&) -> DecodeResult {
         throw std::bad_alloc();
       },
       true, "does not decode: out of memory", true, 0},
      {"the codec's",
       [](std::span<const uint8_t>, const SegmentShape&, const LineSink&) {
         return DecodeResult{false, 0, "does not decode: JPEG 2000 codestream: Not enough memory",
                             true};
       },
       true, "does not decode: JPEG 2000 codestream: Not enough memory", true, 0},
      {"no copy comes",
       [](std::span<const uint8_t>, const SegmentShape&, const LineSink&) -> DecodeResult {
         throw std::bad_alloc();
       },
       false, "does not decode: out of memory", false, 0},
      {"after two lines",
       [](std::span<const uint8_t> field, const SegmentShape& shape, const LineSink& sink) {
         DecodeResult result = rawDecode(field.first(2u * shape.columns * 2), shape, sink);
         return DecodeResult{false, result.linesDecoded, "does not decode: out of memory", true};
       },
       true, "does not decode: out of memory; its lines 3 to 5 are black", false, 2},
      {"not for want of memory",
       [](std::span<const uint8_t>, const SegmentShape&, const LineSink&) {
         return DecodeResult{false, 0, "does not decode: the field ends early", false};
       },
       true, "does not decode: the field ends early; its lines are black", false, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const bool waited = std::string(test.problem).find(';') == std::string::npos;
    std::vector<std::string> byThreads;
    for (unsigned threads : {0u, 3u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      World world;
      AssemblerSettings settings = world.settings();
      settings.threads = threads;
      std::atomic<int> failures = 0;
      settings.decode = [&](std::span<const uint8_t> field, const SegmentShape& shape,
                            const LineSink& sink) {
        // Segment 2's first copy fails; every other field decodes.
        if (std::equal(field.begin(), field.end(), second.begin(), second.end()) &&
            failures++ == 0) {
          return test.fail(field, shape, sink);
        }
        return rawDecode(field, shape, sink);
      };
      AssemblyReport all;
      SegmentArrival copy = arrival(world, image, 2);
      copy.input = "in/copy/" + image.annotation(2);
      copy.source.path = copy.input + ".dec";
      world.fields[copy.source.path] = world.fields[arrival(world, image, 2).source.path];
      {
        Assembler assembler(std::move(settings));
        auto keep = [&](AssemblyReport report) {
          all.problems.insert(all.problems.end(), report.problems.begin(), report.problems.end());
          all.pictures.insert(all.pictures.end(), report.pictures.begin(), report.pictures.end());
        };
        for (uint8_t number : {1, 2, 3}) keep(assembler.add(arrival(world, image, number)));
        if (test.copy) keep(assembler.add(copy));
        keep(assembler.add(arrival(world, image, 4)));
        keep(assembler.settle());
        EXPECT_EQ(assembler.picturesInFlight(), 0u);
      }
      byThreads.push_back(described(all));
      ASSERT_EQ(all.pictures.size(), 1u) << described(all);
      const bool secondCopy = test.copy && !test.taken;
      ASSERT_EQ(all.problems.size(), secondCopy ? 2u : 1u) << described(all);
      EXPECT_EQ(all.problems[0].problem, std::string(test.problem) + (waited ? waits : ""));
      EXPECT_EQ(all.problems[0].segmentNumber, 2);
      EXPECT_EQ(all.problems[0].input, arrival(world, image, 2).input);
      if (secondCopy) {
        EXPECT_EQ(all.problems[1].problem, "second copy of segment 2");
        EXPECT_EQ(all.problems[1].input, copy.input);
      }
      EXPECT_TRUE(all.pictures[0].written);
      EXPECT_EQ(all.pictures[0].missing, test.taken ? numbers({}) : numbers({2}));
      if (test.taken) {
        expectPicture(world.pictures[picturePath(image)], image);
      } else {
        expectPicture(world.pictures[picturePath(image)], image, {}, {{2, test.kept}});
      }
      // Each field read once, the held-back segment 3 too.
      for (const auto& [path, count] : world.reads) EXPECT_EQ(count, 1) << path;
    }
    EXPECT_EQ(byThreads[0], byThreads[1]);
  }
}

// Thirty images of different shapes, their segments interleaved, one
// segment cut short, one sent twice and one missing, made on threads: each
// picture holds its own pixels only, every one checked; the results are
// those of one thread, pictures and problems each in the same order, and
// which call gives which depends on the calls alone.
TEST(Assembler, OnThreadsPicturesNeverMixAndTheirResultsKeepTheirOrder) {
  std::vector<Image> images(30);
  for (size_t at = 0; at < images.size(); ++at) {
    images[at].channel = at % 2 ? "WV069" : "IR105";
    images[at].time += static_cast<int64_t>(at / 2) * 600000;
    images[at].count = static_cast<uint8_t>(3 + at % 6);
    images[at].columns = static_cast<uint16_t>(29 + at % 5);
    images[at].lines = static_cast<uint16_t>(3 + at % 4);
  }
  const size_t cut = 3, twice = 5, gap = 7;  // the images of the faults
  std::vector<std::pair<size_t, uint8_t>> segments;
  for (size_t at = 0; at < images.size(); ++at) {
    for (uint8_t number = 1; number <= images[at].count; ++number) {
      if (at != gap || number != 2) segments.emplace_back(at, number);
    }
  }
  segments.emplace_back(twice, 1);
  std::mt19937 random(30);
  std::shuffle(segments.begin(), segments.end(), random);

  struct Run {
    std::vector<std::string> calls;  // what each call gave
    AssemblyReport all;              // all of it, in order
    std::map<std::string, Bytes> pictures;
    int mostOpen = 0;
  };
  auto run = [&](unsigned threads) {
    World world;
    AssemblerSettings settings = world.settings("{channel}/{name}", 60000);
    settings.threads = threads;
    settings.picturesAhead = 3;
    Run made;
    {
      Assembler assembler(std::move(settings));
      auto keep = [&](AssemblyReport report) {
        made.calls.push_back(described(report));
        for (SegmentProblem& problem : report.problems) made.all.problems.push_back(problem);
        for (PictureResult& picture : report.pictures) made.all.pictures.push_back(picture);
      };
      for (const auto& [at, number] : segments) {
        std::optional<Bytes> field;
        if (at == cut && number == 2) {
          field = rawField(images[at], number);
          field->resize(field->size() / 2);
        }
        keep(assembler.add(arrival(world, images[at], number, 0, field)));
      }
      keep(assembler.finishAll());
      keep(assembler.settle());
      EXPECT_EQ(assembler.picturesInFlight(), 0u);
    }
    made.pictures = world.pictures;
    made.mostOpen = world.mostOpen;
    return made;
  };
  const Run one = run(0);
  ASSERT_EQ(one.all.pictures.size(), images.size());
  ASSERT_EQ(one.all.problems.size(), 2u) << described(one.all);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Run many = run(threads);
    AssemblyReport pictures{many.all.pictures, {}}, problems{{}, many.all.problems};
    EXPECT_EQ(described(pictures), described({one.all.pictures, {}}));
    EXPECT_EQ(described(problems), described({{}, one.all.problems}));
    EXPECT_EQ(many.calls, run(threads == 1 ? 4 : 1).calls);
    ASSERT_EQ(many.pictures.size(), images.size());
    for (size_t at = 0; at < images.size(); ++at) {
      const Image& image = images[at];
      const std::string path = std::string("out") + testing::kSeparator + image.channel +
                               testing::kSeparator + image.stem() + ".png";
      SCOPED_TRACE(path);
      ASSERT_EQ(many.pictures.count(path), 1u);
      EXPECT_EQ(many.pictures.at(path), one.pictures.at(path));
      std::set<uint8_t> missing;
      std::map<uint8_t, uint16_t> kept;
      if (at == gap) missing.insert(2);
      if (at == cut) kept[2] = static_cast<uint16_t>(image.lines / 2);
      expectPicture(many.pictures.at(path), image, missing, kept);
    }
  }
}

// Full disks one after the other, as a batch walks them by name, made on
// threads: a call gives the oldest picture's result once more than
// `picturesAhead` finished ones wait, and no more picture files are open
// at once than those and the one coming in.
TEST(Assembler, OnThreadsNoMoreThanItsPicturesAheadWaitToBeGiven) {
  std::vector<Image> images(40);
  for (size_t at = 0; at < images.size(); ++at) {
    images[at].time += static_cast<int64_t>(at) * 600000;
  }
  World world;
  AssemblerSettings settings = world.settings();
  settings.threads = 4;
  settings.picturesAhead = 2;
  Assembler assembler(std::move(settings));
  std::vector<std::string> given;
  for (size_t at = 0; at < images.size(); ++at) {
    for (uint8_t number = 1; number <= images[at].count; ++number) {
      for (const PictureResult& picture :
           assembler.add(arrival(world, images[at], number)).pictures) {
        given.push_back(picture.picture);
      }
    }
    const size_t finished = at + 1;
    ASSERT_EQ(given.size(), finished > 2 ? finished - 2 : 0);
    std::lock_guard<std::mutex> lock(world.guard);
    EXPECT_LE(world.mostOpen, 2 + 2);
  }
  for (const PictureResult& picture : assembler.settle().pictures) given.push_back(picture.picture);
  ASSERT_EQ(given.size(), images.size());
  for (size_t at = 0; at < images.size(); ++at) {
    EXPECT_EQ(given[at], picturePath(images[at]));
    std::lock_guard<std::mutex> lock(world.guard);
    expectPicture(world.pictures[picturePath(images[at])], images[at]);
  }
}

// Thirty images in flight, their segments in a random order, with room to
// write three at once: the others hold their segments until there is room
// or they are finished, so no more than three files are open (and one
// being finished), and every picture is still whole, each segment read
// once; on threads too, where finished pictures may still be writing.
TEST(Assembler, NoMoreThanTheMostPicturesAreBegunAtOnce) {
  std::vector<Image> images(30);
  std::vector<std::pair<size_t, uint8_t>> segments;
  for (size_t at = 0; at < images.size(); ++at) {
    images[at].time += static_cast<int64_t>(at) * 600000;
    for (uint8_t number = 1; number <= images[at].count; ++number) {
      segments.emplace_back(at, number);
    }
  }
  std::mt19937 random(30);
  std::shuffle(segments.begin(), segments.end(), random);
  for (unsigned threads : {0u, 3u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    World world;
    AssemblerSettings settings = world.settings();
    settings.mostOpenPictures = 3;
    settings.threads = threads;
    settings.picturesAhead = 5;
    Assembler assembler(std::move(settings));
    size_t pictures = 0;
    for (const auto& [image, number] : segments) {
      AssemblyReport report = assembler.add(arrival(world, images[image], number));
      EXPECT_TRUE(report.problems.empty());
      pictures += report.pictures.size();
    }
    AssemblyReport rest = assembler.settle();
    EXPECT_TRUE(rest.problems.empty());
    pictures += rest.pictures.size();
    EXPECT_EQ(pictures, images.size());
    std::lock_guard<std::mutex> lock(world.guard);
    EXPECT_EQ(world.open, 0);
    EXPECT_LE(world.mostOpen, 4);
    EXPECT_GE(world.mostOpen, threads == 0 ? 3 : 1);
    for (const auto& [path, count] : world.reads) EXPECT_EQ(count, 1) << path;
    for (const Image& image : images) expectPicture(world.pictures[picturePath(image)], image);
  }
}

// A stop once one picture is whole: the next is left unwritten with its
// reason, no file of it stays, and the first stays as it was; on threads
// too, where the stop is looked at by the picture's thread.
TEST(Assembler, AStopLeavesThePictureBeingWrittenUnwritten) {
  for (unsigned threads : {0u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Image first;
    first.lines = 100;  // more lines than are written between two looks
    Image second = first;
    second.time += 600000;
    World world;
    std::atomic<bool> stop = false;
    AssemblerSettings settings = world.settings();
    settings.threads = threads;
    settings.stopped = [&] { return stop.load(); };
    Assembler assembler(std::move(settings));
    for (uint8_t number = 1; number <= first.count; ++number) {
      assembler.add(arrival(world, first, number));
    }
    assembler.settle();  // the first one whole and in place before the stop
    stop = true;
    AssemblyReport report;
    for (uint8_t number = 1; number <= second.count; ++number) {
      AssemblyReport given = assembler.add(arrival(world, second, number));
      report.pictures.insert(report.pictures.end(), given.pictures.begin(), given.pictures.end());
    }
    AssemblyReport rest = assembler.settle();
    report.pictures.insert(report.pictures.end(), rest.pictures.begin(), rest.pictures.end());
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_FALSE(report.pictures[0].written);
    EXPECT_EQ(report.pictures[0].reason, "a stop came before it was whole");
    std::lock_guard<std::mutex> lock(world.guard);
    EXPECT_EQ(world.open, 0);
    EXPECT_EQ(world.pictures.count(picturePath(second)), 0u);
    expectPicture(world.pictures[picturePath(first)], first);
  }
}

// A field the caller has at hand is used as it is, not read again.
TEST(Assembler, AFieldAtHandIsNotReadAgain) {
  const Image image;
  World world;
  Assembler assembler(world.settings());
  for (uint8_t number = 1; number <= 4; ++number) {
    SegmentArrival segment = arrival(world, image, number);
    const Bytes field = rawField(image, number);
    segment.field = std::span<const uint8_t>(field);
    world.fields.erase(segment.source.path);
    assembler.add(segment);
  }
  EXPECT_TRUE(world.reads.empty());
  expectPicture(world.pictures[picturePath(image)], image);
}

// Two images that the layout gives one name: the second picture fails,
// never writing over the first; a segment of a picture finished already
// does not make it again.
TEST(Assembler, APicturePathTakenInThisRunIsRefused) {
  Image first;
  Image second = first;
  second.time += 600000;
  World world;
  Assembler assembler(world.settings("{channel}"));
  for (uint8_t number = 1; number <= 4; ++number) assembler.add(arrival(world, first, number));
  const std::string path = std::string("out") + testing::kSeparator + "IR105.png";
  ASSERT_EQ(world.pictures.count(path), 1u);
  const Bytes written = world.pictures[path];

  AssemblyReport late = assembler.add(arrival(world, first, 2));
  ASSERT_EQ(late.problems.size(), 1u);
  EXPECT_EQ(late.problems[0].problem, "came after its picture was finished");
  EXPECT_EQ(assembler.picturesInFlight(), 0u);

  AssemblyReport report;
  for (uint8_t number = 1; number <= 4; ++number) {
    report = assembler.add(arrival(world, second, number));
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_FALSE(report.pictures[0].written);
  EXPECT_EQ(report.pictures[0].reason, "another image of this run has this picture's name");
  EXPECT_EQ(report.pictures[0].present, numbers({1, 2, 3, 4}));
  EXPECT_EQ(world.pictures[path], written);
  EXPECT_EQ(world.opened.size(), 1u);

  // A day after the first picture's last segment, its path is free again.
  Image third = second;
  third.time += 600000;
  Image fourth = third;
  fourth.time += 600000;
  const int64_t day = kFinishedPathMilliseconds;
  EXPECT_TRUE(assembler.expire(day - 1).pictures.empty());
  for (uint8_t number = 1; number <= 4; ++number) {
    report = assembler.add(arrival(world, third, number, day - 1));
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_FALSE(report.pictures[0].written);
  EXPECT_TRUE(assembler.expire(day).pictures.empty());
  for (uint8_t number = 1; number <= 4; ++number) {
    report = assembler.add(arrival(world, fourth, number, day));
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_TRUE(report.pictures[0].whole());
  expectPicture(world.pictures[path], fourth);
}

// Two images whose picture paths differ only in case: on Windows, whose
// folders take them for one file, the second picture fails as under one
// path, never writing over the first; elsewhere each is written.
TEST(Assembler, PicturePathsThatTheSystemTakesForOneAreOnePath) {
  Image first;
  Image second = first;
  second.time += 600000;
  World world;
  Assembler assembler(world.settings("{channel}"));
  for (uint8_t number = 1; number <= 4; ++number) assembler.add(arrival(world, first, number));
  AssemblyReport report;
  for (uint8_t number = 1; number <= 4; ++number) {
    SegmentArrival segment = arrival(world, second, number);
    segment.pictureFolder = "OUT";
    segment.fields.channel = "ir105";
    report = assembler.add(segment);
  }
  ASSERT_EQ(report.pictures.size(), 1u);
  EXPECT_EQ(report.pictures[0].picture, std::string("OUT") + testing::kSeparator + "ir105.png");
  const std::string path = std::string("out") + testing::kSeparator + "IR105.png";
  if (testing::kPosix) {
    EXPECT_TRUE(report.pictures[0].whole());
    EXPECT_EQ(world.opened.size(), 2u);
  } else {
    EXPECT_FALSE(report.pictures[0].written);
    EXPECT_EQ(report.pictures[0].reason, "another image of this run has this picture's name");
    EXPECT_EQ(world.opened, std::set<std::string>{path});
  }
  expectPicture(world.pictures[path], first);
}

// A picture carries the mark of the image it was made from, before its
// pixels: what a later pass reads back to tell that picture from another
// image's under the same path. While a picture's path is taken in this
// run, the image that took it is told, in flight or finished.
TEST(Assembler, APictureIsMarkedWithTheImageItIsMadeFrom) {
  Image first;
  Image second = first;
  second.time += 600000;
  World world;
  Assembler assembler(world.settings("{channel}"));
  auto holder = [&](const Image& image, uint8_t number) {
    std::optional<Assembler::PathHolder> found =
        assembler.pathHolder(arrival(world, image, number));
    if (!found) return std::string("none");
    return found->key.stem + (found->finished ? " finished" : " in flight");
  };
  const std::string firstKey = first.stem() + ".lrit";
  EXPECT_EQ(holder(second, 1), "none");
  assembler.add(arrival(world, first, 1));
  EXPECT_EQ(holder(second, 1), firstKey + " in flight");
  for (uint8_t number = 2; number <= 4; ++number) assembler.add(arrival(world, first, number));
  EXPECT_EQ(holder(second, 3), firstKey + " finished");
  EXPECT_EQ(holder(first, 3), firstKey + " finished");
  const std::string path = std::string("out") + testing::kSeparator + "IR105.png";
  ASSERT_EQ(world.pictures.count(path), 1u);
  const Bytes& png = world.pictures[path];
  EXPECT_EQ(imageMarkIn(png), "IMG_FD_047_IR105_1563781806.lrit, 2019-07-22T07:50:06.000Z");
  EXPECT_EQ(imageMarkIn(png), imageMarkOf({first.stem() + ".lrit", first.time}));
  expectPicture(png, first);
  assembler.expire(kFinishedPathMilliseconds);
  EXPECT_EQ(holder(second, 1), "none");
}

// The mark's text is the key's, printable whatever bytes a file name gave
// it; it is found among the chunks before the pixels, and not in a file
// that holds none, that is cut short within it or that is no PNG.
TEST(ImageMark, NamesTheImageAndIsFoundBeforeThePixels) {
  EXPECT_EQ(imageMarkOf({"IMG_DK01IR1_201907220800", 1563782400000}),
            "IMG_DK01IR1_201907220800, 2019-07-22T08:00:00.000Z");
  EXPECT_EQ(imageMarkOf({"a b%\ncaf\xC3\xA9", -1}), "a b%25%0Acaf%C3%A9, 1969-12-31T23:59:59.999Z");
  auto png = [](std::vector<std::pair<std::string, std::string>> texts) {
    Bytes bytes;
    PngWriter writer(3, 1, 8, [&](std::span<const uint8_t> more) {
      bytes.insert(bytes.end(), more.begin(), more.end());
      return true;
    });
    for (const auto& [keyword, text] : texts) EXPECT_TRUE(writer.writeText(keyword, text));
    EXPECT_TRUE(writer.writeBlackLine());
    EXPECT_TRUE(writer.finish());
    return bytes;
  };
  const Bytes marked = png({{"Comment", "made here"}, {"XRIT image", "IMG_A, 2019"}});
  EXPECT_EQ(imageMarkIn(marked), "IMG_A, 2019");
  EXPECT_EQ(imageMarkIn(png({{"XRIT image", ""}})), "");
  EXPECT_EQ(imageMarkIn(png({})), std::nullopt);
  EXPECT_EQ(imageMarkIn(png({{"XRIT images", "IMG_A, 2019"}})), std::nullopt);
  // Cut short: found once its chunk's text is in, not before.
  const size_t markEnds =
      static_cast<size_t>(
          std::search(marked.begin(), marked.end(), std::begin("2019"), std::end("2019") - 1) -
          marked.begin()) +
      4;
  EXPECT_EQ(imageMarkIn(std::span<const uint8_t>(marked).first(markEnds)), "IMG_A, 2019");
  EXPECT_EQ(imageMarkIn(std::span<const uint8_t>(marked).first(markEnds - 1)), std::nullopt);
  Bytes notPng = marked;
  notPng[1] = 'Q';
  EXPECT_EQ(imageMarkIn(notPng), std::nullopt);
}

// What stands at a picture's path, read from the disk: a PNG and its mark,
// a file that is no PNG, or nothing at all.
TEST(PictureFile, TellsWhatStandsAtAPicturesPath) {
  testing::TempDir dir;
  const Image image;
  World world;
  AssemblerSettings settings = world.settings("{name}");
  settings.open = nullptr;
  Assembler assembler(std::move(settings));
  for (uint8_t number = 1; number <= 4; ++number) {
    SegmentArrival segment = arrival(world, image, number);
    segment.pictureFolder = dir.path();
    assembler.add(segment);
  }
  std::optional<StandingPicture> picture = standingPictureAt(dir.file(image.stem() + ".png"));
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->png);
  EXPECT_EQ(picture->mark, imageMarkOf({image.stem() + ".lrit", image.time}));

  ASSERT_TRUE(fixtures::writeFile(dir.file("received.png"), Bytes{'G', 'I', 'F', '8', '9', 'a'}));
  std::optional<StandingPicture> other = standingPictureAt(dir.file("received.png"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->png);
  EXPECT_FALSE(other->mark);
  EXPECT_FALSE(standingPictureAt(dir.file("gone.png")));
  EXPECT_FALSE(standingPictureAt(dir.path()));
}

// A picture file that cannot be opened or written fails the picture with
// the system's words; nothing is put in place, and its later segments are
// not read.
TEST(Assembler, APictureThatCannotBeWrittenFailsWithTheSystemsWords) {
  const Image image;
  for (bool refuseOpen : {true, false}) {
    SCOPED_TRACE(refuseOpen ? "open" : "write");
    World world;
    if (refuseOpen) {
      world.refuseOpen = picturePath(image);
    } else {
      world.failWritesAfter = 0;
    }
    Assembler assembler(world.settings());
    AssemblyReport report;
    for (uint8_t number : {3, 1, 4, 2}) report = assembler.add(arrival(world, image, number));
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_FALSE(report.pictures[0].written);
    EXPECT_EQ(
        report.pictures[0].reason,
        picturePath(image) + (refuseOpen ? ": Permission denied" : ": No space left on device"));
    EXPECT_TRUE(report.problems.empty());
    EXPECT_TRUE(world.pictures.empty());
    for (uint8_t number : {2, 3, 4}) {
      EXPECT_EQ(world.reads.count(arrival(world, image, number).source.path), 0u);
    }
  }
}

// Without a picture folder, the picture goes beside its segment.
TEST(Assembler, APictureGoesIntoItsFolderOrBesideItsSegment) {
  const Image image;
  World world;
  Assembler assembler(world.settings("{satellite}/{name}"));
  SegmentArrival segment = arrival(world, image, 1);
  // The layout's folders joined with the system's separator.
  const std::string name = std::string("GK-2A") + testing::kSeparator + image.stem() + ".png";
  EXPECT_EQ(assembler.picturePathFor(segment), std::string("out") + testing::kSeparator + name);
  segment.pictureFolder = "";
  EXPECT_EQ(assembler.picturePathFor(segment), "in/" + name);
  segment.input = "bare.lrit";
  EXPECT_EQ(assembler.picturePathFor(segment), name);
}

// A picture's {name} is its segment's without the segment number.
TEST(Assembler, APicturesNameIsItsSegmentsWithoutTheSegmentNumber) {
  struct Case {
    const char* name;
    uint8_t number;
    const char* picture;
  };
  const Case cases[] = {
      {"IMG_FD_047_IR105_20190722_075006_01", 1, "IMG_FD_047_IR105_20190722_075006"},
      {"IMG_DK01B13_201907220750_010", 10, "IMG_DK01B13_201907220750"},
      {"part-3", 3, "part"},
      {"IMG_FD_047_IR105_20190722_075006_01", 2, "IMG_FD_047_IR105_20190722_075006_01"},
      {"05", 5, "unknown"},
  };
  for (const Case& test : cases) {
    NamingFields fields;
    fields.name = test.name;
    fields.segment = "01";
    fields.channel = "IR105";
    NamingFields picture = pictureFieldsOf(fields, test.number);
    EXPECT_EQ(picture.name, test.picture) << test.name;
    EXPECT_EQ(picture.segment, "");
    EXPECT_EQ(picture.channel, "IR105");
  }
}

#ifdef XRIT_TEST_PICTURES
// Segments as pictures, decoded by the real decoder: the picture holds, line
// for line, what each segment decodes to on its own (the drawn image itself
// where the codec is lossless).
TEST(Assembler, SegmentsThatArePicturesAreDecodedIntoThePicture) {
  struct Case {
    fixtures::PictureKind kind;
    uint8_t bits;
    bool lossless;
  };
  const Case cases[] = {
      {fixtures::PictureKind::jpeg, 8, false},
      {fixtures::PictureKind::jpeg2000Codestream, 10, true},
      {fixtures::PictureKind::png, 10, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(fixtures::pictureKindName(test.kind));
    Image image;
    image.bits = test.bits;
    image.columns = 48;
    image.lines = 16;
    World world;
    AssemblerSettings settings = world.settings();
    settings.decode = nullptr;
    Assembler assembler(std::move(settings));
    Samples expected;
    std::vector<SegmentArrival> segments;
    for (uint8_t number = 1; number <= image.count; ++number) {
      fixtures::GreyImage grey{image.columns, image.lines, image.bits, {}};
      for (uint32_t y = (number - 1u) * image.lines; y < number * image.lines; ++y) {
        for (uint32_t x = 0; x < image.columns; ++x) grey.samples.push_back(image.at(x, y));
      }
      const Bytes field = fixtures::encodeGrey(grey, test.kind);
      ASSERT_FALSE(field.empty());
      std::optional<fixtures::GreyImage> decoded = fixtures::decodeGrey(field);
      ASSERT_TRUE(decoded);
      if (test.lossless) {
        EXPECT_EQ(decoded->samples, grey.samples);
      }
      expected.insert(expected.end(), decoded->samples.begin(), decoded->samples.end());
      segments.push_back(arrival(world, image, number, 0, field));
    }
    AssemblyReport report;
    for (size_t at : {2, 0, 3, 1}) report = assembler.add(segments[at]);
    EXPECT_TRUE(report.problems.empty()) << report.problems[0].problem;
    ASSERT_EQ(report.pictures.size(), 1u);
    EXPECT_TRUE(report.pictures[0].whole());
    std::optional<Grey> picture = readGreyPng(world.pictures[picturePath(image)]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->depth, test.bits <= 8 ? 8 : 16);
    EXPECT_EQ(picture->samples, expected);
  }
}

#endif  // XRIT_TEST_PICTURES

// The files on disk: a picture file makes its folders and stands in place
// only once committed; a field is read from its range, and a file too short
// for it says so.
TEST(PictureFile, MakesItsFoldersAndIsInPlaceOnlyOnceCommitted) {
  testing::TempDir dir;
  const std::string path = dir.file("GK-2A/FD/picture.png");
  std::string reason;
  std::unique_ptr<PictureFile> file = openPictureFile(path, reason);
  ASSERT_TRUE(file) << reason;
  const Bytes bytes = {1, 2, 3, 4, 5};
  EXPECT_TRUE(file->write(bytes));
  EXPECT_FALSE(testing::exists(path));
  EXPECT_TRUE(file->commit());
  EXPECT_EQ(fixtures::readFile(path), bytes);

  std::unique_ptr<PictureFile> discarded = openPictureFile(dir.file("other.png"), reason);
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(discarded->write(bytes));
  discarded.reset();
  EXPECT_FALSE(testing::exists(dir.file("other.png")));
}

TEST(PictureFile, CannotMakeAFolderWhereAFileStands) {
  testing::TempDir dir;
  ASSERT_TRUE(fixtures::writeFile(dir.file("taken"), Bytes{1}));
  std::string reason;
  EXPECT_FALSE(openPictureFile(dir.file("taken/picture.png"), reason));
  EXPECT_TRUE(reason.rfind(dir.file("taken") + ": ", 0) == 0) << reason;
}

TEST(PictureFile, ReadsTheFieldsRangeAndNoMore) {
  testing::TempDir dir;
  const std::string path = dir.file("segment.dec");
  Bytes bytes(300);
  std::iota(bytes.begin(), bytes.end(), 0);
  ASSERT_TRUE(fixtures::writeFile(path, bytes));
  std::string reason;
  std::optional<Bytes> field = readSegmentField({path, 16, 200}, reason);
  ASSERT_TRUE(field) << reason;
  EXPECT_EQ(*field, Bytes(bytes.begin() + 16, bytes.begin() + 216));

  EXPECT_FALSE(readSegmentField({path, 16, 285}, reason));
  EXPECT_EQ(reason, path + ": holds 300 bytes, the field ends at 301");
  EXPECT_FALSE(readSegmentField({dir.file("gone.dec"), 0, 1}, reason));
  EXPECT_TRUE(reason.rfind(dir.file("gone.dec") + ": ", 0) == 0) << reason;
}

// The picture of the real files, end to end through the assembler.
TEST(PictureFile, AnAssemblerOnTheRealFilesWritesThePicture) {
  testing::TempDir dir;
  const Image image;
  World world;
  AssemblerSettings settings = world.settings("{satellite}/{name}");
  settings.open = nullptr;
  settings.read = nullptr;
  Assembler assembler(std::move(settings));
  for (uint8_t number : {2, 4, 1, 3}) {
    SegmentArrival segment = arrival(world, image, number);
    segment.source.path = dir.file(image.annotation(number) + ".dec");
    ASSERT_TRUE(fixtures::writeFile(segment.source.path,
                                    world.fields[arrival(world, image, number).source.path]));
    segment.pictureFolder = dir.path();
    AssemblyReport report = assembler.add(segment);
    EXPECT_TRUE(report.problems.empty());
  }
  std::optional<Bytes> png = fixtures::readFile(dir.file("GK-2A/" + image.stem() + ".png"));
  ASSERT_TRUE(png);
  expectPicture(*png, image);
}

}  // namespace
}  // namespace xrit
