// Whole pictures on the command line, as a user meets them in the batch
// form: the result lines of a picture and of its summary, byte for byte and
// as JSON; a picture with a gap once its wait has passed; a cron-like
// --new pass that completes a picture begun by the pass before and never
// writes it again; --layout folders, their refusals and the walk that
// passes them over. (The tables of orders, faults, codings, the full-disk
// sets and the watch are in assemble_e2e_test.cc.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "picture.h"
#include "segment_e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace f = xrit::fixtures;
namespace fs = std::filesystem;

// 4 clear segments of raw 16-bit pixels, HimawariCast-like.
SegmentSetRecipe rawSet() { return f::himawariLike(64, 8, 4); }
// 4 encrypted JPEG segments, GK-2A-like.
SegmentSetRecipe jpegSet() {
  SegmentSetRecipe recipe = f::gk2aLike(kSetKey, 64, 8, 4);
  recipe.coding = SegmentCoding::jpeg;
  return recipe;
}

std::vector<std::string> place(const TempDir& dir, const std::string& folder,
                               const std::vector<SegmentFile>& set,
                               const std::vector<int>& numbers) {
  std::vector<std::string> paths;
  for (int number : numbers) {
    const SegmentFile& segment = set.at(size_t(number - 1));
    paths.push_back(write(dir, folder + "/" + segment.name, segment.bytes));
  }
  return paths;
}

xrit::testing::RunResult tovimar(std::vector<std::string> args) {
  return xrit::testing::runProgram(TOVIMAR_PATH, args);
}

// The summary line without its time, which changes from run to run.
std::string summaryWithoutTime(const std::string& err) {
  for (const std::string& line : linesOf(err)) {
    if (!line.starts_with("Tovimar: ") || !contains(line, " decrypted, ")) continue;
    return line.substr(0, line.rfind("; "));
  }
  return "";
}

JsonValue jsonOf(const std::string& line) {
  std::optional<JsonValue> value = JsonReader(line).document();
  EXPECT_TRUE(value) << "not JSON: " << line;
  return value.value_or(JsonValue{});
}

// A raw set of clear files in a batch: they are left where they are (no
// line of their own), and the picture is made of the inputs themselves.
// Its line, the summary and the JSON forms say exactly what was made.
TEST(Pictures, ABatchOfRawSegmentsGivesThePictureAndItsLines) {
  const SegmentSetRecipe recipe = rawSet();
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  const std::string table = sampleTable(dir);
  place(dir, "rx", set, {3, 1, 4, 2});
  const std::string picture = dir.file("out/" + std::string(f::kHimawariPictureName));

  auto text = tovimar({"-k", table, "--assemble", "-o", dir.file("out"), dir.file("rx")});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "0\t" + picture + "\t4 of 4 segments\n");
  EXPECT_EQ(summaryWithoutTime(text.err),
            "Tovimar: 0 decrypted, 0 failed, 0 waiting, 4 not encrypted (0 copied), skipped 0 "
            "up to date, 0 failed earlier, 0 not XRIT, 0 earlier outputs, 0 links, 0 temporary "
            "names; pictures 1 whole, 0 with gaps, 0 failed, 0 waiting, 0 segment problems");
  std::optional<Bytes> bytes = readFile(picture);
  ASSERT_TRUE(bytes);
  std::optional<f::GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bits, 16);
  EXPECT_EQ(got->samples, recipe.image.samples);
  // Without --assemble, the summary is today's, and no picture is made.
  TempDir plain;
  const std::string plainTable = sampleTable(plain);
  place(plain, "rx", set, {1, 2, 3, 4});
  auto without = tovimar({"-k", plainTable, "-o", plain.file("out"), plain.file("rx")});
  EXPECT_EQ(without.out, "");
  EXPECT_EQ(summaryWithoutTime(without.err),
            "Tovimar: 0 decrypted, 0 failed, 0 waiting, 4 not encrypted (0 copied), skipped 0 "
            "up to date, 0 failed earlier, 0 not XRIT, 0 earlier outputs, 0 links, 0 temporary "
            "names");
  EXPECT_FALSE(exists(plain.file("out/" + std::string(f::kHimawariPictureName))));

  TempDir again;
  const std::string againTable = sampleTable(again);
  place(again, "rx", set, {1, 2, 3, 4});
  auto json = tovimar(
      {"-k", againTable, "--assemble", "--json", "-o", again.file("out"), again.file("rx")});
  EXPECT_EQ(json.status, 0) << json.err;
  std::vector<std::string> lines = linesOf(json.out);
  ASSERT_EQ(lines.size(), 1u) << json.out;
  JsonValue line = jsonOf(lines[0]);
  EXPECT_EQ(line["status"].number, 0);
  EXPECT_EQ(line["picture"].text, again.file("out/" + std::string(f::kHimawariPictureName)));
  EXPECT_EQ(line["segments"].number, 4);
  EXPECT_EQ(numbersOf(line["present"]), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(numbersOf(line["missing"]), std::vector<int>{});
  EXPECT_FALSE(line.has("error"));
  EXPECT_TRUE(line.has("time"));
  JsonValue summary;
  for (const std::string& err : linesOf(json.err)) {
    JsonValue value = jsonOf(err);
    if (value.has("summary")) summary = value["summary"];
  }
  ASSERT_TRUE(summary.has("pictures")) << json.err;
  EXPECT_EQ(summary["pictures"]["whole"].number, 1);
  EXPECT_EQ(summary["pictures"]["with_gaps"].number, 0);
  EXPECT_EQ(summary["pictures"]["failed"].number, 0);
  EXPECT_EQ(summary["pictures"]["waiting"].number, 0);
  EXPECT_EQ(summary["pictures"]["segment_problems"].number, 0);
}

