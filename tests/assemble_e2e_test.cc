// Whole pictures from segments, `Tovimar -k KEY_TABLE --assemble ...`, as a
// station meets them: the segments of a drawn image in every order, some
// missing, one twice, one that does not decode, one that claims another
// count or another width, two images interleaved, each coding a station
// receives; the GK-2A LRIT and HimawariCast HRIT sets as they come down; a
// watch that writes a picture when its last segment is in or its wait has
// passed, and picks up a half-assembled image after a restart. Each picture
// is compared pixel by pixel with the image its segments were cut from
// (for JPEG, with each segment decoded on its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "segment_e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace f = xrit::fixtures;
namespace fs = std::filesystem;
using f::GreyImage;

// A small image of 4 segments, in the shape of a GK-2A LRIT full disk.
constexpr int kColumns = 160;
constexpr int kSegmentLines = 16;
constexpr int kSegments = 4;

SegmentSetRecipe smallSet(SegmentCoding coding = SegmentCoding::png) {
  SegmentSetRecipe recipe = f::gk2aLike(kSetKey, kColumns, kSegmentLines, kSegments);
  recipe.coding = coding;
  return recipe;
}

// The picture a set should give: each segment's lines as its field
// decodes on its own (for the lossless codings, the drawn image itself),
// the lines of the segments in `black` all 0.
GreyImage expectedPicture(const SegmentSetRecipe& recipe, const std::vector<SegmentFile>& set,
                          const std::set<int>& black = {}) {
  GreyImage picture = recipe.image;
  const int lines = recipe.image.height / recipe.segments;
  for (const SegmentFile& segment : set) {
    auto first = picture.samples.begin() + ptrdiff_t(segment.firstLine - 1) * picture.width;
    auto count = ptrdiff_t(lines) * picture.width;
    if (black.contains(segment.number)) {
      std::fill(first, first + count, uint16_t{0});
    } else if (recipe.coding == SegmentCoding::jpeg) {
      std::optional<GreyImage> decoded = f::decodeGrey(segment.field);
      if (!decoded || decoded->samples.size() != size_t(count)) {
        throw std::runtime_error("the JPEG segment does not decode here");
      }
      std::copy(decoded->samples.begin(), decoded->samples.end(), first);
    }
  }
  return picture;
}

// Where the first differing pixel of two pictures is, for a failure's message.
std::string differences(const GreyImage& got, const GreyImage& want) {
  if (got.width != want.width || got.height != want.height) {
    return std::to_string(got.width) + " x " + std::to_string(got.height) + " pixels, not " +
           std::to_string(want.width) + " x " + std::to_string(want.height);
  }
  for (size_t i = 0; i < want.samples.size(); ++i) {
    if (got.samples[i] != want.samples[i]) {
      return "line " + std::to_string(i / size_t(want.width)) + ", column " +
             std::to_string(i % size_t(want.width)) + ": " + std::to_string(got.samples[i]) +
             ", not " + std::to_string(want.samples[i]);
    }
  }
  return "";
}

// The picture at `path` decoded, and compared with `want` sample by sample;
// `bits` is the picture's depth (8 for 1 to 8 bits a pixel, else 16).
void expectPicture(const std::string& path, const GreyImage& want, int bits) {
  std::optional<Bytes> bytes = readFile(path);
  ASSERT_TRUE(bytes) << path << " is not there";
  std::optional<GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got) << path << " does not decode as a grey picture";
  EXPECT_EQ(got->bits, bits) << path;
  EXPECT_EQ(differences(*got, want), "") << path;
}

// The segments written into `folder` (made), in `order` (numbers; all, in
// order, when empty); their paths in that order.
std::vector<std::string> place(const TempDir& dir, const std::string& folder,
                               const std::vector<SegmentFile>& set, std::vector<int> order = {}) {
  if (order.empty()) {
    for (const SegmentFile& segment : set) order.push_back(segment.number);
  }
  std::vector<std::string> paths;
  for (int number : order) {
    const SegmentFile& segment = set.at(size_t(number - 1));
    paths.push_back(write(dir, folder + "/" + segment.name, segment.bytes));
  }
  return paths;
}

// The arguments of a batch run with --assemble over `inputs`, into `out`,
// one file at a time so that the segments come in the order named.
std::vector<std::string> assembleArgs(const std::string& table, const std::string& out,
                                      const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> args = {"-k", table, "--assemble", "-j", "1", "-o", out};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

xrit::testing::RunResult assemble(const std::string& table, const std::string& out,
                                  const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& options = {}) {
  return xrit::testing::runProgram(TOVIMAR_PATH, assembleArgs(table, out, inputs, options));
}

// The JSON result lines of a run.
std::vector<JsonValue> jsonLines(const std::string& out) {
  std::vector<JsonValue> values;
  for (const std::string& line : xrit::testing::linesOf(out)) {
    std::optional<JsonValue> value = JsonReader(line).document();
    EXPECT_TRUE(value) << "not JSON: " << line;
    if (value) values.push_back(*value);
  }
  return values;
}

// The JSON line of the picture at `path`: the segments present and missing.
struct PictureLine {
  bool found = false;
  std::vector<int> present, missing;
};
PictureLine pictureLine(const std::vector<JsonValue>& lines, const std::string& path) {
  PictureLine line;
  for (const JsonValue& value : lines) {
    // A segment's problem names its picture too, beside its input.
    if (value.kind != JsonValue::Kind::object || !value.has("picture") || value.has("input") ||
        value["picture"].text != path) {
      continue;
    }
    EXPECT_EQ(value["status"].number, 0);
    EXPECT_FALSE(line.found) << "two lines for " << path;
    line.found = true;
    if (value.has("present")) line.present = numbersOf(value["present"]);
    if (value.has("missing")) line.missing = numbersOf(value["missing"]);
  }
  return line;
}

// The text of the problems the JSON lines tell of `input`.
std::vector<std::string> problemsOf(const std::vector<JsonValue>& lines, const std::string& input) {
  std::vector<std::string> problems;
  for (const JsonValue& value : lines) {
    if (value.kind == JsonValue::Kind::object && value.has("problem") && value.has("input") &&
        value["input"].text == input) {
      problems.push_back(value["problem"].text);
    }
  }
  return problems;
}

std::vector<int> allSegments(int count) {
  std::vector<int> numbers;
  for (int n = 1; n <= count; ++n) numbers.push_back(n);
  return numbers;
}

// Every order in which 4 segments can come gives the same picture, whole,
// and one line that says so.
TEST(AssembleOrders, EveryOrderOfFourSegmentsGivesThePicture) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::png);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  const GreyImage want = expectedPicture(recipe, set);
  std::vector<int> order = allSegments(kSegments);
  int orders = 0;
  do {
    std::string name;
    for (int n : order) name += std::to_string(n);
    SCOPED_TRACE("order " + name);
    TempDir dir;
    std::string table = sampleTable(dir);
    std::vector<std::string> inputs = place(dir, "rx", set, order);
    auto result = assemble(table, dir.file("out"), inputs, {"--json"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
    expectPicture(picture, want, 8);
    PictureLine line = pictureLine(jsonLines(result.out), picture);
    EXPECT_TRUE(line.found) << result.out;
    EXPECT_EQ(line.present, allSegments(kSegments));
    EXPECT_EQ(line.missing, std::vector<int>{});
    // Each segment's own output is there as well, decrypted as without --assemble.
    for (const SegmentFile& segment : set) {
      EXPECT_TRUE(readFile(dir.file("out/" + segment.name + ".dec")) == segment.field)
          << segment.name;
    }
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

// What goes wrong with one segment stays with it: the picture is written
// from the others once the wait has passed (0 here), black where the
// segment belongs, the line naming what is there and what is missing, and
// the segment's own problem on a line of its own.
TEST(AssembleFaults, ASegmentMissingOrUnfitLeavesBlackLinesWhereItBelongs) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::png);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);

  // Segment `number` with its header or field changed.
  auto changed = [&](int number, auto change) {
    f::SegmentHeader header = f::segmentHeaderOf(recipe, number);
    Bytes field = set[size_t(number - 1)].field;
    change(header, field);
    return f::makeSegmentFile(header, field, kSetKey.key);
  };
  // Segment 4, as a file that claims another count, or another width.
  const Bytes wrongCount = changed(4, [](f::SegmentHeader& h, Bytes&) { h.segmentCount = 5; });
  const Bytes wrongColumns = changed(4, [&](f::SegmentHeader& h, Bytes& field) {
    h.columns = kColumns - 16;
    field = f::encodeSegmentField(f::drawSegmentedImage(kColumns - 16, kSegmentLines, 8),
                                  SegmentCoding::png);
  });
  // Segment 3 as bytes that decrypt to a picture's first and last markers
  // and nothing a decoder takes between them.
  const Bytes undecodable =
      changed(3, [&](f::SegmentHeader&, Bytes& field) { field = f::jpegLikeData(3000, 11); });

  struct Case {
    const char* name;
    std::vector<int> placed;                           // the set's segments written, in this order
    std::vector<std::pair<std::string, Bytes>> extra;  // more files: name, bytes
    std::vector<int> after;                            // the set's segments written after those
    std::set<int> black;                               // segments whose lines are black
    std::vector<int> present, missing;                 // as the picture's line gives them
    std::string problemInput;  // the file with a problem of its own ("" none)
    std::string problem;       // words of its problem
  };
  const std::string copyName = "IMG_FD_047_IR105_20190722_075006_02_copy.lrit";
  // clang-format off
  const Case cases[] = {
      {"first missing", {2, 3, 4}, {}, {}, {1}, {2, 3, 4}, {1}, "", ""},
      {"middle missing", {1, 2, 4}, {}, {}, {3}, {1, 2, 4}, {3}, "", ""},
      {"last missing", {1, 2, 3}, {}, {}, {4}, {1, 2, 3}, {4}, "", ""},
      // The copy comes while its picture still waits for segments 3 and 4.
      {"a duplicate", {1, 2}, {{copyName, set[1].bytes}}, {3, 4}, {}, {1, 2, 3, 4}, {},
       copyName, "second copy of segment 2"},
      {"a segment that does not decode", {1, 2, 4}, {{set[2].name, undecodable}}, {}, {3},
       {1, 2, 4}, {3}, set[2].name, "does not decode"},
      {"a wrong segment count", {1, 2, 3}, {{set[3].name, wrongCount}}, {}, {4}, {1, 2, 3}, {4},
       set[3].name, "one of 5 segments, the picture has 4"},
      {"wrong columns", {1, 2, 3}, {{set[3].name, wrongColumns}}, {}, {4}, {1, 2, 3}, {4},
       set[3].name, "144 columns, the picture has 160"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string table = sampleTable(dir);
    // The case's files in its order, in `folder`.
    auto inputsIn = [&](const TempDir& folder) {
      std::vector<std::string> paths = place(folder, "rx", set, c.placed);
      for (const auto& [name, bytes] : c.extra) paths.push_back(write(folder, "rx/" + name, bytes));
      if (!c.after.empty()) {
        for (const std::string& path : place(folder, "rx", set, c.after)) paths.push_back(path);
      }
      return paths;
    };
    std::vector<std::string> inputs = inputsIn(dir);
    auto result = assemble(table, dir.file("out"), inputs, {"--assemble-wait", "0", "--json"});
    const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
    expectPicture(picture, expectedPicture(recipe, set, c.black), 8);
    std::vector<JsonValue> lines = jsonLines(result.out);
    PictureLine line = pictureLine(lines, picture);
    EXPECT_TRUE(line.found) << result.out;
    EXPECT_EQ(line.present, c.present);
    EXPECT_EQ(line.missing, c.missing);
    // The summary counts the picture, whole or with gaps, and the problems.
    std::vector<JsonValue> notes = jsonLines(result.err);
    ASSERT_FALSE(notes.empty()) << result.err;
    ASSERT_TRUE(notes.back().has("summary")) << result.err;
    const JsonValue& counts = notes.back()["summary"]["pictures"];
    EXPECT_EQ(counts["whole"].number, c.missing.empty() ? 1 : 0);
    EXPECT_EQ(counts["with_gaps"].number, c.missing.empty() ? 0 : 1);
    EXPECT_EQ(counts["segment_problems"].number, c.problemInput.empty() ? 0 : 1);
    if (!c.problemInput.empty()) {
      std::vector<std::string> problems = problemsOf(lines, dir.file("rx/" + c.problemInput));
      ASSERT_EQ(problems.size(), 1u) << result.out;
      EXPECT_TRUE(contains(problems[0], c.problem)) << problems[0];
    }
    // The text form names the picture and the missing segments too.
    TempDir again;
    std::string againTable = sampleTable(again);
    std::vector<std::string> againInputs = inputsIn(again);
    auto text = assemble(againTable, again.file("out"), againInputs, {"--assemble-wait", "0"});
    const std::string againPicture = again.file("out/" + std::string(f::kGk2aPictureName));
    EXPECT_EQ(readFile(againPicture), readFile(picture)) << "the same picture in either form";
    std::string missing;
    for (int n : c.missing) missing.append(" ").append(std::to_string(n));
    std::string said = "0\t" + againPicture + "\t" + std::to_string(c.present.size()) + " of " +
                       std::to_string(kSegments) + " segments" +
                       (missing.empty() ? "" : ", missing" + missing);
    std::vector<std::string> textLines = xrit::testing::linesOf(text.out);
    EXPECT_EQ(std::count(textLines.begin(), textLines.end(), said), 1) << text.out;
    if (!c.problemInput.empty()) {
      const std::string input = again.file("rx/" + c.problemInput);
      // -3, the input, the message and why: nothing more on the line.
      const std::string head = "-3\t" + input + "\tImage segment left out\t";
      EXPECT_EQ(std::count_if(textLines.begin(), textLines.end(),
                              [&](const std::string& l) {
                                return l.starts_with(head) &&
                                       contains(l.substr(head.size()), c.problem) &&
                                       l.find('\t', head.size()) == std::string::npos;
                              }),
                1)
          << text.out;
    }
  }
}

// A batch whose picture lacks a segment whose wait has not passed writes no
// picture: the segment may still come, and a later run makes it whole.
TEST(AssembleFaults, APictureWithAGapWaitsForItsWaitInABatch) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::png);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  std::vector<std::string> inputs = place(dir, "rx", set, {1, 2, 4});
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  auto early = assemble(table, dir.file("out"), {dir.file("rx")}, {"--assemble-wait", "3600"});
  EXPECT_EQ(early.status, 0) << early.err;
  EXPECT_FALSE(exists(picture)) << early.out;
  place(dir, "rx", set, {3});
  auto later = assemble(table, dir.file("out"), {dir.file("rx")}, {"--assemble-wait", "3600"});
  EXPECT_EQ(later.status, 0) << later.err;
  expectPicture(picture, expectedPicture(recipe, set), 8);
}