// With --assemble-wait 0 a batch writes at its end the picture it has,
// black where the missing segment belongs, and says which is missing: no
// failure. With the default wait, a fresh picture waits instead.
TEST(Pictures, AMissingSegmentIsAGapOnceTheWaitIsNone) {
  const SegmentSetRecipe recipe = rawSet();
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  const std::string table = sampleTable(dir);
  place(dir, "rx", set, {1, 3, 4});
  const std::string picture = dir.file("rx/" + std::string(f::kHimawariPictureName));

  auto fresh = tovimar({"-k", table, "--assemble", dir.file("rx")});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "");
  EXPECT_FALSE(exists(picture));
  EXPECT_TRUE(contains(fresh.err, "1 picture waits for segments")) << fresh.err;
  EXPECT_TRUE(contains(summaryWithoutTime(fresh.err),
                       "pictures 0 whole, 0 with gaps, 0 failed, 1 waiting, 0 segment problems"))
      << fresh.err;

  auto now = tovimar({"-k", table, "--assemble", "--assemble-wait", "0", dir.file("rx")});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, "0\t" + picture + "\t3 of 4 segments, missing 2\n");
  EXPECT_TRUE(contains(summaryWithoutTime(now.err),
                       "pictures 0 whole, 1 with gaps, 0 failed, 0 waiting, 0 segment problems"))
      << now.err;
  std::optional<Bytes> bytes = readFile(picture);
  ASSERT_TRUE(bytes);
  std::optional<f::GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got);
  f::GreyImage want = recipe.image;
  std::fill(want.samples.begin() + 8 * want.width, want.samples.begin() + 16 * want.width, 0);
  EXPECT_EQ(got->samples, want.samples);
}

// A picture that cannot be put in place (a folder stands at its path)
// fails the run as a file that cannot be written does: -6 and its reason on
// its line, 246 at the end.
TEST(Pictures, APictureThatCannotBeWrittenFailsTheRun) {
  const std::vector<SegmentFile> set = f::makeSegmentSet(rawSet());
  TempDir dir;
  const std::string table = sampleTable(dir);
  place(dir, "rx", set, {1, 2, 3, 4});
  const std::string picture = dir.file("out/" + std::string(f::kHimawariPictureName));
  fs::create_directories(f::pathFromUtf8(picture));
  auto run = tovimar({"-k", table, "--assemble", "-o", dir.file("out"), dir.file("rx")});
  EXPECT_EQ(run.status, 246) << run.err;
  EXPECT_TRUE(run.out.starts_with("-6\t" + picture + "\tWriting File Error!\t")) << run.out;
  EXPECT_EQ(linesOf(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(contains(summaryWithoutTime(run.err),
                       "pictures 0 whole, 0 with gaps, 1 failed, 0 waiting, 0 segment problems"))
      << run.err;
  EXPECT_TRUE(fs::is_directory(f::pathFromUtf8(picture)));
}

// A cron job: the first --new pass decrypts three segments and leaves the
// picture waiting; the next, after the last segment came, decrypts that one
// only and takes the other three from their outputs; the one after writes
// nothing, the picture being there.
TEST(Pictures, NewPassesCompleteAPictureAndNeverWriteItTwice) {
  const std::vector<SegmentFile> set = f::makeSegmentSet(jpegSet());
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string out = dir.file("out");
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  const std::vector<std::string> args = {"-k", table, "--new",       "--assemble",
                                         "-o", out,   dir.file("rx")};
  place(dir, "rx", set, {2, 4, 1});
  auto first = tovimar(args);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(linesOf(first.out).size(), 3u) << first.out;
  EXPECT_FALSE(exists(picture));

  place(dir, "rx", set, {3});
  auto second = tovimar(args);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "0\t" + dir.file("rx/" + set[2].name) + "\t" +
                            dir.file("out/" + set[2].name + ".dec") + "\n0\t" + picture +
                            "\t4 of 4 segments\n");
  EXPECT_TRUE(contains(summaryWithoutTime(second.err), "skipped 3 up to date")) << second.err;
  ASSERT_TRUE(exists(picture));
  std::optional<Bytes> made = readFile(picture);
  ASSERT_TRUE(made);
  ASSERT_TRUE(f::decodeGrey(*made));

  const auto before = fs::last_write_time(f::pathFromUtf8(picture));
  auto third = tovimar(args);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "");
  EXPECT_EQ(fs::last_write_time(f::pathFromUtf8(picture)), before);
  EXPECT_TRUE(
      contains(summaryWithoutTime(third.err), "pictures 0 whole, 0 with gaps, 0 failed, 0 waiting"))
      << third.err;
}