// Two images whose segments come interleaved (another time, another
// channel) give two pictures, each whole.
TEST(AssembleOrders, TwoImagesInterleavedGiveTwoPictures) {
  SegmentSetRecipe first = smallSet(SegmentCoding::png);
  SegmentSetRecipe second = smallSet(SegmentCoding::png);
  second.image = f::drawSegmentedImage(kColumns, kSegmentLines * kSegments, 7);
  second.millisecondsOfDay = (8 * 3600 + 6) * 1000;
  auto secondName = [](int number) {
    return "IMG_FD_047_IR105_20190722_080006_0" + std::to_string(number) + ".lrit";
  };
  second.annotation = secondName;
  second.fileName = secondName;
  const std::vector<SegmentFile> a = f::makeSegmentSet(first), b = f::makeSegmentSet(second);
  TempDir dir;
  std::string table = sampleTable(dir);
  std::vector<std::string> inputs;
  for (int n : {2, 1, 4, 3}) {
    inputs.push_back(write(dir, "rx/" + a[size_t(n - 1)].name, a[size_t(n - 1)].bytes));
    inputs.push_back(write(dir, "rx/" + b[size_t(4 - n)].name, b[size_t(4 - n)].bytes));
  }
  auto result = assemble(table, dir.file("out"), inputs, {"--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<JsonValue> lines = jsonLines(result.out);
  for (const auto& [name, recipe, set] :
       {std::tuple{std::string(f::kGk2aPictureName), first, a},
        std::tuple{std::string("GK-2A_FD_IR105_20190722_080006.png"), second, b}}) {
    SCOPED_TRACE(name);
    expectPicture(dir.file("out/" + name), expectedPicture(recipe, set), 8);
    EXPECT_TRUE(pictureLine(lines, dir.file("out/" + name)).found) << result.out;
  }
}

// Each coding a station receives, at the depths it comes in: the picture
// holds the image the segments were cut from, exactly for the lossless
// ones, and as each segment decodes on its own for JPEG.
TEST(AssembleCodings, EveryCodingGivesTheImageItsSegmentsWereCutFrom) {
  struct Case {
    SegmentCoding coding;
    int bits;     // of the image structure and the drawn values
    int picture;  // the picture's depth
    bool encrypted;
  };
  const Case cases[] = {
      {SegmentCoding::raw, 8, 8, false},   {SegmentCoding::raw, 10, 16, false},
      {SegmentCoding::raw, 16, 16, false}, {SegmentCoding::png, 8, 8, false},
      {SegmentCoding::png, 16, 16, true},  {SegmentCoding::j2k, 12, 16, true},
      {SegmentCoding::jp2, 8, 8, true},    {SegmentCoding::jpeg, 8, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(f::segmentCodingName(c.coding)) + ", " + std::to_string(c.bits) +
                 " bits" + (c.encrypted ? ", encrypted" : ", clear"));
    SegmentSetRecipe recipe = smallSet(c.coding);
    recipe.image = f::drawSegmentedImage(kColumns, kSegmentLines * kSegments, c.bits);
    if (!c.encrypted) recipe.key.reset();
    const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
    TempDir dir;
    std::string table = sampleTable(dir);
    auto result = assemble(table, dir.file("out"), place(dir, "rx", set, {3, 1, 4, 2}));
    EXPECT_EQ(result.status, 0) << result.err;
    expectPicture(dir.file("out/" + std::string(f::kGk2aPictureName)), expectedPicture(recipe, set),
                  c.picture);
  }
}

// The GK-2A LRIT full disk as a station gets it: 10 encrypted JPEG
// segments of 2200 x 220, decrypted with the key table of its key message.
TEST(AssembleSets, TheGk2aFullDiskGivesItsPicture) {
  const SegmentSetRecipe recipe = f::gk2aFullDisk(kSetKey);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  std::vector<std::string> inputs = place(dir, "rx", set, {10, 1, 9, 2, 8, 3, 7, 4, 6, 5});
  auto result = assemble(table, dir.file("out"), {dir.file("rx")}, {"--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  expectPicture(picture, expectedPicture(recipe, set), 8);
  PictureLine line = pictureLine(jsonLines(result.out), picture);
  EXPECT_EQ(line.present, allSegments(10));
  EXPECT_EQ(line.missing, std::vector<int>{});
}

// A layout places the picture and the segments' outputs by their headers'
// fields, the outputs with their picture kind's extension; the picture is
// the one made without a layout, byte for byte.
TEST(AssembleSets, ALayoutPlacesThePictureAndTheSegmentsByTheirFields) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::jpeg);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  std::vector<std::string> inputs = place(dir, "rx", set, {2, 4, 1, 3});
  auto plain = assemble(table, dir.file("plain"), inputs);
  auto laid = assemble(table, dir.file("out"), inputs,
                       {"--layout", "{satellite}/{channel}/{date:%Y-%m-%d}/{name}"});
  EXPECT_EQ(laid.status, 0) << laid.err;
  const std::string folder = dir.file("out/GK-2A/IR105/2019-07-22");
  const std::string picture = folder + "/IMG_FD_047_IR105_20190722_075006.png";
  expectPicture(picture, expectedPicture(recipe, set), 8);
  EXPECT_EQ(readFile(picture), readFile(dir.file("plain/" + std::string(f::kGk2aPictureName))));
  std::vector<std::string> names = {"IMG_FD_047_IR105_20190722_075006.png"};
  for (const SegmentFile& segment : set) {
    names.push_back(fs::path(segment.name).stem().string() + ".jpg");
    EXPECT_TRUE(readFile(folder + "/" + names.back()) == segment.field) << names.back();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(xrit::testing::namesIn(folder), names);
  EXPECT_TRUE(contains(laid.out, "0\t" + picture + "\t4 of 4 segments\n")) << laid.out;
}

// The HimawariCast HRIT full disk: 10 clear segments of 2750 x 275 raw
// 16-bit pixels, values of 10 bits; the picture's 16-bit samples are the
// fields' values as they are.
TEST(AssembleSets, TheHimawariCastFullDiskGivesTheFieldsValues) {
  const SegmentSetRecipe recipe = f::himawariFullDisk();
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  place(dir, "rx", set);
  auto result = assemble(table, dir.file("out"), {dir.file("rx")}, {"--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string picture = dir.file("out/" + std::string(f::kHimawariPictureName));
  GreyImage want = recipe.image;
  EXPECT_LE(*std::max_element(want.samples.begin(), want.samples.end()), 1023);
  expectPicture(picture, want, 16);
  PictureLine line = pictureLine(jsonLines(result.out), picture);
  EXPECT_EQ(line.present, allSegments(10));
}

#ifndef _WIN32

// Moves a segment into the watched folder `rx` as a receiver does: written
// elsewhere on the same file system, then renamed in.
void moveIn(const TempDir& dir, const std::string& rx, const SegmentFile& segment) {
  std::string staged = write(dir, "staging/" + segment.name, segment.bytes);
  fs::rename(f::pathFromUtf8(staged), f::pathFromUtf8(rx + "/" + segment.name));
}

// The watch writes a picture the moment its last segment is in: its wait
// (an hour here) need not pass.
TEST(AssembleWatch, APictureIsWrittenTheMomentItsLastSegmentIsIn) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::png);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  const std::string rx = dir.file("rx");
  fs::create_directories(f::pathFromUtf8(rx));
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", "--assemble", "--assemble-wait", "3600",
                                    "-o", dir.file("out"), "--json", rx});
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  for (int n : {4, 2, 3}) moveIn(dir, rx, set[size_t(n - 1)]);
  ASSERT_TRUE(eventually([&] {
    return exists(dir.file("out/" + set[1].name + ".dec")) &&
           exists(dir.file("out/" + set[2].name + ".dec")) &&
           exists(dir.file("out/" + set[3].name + ".dec"));
  }));
  EXPECT_FALSE(exists(picture)) << "a picture before its last segment";
  moveIn(dir, rx, set[0]);
  ASSERT_TRUE(eventually([&] { return exists(picture); }));
  expectPicture(picture, expectedPicture(recipe, set), 8);
  auto result = stop(run);
  PictureLine line = pictureLine(jsonLines(result.out), picture);
  EXPECT_TRUE(line.found) << result.out;
  EXPECT_EQ(line.present, allSegments(4));
  EXPECT_EQ(line.missing, std::vector<int>{});
}

// A picture whose segments stop coming is written once its wait has passed
// since the last one came, black where the missing ones belong.
TEST(AssembleWatch, APictureWithGapsIsWrittenOnceItsWaitHasPassed) {
  // Clear raw segments, as HimawariCast sends them.
  SegmentSetRecipe recipe = smallSet(SegmentCoding::raw);
  recipe.key.reset();
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  const std::string rx = dir.file("rx");
  // Both there before the watch starts, so that the wait runs from its first pass.
  place(dir, "rx", set, {3, 1});
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", "--assemble", "--assemble-wait", "1",
                                    "-o", dir.file("out"), "--json", rx});
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  ASSERT_TRUE(eventually([&] { return exists(picture); }));
  expectPicture(picture, expectedPicture(recipe, set, {2, 4}), 8);
  auto result = stop(run);
  PictureLine line = pictureLine(jsonLines(result.out), picture);
  EXPECT_TRUE(line.found) << result.out;
  EXPECT_EQ(line.present, (std::vector<int>{1, 3}));
  EXPECT_EQ(line.missing, (std::vector<int>{2, 4}));
}

// A watch stopped with half an image in flight picks it up from the
// segments on disk when it starts again, and makes it whole when the rest
// comes.
TEST(AssembleWatch, ARestartPicksUpAHalfAssembledImage) {
  const SegmentSetRecipe recipe = smallSet(SegmentCoding::jpeg);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  std::string table = sampleTable(dir);
  const std::vector<std::string> args = {
      "-k",   table, "--watch",       "--assemble",  "--assemble-wait",
      "3600", "-o",  dir.file("out"), dir.file("rx")};
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  place(dir, "rx", set, {3, 1});
  {
    RunningProgram run(TOVIMAR_PATH, args);
    ASSERT_TRUE(eventually([&] {
      return exists(dir.file("out/" + set[0].name + ".dec")) &&
             exists(dir.file("out/" + set[2].name + ".dec"));
    }));
    stop(run);
  }
  EXPECT_FALSE(exists(picture));
  place(dir, "rx", set, {4});
  RunningProgram run(TOVIMAR_PATH, args);
  ASSERT_TRUE(eventually([&] { return exists(dir.file("out/" + set[3].name + ".dec")); }));
  EXPECT_FALSE(exists(picture)) << "segment 2 is still missing";
  moveIn(dir, dir.file("rx"), set[1]);
  ASSERT_TRUE(eventually([&] { return exists(picture); }, std::chrono::seconds(60)));
  expectPicture(picture, expectedPicture(recipe, set), 8);
  stop(run);
}