// --layout: outputs in folders of their fields with their kind's
// extension, the picture beside them; a layout that gives two inputs one
// path refuses the second as ever, naming the path without a guessed
// extension; the layout's folders inside the output folder are never
// walked as inputs, even when they hold whole XRIT files.
TEST(Pictures, LayoutFoldersRefusalsAndTheWalk) {
  const std::vector<SegmentFile> set = f::makeSegmentSet(jpegSet());
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::vector<std::string> inputs = place(dir, "rx", set, {1, 2, 3, 4});
  const std::string out = dir.file("out");
  const std::string folder =
      out + kSeparator + "GK-2A" + kSeparator + "IR105" + kSeparator + "2019-07-22" + kSeparator;
  auto laid = tovimar({"-k", table, "--assemble", "-o", out, "--layout",
                       "{satellite}/{channel}/{date:%Y-%m-%d}/{name}", dir.file("rx")});
  EXPECT_EQ(laid.status, 0) << laid.err;
  std::string want;
  for (size_t i = 0; i < set.size(); ++i) {
    std::string stem = set[i].name.substr(0, set[i].name.rfind('.'));
    want += "0\t" + inputs[i] + "\t" + folder + stem + ".jpg\n";
    EXPECT_EQ(readFile(folder + stem + ".jpg"), set[i].field) << stem;
  }
  want += "0\t" + folder + "IMG_FD_047_IR105_20190722_075006.png\t4 of 4 segments\n";
  EXPECT_EQ(laid.out, want);

  // {channel} alone: one path for all four, whatever kind each holds; the
  // refusals name it without the extension of a kind guessed before the
  // file is decrypted.
  auto refused =
      tovimar({"-k", table, "-o", dir.file("one"), "--layout", "{channel}", dir.file("rx")});
  EXPECT_EQ(refused.status, 246) << refused.err;
  std::vector<std::string> lines = linesOf(refused.out);
  ASSERT_EQ(lines.size(), 4u) << refused.out;
  const std::string taken = dir.file("one") + kSeparator + "IR105";
  EXPECT_EQ(lines[0], "0\t" + inputs[0] + "\t" + taken + ".jpg");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(lines[i], "-1\t" + inputs[i] + "\tOutput path refused\tthe output path " + taken +
                            " is taken by " + inputs[0]);
  }

  // Whole XRIT files under a layout inside the folder walked, twice: the
  // second pass takes none of them as inputs.
  const std::vector<std::string> args = {"-k",
                                         table,
                                         "-r",
                                         "--new",
                                         "--xrit",
                                         "-o",
                                         dir.file("rx/out"),
                                         "--layout",
                                         "{channel}/{name}",
                                         dir.file("rx")};
  auto xrit = tovimar(args);
  EXPECT_EQ(xrit.status, 0) << xrit.err;
  EXPECT_EQ(linesOf(xrit.out).size(), 4u) << xrit.out;
  EXPECT_TRUE(exists(dir.file("rx/out/IR105/" + set[0].name)));
  auto again = tovimar(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(contains(summaryWithoutTime(again.err), "skipped 4 up to date")) << again.err;
}