#endif

// The Windows program against the Linux one on the same segment sets: the
// same pictures byte for byte, the same result lines (but for the folders)
// and the same exit status. Runs where script/test names a Windows build
// (XRIT_WINDOWS_BUILD) and the command that starts its programs
// (XRIT_WINDOWS_RUN).
TEST(WindowsParity, SamePicturesAsOnLinux) {
  std::optional<WindowsParityRun> parity = windowsParityRun();
  if (!xrit::testing::kPosix || !parity) {
    GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  }
  ASSERT_FALSE(parity->command.empty());

  struct Case {
    const char* name;
    SegmentSetRecipe recipe;
    std::vector<int> placed;
    const char* picture;
  };
  SegmentSetRecipe j2k = smallSet(SegmentCoding::j2k);
  j2k.image = f::drawSegmentedImage(kColumns, kSegmentLines * kSegments, 12);
  const Case cases[] = {
      {"GK-2A LRIT, JPEG",
       f::gk2aLike(kSetKey, 440, 44),
       {3, 1, 2, 4, 5, 6, 7, 8, 9, 10},
       f::kGk2aPictureName},
      {"HimawariCast HRIT, raw",
       f::himawariLike(550, 55),
       {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       f::kHimawariPictureName},
      {"J2K with a gap", j2k, {1, 2, 4}, f::kGk2aPictureName},
      {"PNG", smallSet(SegmentCoding::png), {4, 3, 2, 1}, f::kGk2aPictureName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SegmentFile> set = f::makeSegmentSet(c.recipe);
    TempDir linuxDir, windowsDir;
    std::vector<std::string> linuxInputs, windowsInputs;
    for (TempDir* dir : {&linuxDir, &windowsDir}) {
      sampleTable(*dir);
      (dir == &linuxDir ? linuxInputs : windowsInputs) = place(*dir, "rx", set, c.placed);
    }
    auto native = assemble(linuxDir.file("keys.dec"), linuxDir.file("out"), linuxInputs,
                           {"--assemble-wait", "0"});
    auto windows =
        runWindowsProgram(*parity, "Tovimar.exe",
                          assembleArgs(windowsDir.file("keys.dec"), windowsDir.file("out"),
                                       windowsInputs, {"--assemble-wait", "0"}));

    // The Windows program joins the output folder and a name with '\\' and
    // ends its lines with "\r\n"; the rest is the same bytes.
    std::string expected = native.out;
    replaceAll(expected, linuxDir.file("out") + "/", windowsDir.file("out") + "\\");
    replaceAll(expected, linuxDir.path(), windowsDir.path());
    replaceAll(expected, "\n", "\r\n");
    EXPECT_EQ(windows.out, expected);
    EXPECT_EQ(windows.status, native.status);
    std::optional<Bytes> linuxPicture = readFile(linuxDir.file(std::string("out/") + c.picture));
    ASSERT_TRUE(linuxPicture) << native.out << native.err;
    EXPECT_EQ(readFile(windowsDir.file(std::string("out/") + c.picture)), linuxPicture);
    EXPECT_EQ(xrit::testing::namesIn(windowsDir.file("out")),
              xrit::testing::namesIn(linuxDir.file("out")));
  }
}

// Two images whose pictures a layout names alike but for case: {name} of
// IMG_FD_..._01.lrit and of img_fd_..._1.lrit (the next full disk, named
// by another receiver), whose outputs differ. The Windows program, whose
// folders take both picture names for one file, refuses the second picture
// as it refuses two of one name (that picture failed, status 246), and the
// first stays as it was made; the Linux one makes both.
TEST(WindowsParity, PictureNamesThatDifferOnlyInCaseAreOnePictureOnWindows) {
  std::optional<WindowsParityRun> parity = windowsParityRun();
  if (!xrit::testing::kPosix || !parity) {
    GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  }
  const SegmentSetRecipe first = smallSet();
  SegmentSetRecipe second = first;
  second.millisecondsOfDay += 600000;
  second.image = f::drawSegmentedImage(kColumns, kSegmentLines * kSegments, 7);
  second.annotation = second.fileName = [](int number) {
    return "img_fd_047_ir105_20190722_075006_" + std::to_string(number) + ".lrit";
  };
  const std::vector<SegmentFile> firstSet = f::makeSegmentSet(first);
  const std::vector<SegmentFile> secondSet = f::makeSegmentSet(second);
  struct Ran {
    xrit::testing::RunResult run;
    std::optional<Bytes> firstPicture;
    std::vector<std::string> names;
  };
  auto runIn = [&](bool windows) {
    TempDir dir;
    sampleTable(dir);
    std::vector<std::string> inputs = place(dir, "rx", firstSet);
    for (const std::string& input : place(dir, "rx", secondSet)) inputs.push_back(input);
    const std::vector<std::string> args =
        assembleArgs(dir.file("keys.dec"), dir.file("out"), inputs,
                     {"--assemble-wait", "0", "--layout", "{name}"});
    Ran ran;
    ran.run = windows ? runWindowsProgram(*parity, "Tovimar.exe", args)
                      : xrit::testing::runProgram(TOVIMAR_PATH, args);
    ran.firstPicture = readFile(dir.file("out/IMG_FD_047_IR105_20190722_075006.png"));
    if (exists(dir.file("out"))) ran.names = xrit::testing::namesIn(dir.file("out"));
    return ran;
  };
  const Ran native = runIn(false);
  EXPECT_EQ(native.run.status, 0) << native.run.err;
  EXPECT_EQ(
      std::count(native.names.begin(), native.names.end(), "img_fd_047_ir105_20190722_075006.png"),
      1)
      << native.run.out;
  ASSERT_TRUE(native.firstPicture) << native.run.out;

  const Ran windows = runIn(true);
  EXPECT_EQ(windows.run.status, 246) << windows.run.err;
  const std::vector<std::string> lines = linesOf(windows.run.out);
  ASSERT_FALSE(lines.empty()) << windows.run.out << windows.run.err;
  EXPECT_TRUE(lines.back().starts_with("-6\t") &&
              lines.back().ends_with("\\img_fd_047_ir105_20190722_075006.png\tWriting File "
                                     "Error!\tanother image of this run has this picture's name"))
      << windows.run.out;
  EXPECT_EQ(windows.firstPicture, native.firstPicture);
}

}  // namespace