// A batch of 34 full disks of 2 segments each, walked by name: the pictures
// are made beside the decryption, and their lines come at fixed places,
// the same in every run whatever the machine: a picture's line once 32
// more have been finished after it (kPicturesAhead), the rest at the end,
// in the order they were finished.
TEST(Pictures, ABatchTellsItsPicturesAtFixedPlacesAmongItsFiles) {
  constexpr int kDisks = 34;
  constexpr int kAhead = 32;
  TempDir dir;
  const std::string table = sampleTable(dir);
  std::vector<std::vector<std::string>> inputs(kDisks);
  std::vector<std::string> clocks(kDisks);
  std::vector<std::function<std::string(int)>> names(kDisks);
  for (int disk = 0; disk < kDisks; ++disk) {
    SegmentSetRecipe recipe = f::gk2aLike(kSetKey, 64, 8, 2);
    const int seconds = 7 * 3600 + 50 * 60 + 6 + disk * 600;
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d%02d%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    clocks[size_t(disk)] = clock;
    auto name = [clock = std::string(clock)](int number) {
      return "IMG_FD_047_IR105_20190722_" + clock + "_0" + std::to_string(number) + ".lrit";
    };
    recipe.annotation = name;
    recipe.fileName = name;
    names[size_t(disk)] = name;
    recipe.millisecondsOfDay = static_cast<uint32_t>(seconds) * 1000;
    inputs[size_t(disk)] = place(dir, "rx", f::makeSegmentSet(recipe), {1, 2});
  }
  auto pictureLine = [&](const std::string& out, int disk) {
    return "0\t" + dir.file(out + "/GK-2A_FD_IR105_20190722_" + clocks[size_t(disk)] + ".png") +
           "\t2 of 2 segments\n";
  };
  for (const std::string out : {"out1", "out2"}) {
    SCOPED_TRACE(out);
    auto run = tovimar({"-k", table, "--assemble", "-o", dir.file(out), dir.file("rx")});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string want;
    for (int disk = 0; disk < kDisks; ++disk) {
      for (int number = 1; number <= 2; ++number) {
        want += "0\t" + inputs[size_t(disk)][size_t(number - 1)] + "\t" +
                dir.file(out + "/" + names[size_t(disk)](number) + ".dec") + "\n";
      }
      if (disk >= kAhead) want += pictureLine(out, disk - kAhead);
    }
    for (int disk = kDisks - kAhead; disk < kDisks; ++disk) want += pictureLine(out, disk);
    EXPECT_EQ(run.out, want);
    EXPECT_TRUE(contains(summaryWithoutTime(run.err),
                         "pictures " + std::to_string(kDisks) + " whole, 0 with gaps, 0 failed"))
        << run.err;
  }
}

// A segment record of another layout (13 bytes, as other missions send):
// the file is decrypted as ever, with a note and no picture; a file with no
// segment record at all (an image whole) makes none either, without a word.
TEST(Pictures, AnUnknownSegmentLayoutIsDecryptedWithoutAPicture) {
  const SegmentFile segment = f::makeSegmentSet(jpegSet()).front();
  f::SegmentHeader header;
  header.columns = 64;
  header.lines = 8;
  header.compressionFlag = f::compressionFlagOf(SegmentCoding::jpeg);
  header.annotation = segment.name;
  header.segmentCount = 4;
  header.keyIndex = kSetKey.keyIndex;
  std::vector<Bytes> records = f::segmentRecords(header), whole;
  for (Bytes& record : records) {
    if (record[0] == 128) record = f::headerRecord(128, 10);  // 13 bytes
  }
  for (const Bytes& record : f::segmentRecords(header)) {
    if (record[0] != 128) whole.push_back(record);
  }
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string other =
      write(dir, "rx/" + segment.name,
            f::makeXritFile({records, f::encrypt(segment.field, kSetKey.key), {}, {}}));
  const std::string alone =
      write(dir, "rx/IMG_FD_047_IR105_20190722_075006.lrit",
            f::makeXritFile({whole, f::encrypt(segment.field, kSetKey.key), {}, {}}));
  auto run = tovimar(
      {"-k", table, "--assemble", "--assemble-wait", "0", "-o", dir.file("out"), dir.file("rx")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0\t" + alone + "\t" +
                         dir.file("out/IMG_FD_047_IR105_20190722_075006.lrit.dec") + "\n0\t" +
                         other + "\t" + dir.file("out/" + segment.name + ".dec") + "\n");
  EXPECT_TRUE(contains(run.err, other + ": no picture: segment layout not known; left as it is"))
      << run.err;
  EXPECT_FALSE(contains(run.err, alone + ": no picture")) << run.err;
  EXPECT_TRUE(contains(summaryWithoutTime(run.err),
                       "pictures 0 whole, 0 with gaps, 0 failed, 0 waiting, 0 segment problems"))
      << run.err;
  EXPECT_EQ(namesIn(dir.file("out")).size(), 2u);
}

}  // namespace
