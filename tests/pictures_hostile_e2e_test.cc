// Whole pictures against hostile input and a station's bad days, on the
// built program: segment numbers at the ends of their range, segments that
// declare more than memory can hold, pictures whose segments change on the
// disk while they wait.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixtures.h"
#include "picture.h"
#include "segment_sets.h"

namespace {

using namespace xrit::e2e;
namespace f = xrit::fixtures;
namespace fs = std::filesystem;
using f::SegmentCoding;
using f::SegmentFile;
using f::SegmentSetRecipe;

std::string sampleTable(const TempDir& dir) {
  return write(dir, "keys.dec", f::makeKeyTable(f::sampleEntries(2026)));
}

xrit::testing::RunResult tovimar(std::vector<std::string> args) {
  return xrit::testing::runProgram(TOVIMAR_PATH, args);
}

void placeAll(const TempDir& dir, const std::string& folder, const std::vector<SegmentFile>& set) {
  for (const SegmentFile& segment : set) write(dir, folder + "/" + segment.name, segment.bytes);
}

// 255 segments, the most a segment record counts: the picture is whole,
// its last segment in its place, whichever order they came in.
TEST(HostilePictures, APictureOfTheMostSegmentsIsWhole) {
  const SegmentSetRecipe recipe = f::himawariLike(128, 1, 255);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  const std::string table = sampleTable(dir);
  placeAll(dir, "rx", set);
  const std::string picture = dir.file("out/" + std::string(f::kHimawariPictureName));
  auto run = tovimar({"-k", table, "--assemble", "-o", dir.file("out"), dir.file("rx")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0\t" + picture + "\t255 of 255 segments\n");
  std::optional<Bytes> bytes = readFile(picture);
  ASSERT_TRUE(bytes);
  std::optional<f::GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->height, 255);
  EXPECT_EQ(got->samples, recipe.image.samples);
}

// 255 segments of 300 lines: a picture of 76500 lines, whose segments past
// line 65535 give their first lines modulo 65536 (the segment record holds
// 16 bits). Each is in its place, and the picture is whole.
TEST(HostilePictures, APictureTallerThan65535LinesIsWhole) {
  const SegmentSetRecipe recipe = f::himawariLike(24, 300, 255);
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  ASSERT_EQ(set[219].firstLine, 65701 - 65536);
  TempDir dir;
  const std::string table = sampleTable(dir);
  placeAll(dir, "rx", set);
  const std::string picture = dir.file("out/" + std::string(f::kHimawariPictureName));
  auto run = tovimar({"-k", table, "--assemble", "-o", dir.file("out"), dir.file("rx")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "0\t" + picture + "\t255 of 255 segments\n");
  std::optional<Bytes> bytes = readFile(picture);
  ASSERT_TRUE(bytes);
  std::optional<f::GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->height, 76500);
  EXPECT_EQ(got->samples, recipe.image.samples);
}

// PNG segments under a layout that names a segment as its picture (no
// {segment}, no {name}): the first segment's output takes the picture's
// path. The picture is then not made over that output, nor does that
// output pass for the picture in a later --new pass (which would leave the
// picture never made and nothing said): the segment is left out, its
// line says why, every pass.
TEST(HostilePictures, ASegmentOutputAtThePicturesPathIsNotTakenForIt) {
  SegmentSetRecipe recipe = f::gk2aLike(f::gk2aSampleKey(), 64, 8, 1);
  recipe.coding = SegmentCoding::png;
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string input = write(dir, "rx/" + set[0].name, set[0].bytes);
  const std::string out = dir.file("out");
  const std::string shared = dir.file("out/" + std::string(f::kGk2aPictureName));
  for (bool onlyNew : {false, true}) {
    SCOPED_TRACE(onlyNew ? "--new" : "first");
    std::vector<std::string> args = {"-k",
                                     table,
                                     "--assemble",
                                     "-o",
                                     out,
                                     "--layout",
                                     "{satellite}_{product}_{channel}_{date}_{time}"};
    if (onlyNew) args.push_back("--new");
    args.push_back(dir.file("rx"));
    auto run = tovimar(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string problem = "-3\t" + input + "\tImage segment left out\tits output " + shared +
                                " is the picture's path: the layout needs {segment} or {name}\n";
    EXPECT_EQ(run.out, onlyNew ? problem : "0\t" + input + "\t" + shared + "\n" + problem);
    EXPECT_EQ(readFile(shared), set[0].field);
  }
}

// A clear segment whose file is named as its own picture, no -o: the
// picture would be put in place over the received file. The file stays as
// it came, and the segment is left out with the reason.
TEST(HostilePictures, AnInputAtItsPicturesPathIsNotReplacedByIt) {
  const SegmentFile segment = f::makeSegmentSet(f::himawariLike(128, 2, 1)).front();
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string input = write(dir, "rx/" + std::string(f::kHimawariPictureName), segment.bytes);
  auto run = tovimar({"-k", table, "--assemble", input});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "-3\t" + input +
                         "\tImage segment left out\tthe input itself is at the "
                         "picture's path\n");
  EXPECT_EQ(readFile(input), segment.bytes);

  // Its picture made of another segment all the same, once the wait is
  // none: it fails rather than take the received file's place.
  const std::vector<SegmentFile> two = f::makeSegmentSet(f::himawariLike(128, 2, 2));
  TempDir both;
  const std::string bothTable = sampleTable(both);
  const std::string first = write(both, "rx/" + std::string(f::kHimawariPictureName), two[0].bytes);
  const std::string second = write(both, "rx/" + two[1].name, two[1].bytes);
  auto gap = tovimar({"-k", bothTable, "--assemble", "--assemble-wait", "0", first, second});
  EXPECT_EQ(gap.status, 246) << gap.err;
  EXPECT_EQ(gap.out, "-3\t" + first +
                         "\tImage segment left out\tthe input itself is at the "
                         "picture's path\n-6\t" +
                         first + "\tWriting File Error!\t" + first +
                         ": a file that is no picture stands there\n");
  EXPECT_EQ(readFile(first), two[0].bytes);
}

// A segment whose headers declare 255 segments of 65535 x 65535 pixels:
// its picture would be a terabyte and more. It is left out at once, its
// line naming the size and the cap, and nothing of the picture is begun
// on the disk (not even its folder).
TEST(HostilePictures, APictureAboveTheCapIsLeftOutAndNothingIsBegun) {
  f::SegmentHeader header;
  header.bitsPerPixel = 16;
  header.columns = 65535;
  header.lines = 65535;
  header.compressionFlag = 1;
  header.annotation = "IMG_FD_047_IR105_20190722_075006_01.lrit";
  header.segmentCount = 255;
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string input = write(dir, "rx/IMG_FD_047_IR105_20190722_075006_01.lrit",
                                  f::makeSegmentFile(header, Bytes(64, 0x5A), std::nullopt));
  const std::string out = dir.file("out");
  auto run = tovimar({"-k", table, "--assemble", "--assemble-wait", "0", "-o", out, "--layout",
                      "{satellite}/{name}", dir.file("rx")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "-3\t" + input +
                                    "\tImage segment left out\tits picture would be 65535 x "
                                    "16711425 pixels, more than the 4294967296 pixels a picture "
                                    "may have\n"))
      << run.out;
  EXPECT_FALSE(exists(out + kSeparator + "GK-2A"));
}

#ifndef _WIN32
// One segment of 65535 x 65535 pixels of 16 bits whose field decodes to
// nothing: its picture is 8 GiB of black lines to compress and write.
Bytes hugeSegment() {
  f::SegmentHeader header;
  header.bitsPerPixel = 16;
  header.columns = 65535;
  header.lines = 65535;
  header.compressionFlag = 1;
  header.annotation = "IMG_FD_047_IR105_20190722_075006_01.lrit";
  header.segmentCount = 1;
  return f::makeSegmentFile(header, Bytes(64, 0x5A), std::nullopt);
}

// A backlog of many images, each short of its last segment, keeps them all
// in flight until the batch ends. Under a limit on open files far below
// their number (as a service's 1024 is below a day's full disks), none of
// them holds an open file that the inputs then lack: every picture is made
// with its gap, and no input fails.
TEST(HostilePictures, ManyPicturesInFlightLeaveTheInputsTheirFiles) {
  TempDir dir;
  const std::string table = sampleTable(dir);
  const int images = 300;
  for (int i = 0; i < images; ++i) {
    SegmentSetRecipe recipe = f::himawariLike(128, 2, 2);
    const std::string stem = "IMG_DK01B" + std::to_string(10 + i) + "_201907220800_";
    recipe.annotation = [stem](int number) { return stem + "00" + std::to_string(number); };
    recipe.fileName = recipe.annotation;
    const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
    write(dir, "rx/" + set[0].name, set[0].bytes);
  }
  Limit limit{RLIMIT_NOFILE, 256};
  auto run = xrit::testing::runProgramWith(
      TOVIMAR_PATH, {"-k", table, "--assemble", "--assemble-wait", "0", dir.file("rx")},
      {applyLimit, &limit});
  EXPECT_EQ(run.status, 0) << run.err;
  int withGaps = 0;
  for (const std::string& line : linesOf(run.out)) {
    withGaps += line.starts_with("0\t") && line.ends_with("\t1 of 2 segments, missing 2");
  }
  EXPECT_EQ(withGaps, images) << run.out.substr(0, 2000);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve far more address space than any limit
#else
constexpr bool kSanitized = false;
#endif

// A JPEG 2000 segment whose SIZ declares a tile for every pixel (and, the
// worse, 16384 components each): OpenJPEG would keep coding parameters for
// each of them from the header on, over 600 MiB for 255 x 257 pixels.
// Under a limit of 256 MiB, the segment is left out for what its SIZ
// declares, not for the memory it would take; the same segment as it was
// made decodes under that limit.
TEST(HostilePictures, AJpeg2000TileBombIsRefusedFromItsSizUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  const f::GreyImage card = f::drawSegmentedImage(255, 257, 8);
  const Bytes codestream = f::encodeSegmentField(card, SegmentCoding::j2k);
  struct Case {
    const char* name;
    Bytes field;
    std::string line;  // its result, after the input
  };
  const Case cases[] = {
      {"as it was made", codestream, ""},
      {"tiles of one pixel", f::withSiz(codestream, 1, 1),
       "\tImage segment left out\tdoes not decode: JPEG 2000 codestream: 65535 tiles of 1 x 1 "
       "pixels, more than the 256 that 255 x 257 pixels may be cut into; its lines are black\n"},
      {"16384 components in tiles of one pixel", f::withSiz(codestream, 1, 1, 16384),
       "\tImage segment left out\ta JPEG 2000 codestream of 16384 components, not a grey one; "
       "its lines are black\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.field.empty());
    f::SegmentHeader header;
    header.columns = 255;
    header.lines = 257;
    header.compressionFlag = 1;
    header.annotation = "IMG_FD_047_IR105_20190722_075006_01.lrit";
    header.millisecondsOfDay = (7 * 3600 + 50 * 60 + 6) * 1000;
    TempDir dir;
    const std::string table = sampleTable(dir);
    const std::string input =
        write(dir, "rx/" + header.annotation, f::makeSegmentFile(header, c.field, std::nullopt));
    const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
    const Limit limit{RLIMIT_AS, rlim_t{256} << 20};
    auto run = xrit::testing::runProgramWith(
        TOVIMAR_PATH, {"-k", table, "--assemble", "-o", dir.file("out"), dir.file("rx")},
        {applyLimit, &limit});
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.line.empty()) {
      EXPECT_EQ(run.out, "0\t" + picture + "\t1 of 1 segments\n");
      std::optional<Bytes> png = readFile(picture);
      ASSERT_TRUE(png);
      std::optional<f::GreyImage> got = f::decodeGrey(*png);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->samples, card.samples);
    } else {
      EXPECT_EQ(run.out,
                "-3\t" + input + c.line + "0\t" + picture + "\t0 of 1 segments, missing 1\n");
    }
  }
}

// A JPEG 2000 segment of 2000 x 2000 under address space limits about what
// OpenJPEG needs for it: where OpenJPEG runs out of memory, the segment's
// line says so, and that its lines wait for a copy of it (the memory was
// wanting, not the segment); the picture is then made without it. Each
// run either does that, makes the picture whole, or (too little to begin
// with) fails the file or stops, for want of memory.
TEST(HostilePictures, ASegmentThatRunsOutOfMemorySaysItWaitsForACopy) {
  if (kSanitized) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  const f::GreyImage card = f::drawSegmentedImage(2000, 2000, 8);
  f::SegmentHeader header;
  header.columns = 2000;
  header.lines = 2000;
  header.compressionFlag = 1;
  header.annotation = "IMG_FD_047_IR105_20190722_075006_01.lrit";
  header.millisecondsOfDay = (7 * 3600 + 50 * 60 + 6) * 1000;
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string input = write(
      dir, "rx/" + header.annotation,
      f::makeSegmentFile(header, f::encodeSegmentField(card, SegmentCoding::j2k), std::nullopt));
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  int wanting = 0;
  for (rlim_t megabytes = 30; megabytes <= 150; megabytes += 10) {
    SCOPED_TRACE(testing::Message() << "ulimit -v " << megabytes * 1024);
    std::filesystem::remove_all(f::pathFromUtf8(dir.file("out")));
    const Limit limit{RLIMIT_AS, megabytes << 20};
    auto run = xrit::testing::runProgramWith(
        TOVIMAR_PATH,
        {"-k", table, "--assemble", "--assemble-wait", "0", "-o", dir.file("out"), dir.file("rx")},
        {applyLimit, &limit});
    if (run.status == 254) {
      EXPECT_TRUE(contains(run.err, "out of memory")) << run.err;
      continue;
    }
    if (run.out.starts_with("-2\t" + input + "\t")) {  // the file itself could not be read
      EXPECT_TRUE(run.out.ends_with("\tout of memory\n")) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.out == "0\t" + picture + "\t1 of 1 segments\n") continue;
    const std::string line = "-3\t" + input + "\tImage segment left out\tdoes not decode: ";
    const std::string waits =
        "; its lines are black unless a copy of it comes before the picture is finished\n";
    ASSERT_TRUE(run.out.starts_with(line)) << run.out;
    const std::string problem = run.out.substr(0, run.out.find('\n') + 1);
    EXPECT_TRUE(problem.ends_with(waits)) << problem;
    EXPECT_TRUE(contains(problem, "memory")) << problem;
    EXPECT_EQ(run.out.substr(problem.size()), "0\t" + picture + "\t0 of 1 segments, missing 1\n");
    ++wanting;
  }
  EXPECT_GT(wanting, 0) << "no limit made the decoding run out of memory";
}

// Puts `bytes` in the folder as a receiver does: written beside under a
// hidden name, then renamed in.
void moveIn(const TempDir& dir, const std::string& rx, const std::string& name,
            const Bytes& bytes) {
  const std::string hidden = write(dir, "stage/." + name, bytes);
  fs::rename(f::pathFromUtf8(hidden), f::pathFromUtf8(rx + "/" + name));
}

// A watch holds segment 2 of an image until segment 1 comes. Meanwhile a
// file of another image takes segment 2's name (its output then takes the
// held output's place): the image's picture does not take that image's
// lines. Segment 2 is left out, its lines black, with a problem that says
// why.
TEST(HostilePictures, AHeldSegmentReplacedByAnotherImagesIsNotTaken) {
  const f::KeyTableEntry key = f::gk2aSampleKey();
  const SegmentSetRecipe recipe = f::gk2aLike(key, 64, 8, 2);
  SegmentSetRecipe laterSpec = recipe;  // the next full disk, under the same file names
  laterSpec.millisecondsOfDay += 600000;
  const std::vector<SegmentFile> set = f::makeSegmentSet(recipe);
  const std::vector<SegmentFile> later = f::makeSegmentSet(laterSpec);
  TempDir dir;
  const std::string table = sampleTable(dir);
  const std::string rx = dir.file("rx");
  fs::create_directories(f::pathFromUtf8(rx));
  // Segment 2 is there before the watch starts: its first pass takes it and
  // holds it. (One that arrives while that pass walks the folder is taken
  // by the walk and by its event alike: not this test's case.)
  write(dir, "rx/" + set[1].name, set[1].bytes);
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", "--assemble", "--assemble-wait", "3600",
                                    "-o", dir.file("out"), rx});
  const std::string output = dir.file("out/" + set[1].name + ".dec");
  ASSERT_TRUE(eventually([&] { return readFile(output) == set[1].field; }));
  moveIn(dir, rx, later[1].name, later[1].bytes);
  ASSERT_TRUE(eventually([&] { return readFile(output) == later[1].field; }));
  const std::string picture = dir.file("out/" + std::string(f::kGk2aPictureName));
  moveIn(dir, rx, set[0].name, set[0].bytes);
  ASSERT_TRUE(eventually([&] { return exists(picture); }));
  auto result = stop(run);
  const std::string input = rx + kSeparator + set[1].name;
  EXPECT_TRUE(contains(result.out, "-3\t" + input +
                                       "\tImage segment left out\tcannot be read again: " + input +
                                       " holds another segment now; its lines are black\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "0\t" + picture + "\t1 of 2 segments, missing 2\n"))
      << result.out;
  std::optional<Bytes> bytes = readFile(picture);
  ASSERT_TRUE(bytes);
  std::optional<f::GreyImage> got = f::decodeGrey(*bytes);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->samples.size(), 64u * 16);
  EXPECT_TRUE(std::all_of(got->samples.begin() + 64 * 8, got->samples.end(),
                          [](uint16_t sample) { return sample == 0; }));
}

// Standard output into the file named by `context`, made afresh.
void outputToFile(const void* context) {
  int file = open(static_cast<const char*>(context), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
}

// Two full disks ten minutes apart, under the same file names as a
// station's rotation leaves them, and a layout that gives both the same
// picture path ({product}{segment}: out/FD.png).
struct TwoDisks {
  SegmentSetRecipe firstRecipe = f::gk2aLike(f::gk2aSampleKey(), 64, 8, 2);
  std::vector<SegmentFile> first = f::makeSegmentSet(firstRecipe);
  std::vector<SegmentFile> second = f::makeSegmentSet([&] {
    SegmentSetRecipe next = firstRecipe;
    next.millisecondsOfDay += 600000;
    next.image = f::drawSegmentedImage(64, 16, 7);
    return next;
  }());
  TempDir dir;
  std::string table = sampleTable(dir);
  std::string rx = dir.file("rx"), out = dir.file("out");
  std::string picture = out + kSeparator + "FD.png";
  std::vector<std::string> options = {"--assemble", "-o", out, "--layout", "{product}{segment}"};

  // The line of each of the second disk's segments, left out for `why`.
  std::string leftOut(const std::string& why) const {
    std::string lines;
    for (const SegmentFile& segment : second) {
      lines += "-3\t" + rx + kSeparator + segment.name + "\tImage segment left out\t" + why + "\n";
    }
    return lines;
  }
  std::string firstDisksPicture() const {
    return leftOut("the picture " + picture +
                   " is another image's: IMG_FD_047_IR105_20190722_075006.lrit, "
                   "2019-07-22T07:50:06.000Z");
  }
};

// A --new pass for each disk, the receive folder holding one at a time: the
// second disk's segments are decrypted, but the picture standing there is
// the first disk's. It is neither taken for theirs nor replaced, and each
// of them is left out with a line that names the picture, in every pass;
// so is each where a file that is no picture stands there. (The first
// disk's own segments found again say nothing:
// Pictures.NewPassesCompleteAPictureAndNeverWriteItTwice.)
TEST(HostilePictures, AnotherImagesPictureStandingAtThePathIsNotTakenForItsOwn) {
  TwoDisks disks;
  std::vector<std::string> args = {"-k", disks.table, "--new"};
  args.insert(args.end(), disks.options.begin(), disks.options.end());
  args.push_back(disks.rx);
  placeAll(disks.dir, "rx", disks.first);
  auto made = tovimar(args);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(contains(made.out, "0\t" + disks.picture + "\t2 of 2 segments\n")) << made.out;
  const std::optional<Bytes> firstPicture = readFile(disks.picture);
  ASSERT_TRUE(firstPicture);

  placeAll(disks.dir, "rx", disks.second);
  auto decrypted = tovimar(args);
  EXPECT_EQ(decrypted.status, 0) << decrypted.err;
  std::string want;
  for (const SegmentFile& segment : disks.second) {
    want += "0\t" + disks.rx + kSeparator + segment.name + "\t" + disks.out + kSeparator + "FD" +
            segment.name.substr(segment.name.size() - 7, 2) + ".jpg\n";
  }
  EXPECT_EQ(decrypted.out, want + disks.firstDisksPicture());
  auto again = tovimar(args);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, disks.firstDisksPicture());
  EXPECT_EQ(readFile(disks.picture), firstPicture);

  const Bytes notes = {'n', 'o', 't', 'e', 's', '\n'};
  write(disks.dir, "out/FD.png", notes);
  auto noPicture = tovimar(args);
  EXPECT_EQ(noPicture.status, 0) << noPicture.err;
  EXPECT_EQ(noPicture.out, disks.leftOut("a file that is no picture stands at its picture's path " +
                                         disks.picture));
  EXPECT_EQ(readFile(disks.picture), notes);
}

// Both disks in one --new pass, the second named by another receiver
// (IMG_..._1.lrit in place of IMG_..._01.lrit), so that their outputs under
// {name} differ and their pictures do not: the first disk's picture is
// made, and the second disk's segments, which come once it is finished,
// are left out with the line that names it. The run tells so from its own
// record whatever the pictures' threads have put on the disk by then, the
// same lines in every run.
TEST(HostilePictures, InOneRunTheSegmentsOfAnImageWhosePictureAnotherMadeAreLeftOut) {
  TwoDisks disks;
  std::vector<SegmentFile> second = disks.second;
  for (SegmentFile& segment : second) {
    segment.name = "IMG_FD_047_IR105_20190722_075006_" + std::to_string(segment.number) + ".lrit";
  }
  placeAll(disks.dir, "rx", disks.first);
  placeAll(disks.dir, "rx", second);
  const std::string picture = disks.out + kSeparator + "IMG_FD_047_IR105_20190722_075006.png";
  std::vector<std::string> decrypted, told;
  for (const auto* set : {&disks.first, &second}) {
    for (const SegmentFile& segment : *set) {
      decrypted.push_back("0\t" + disks.rx + kSeparator + segment.name + "\t" + disks.out +
                          kSeparator + segment.name.substr(0, segment.name.size() - 5) + ".jpg");
    }
  }
  told.push_back("0\t" + picture + "\t2 of 2 segments");
  for (const SegmentFile& segment : second) {
    told.push_back("-3\t" + disks.rx + kSeparator + segment.name +
                   "\tImage segment left out\tthe picture " + picture +
                   " is another image's: IMG_FD_047_IR105_20190722_075006.lrit, "
                   "2019-07-22T07:50:06.000Z");
  }
  std::sort(told.begin(), told.end());
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    fs::remove_all(f::pathFromUtf8(disks.out));
    auto made = tovimar({"-k", disks.table, "--new", "--assemble", "-o", disks.out, "--layout",
                         "{name}", disks.rx});
    EXPECT_EQ(made.status, 0) << made.err;
    // The files' lines in their order; the pictures' after them, at the
    // run's end.
    std::vector<std::string> lines = linesOf(made.out);
    ASSERT_EQ(lines.size(), decrypted.size() + told.size()) << made.out;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), decrypted);
    std::vector<std::string> rest(lines.begin() + 4, lines.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, told);
  }
}

// A watch makes the first disk's picture, then the second disk comes under
// the same names: its segments are left out with a line that names the
// picture the moment each comes, the first disk's picture kept; and again
// by the watch started afresh, from the picture's mark.
TEST(HostilePictures, AWatchLeavesOutTheSegmentsOfAnImageWhosePictureAnotherTook) {
  TwoDisks disks;
  fs::create_directories(f::pathFromUtf8(disks.rx));
  std::vector<std::string> args = {"-k", disks.table, "--watch"};
  args.insert(args.end(), disks.options.begin(), disks.options.end());
  args.push_back(disks.rx);
  std::string lines = disks.dir.file("watch.txt");
  auto printed = [&] {
    std::optional<Bytes> text = readFile(lines);
    return text ? std::string(text->begin(), text->end()) : std::string();
  };
  std::optional<Bytes> firstPicture;
  {
    RunningProgram watch(TOVIMAR_PATH, args, {outputToFile, lines.c_str()});
    for (const SegmentFile& segment : disks.first) {
      moveIn(disks.dir, disks.rx, segment.name, segment.bytes);
    }
    ASSERT_TRUE(eventually([&] { return contains(printed(), disks.picture); })) << printed();
    firstPicture = readFile(disks.picture);
    const std::string before = printed();
    for (const SegmentFile& segment : disks.second) {
      moveIn(disks.dir, disks.rx, segment.name, segment.bytes);
    }
    // Each segment's own line, and the line that leaves it out.
    std::vector<std::string> want = linesOf(disks.firstDisksPicture());
    for (const SegmentFile& segment : disks.second) {
      want.push_back("0\t" + disks.rx + kSeparator + segment.name + "\t" + disks.out + kSeparator +
                     "FD" + segment.name.substr(segment.name.size() - 7, 2) + ".jpg");
    }
    std::sort(want.begin(), want.end());
    auto after = [&] {
      std::vector<std::string> got = linesOf(printed().substr(before.size()));
      std::sort(got.begin(), got.end());
      return got;
    };
    EXPECT_TRUE(eventually([&] { return after().size() >= want.size(); })) << printed();
    stop(watch);
    EXPECT_TRUE(printed().starts_with(before)) << printed();
    EXPECT_EQ(after(), want);
  }
  ASSERT_TRUE(firstPicture);
  EXPECT_EQ(readFile(disks.picture), firstPicture);

  lines = disks.dir.file("again.txt");
  RunningProgram again(TOVIMAR_PATH, args, {outputToFile, lines.c_str()});
  EXPECT_TRUE(eventually([&] { return printed().size() >= disks.firstDisksPicture().size(); }))
      << printed();
  stop(again);
  EXPECT_EQ(printed(), disks.firstDisksPicture());
  EXPECT_EQ(readFile(disks.picture), firstPicture);
}

// Whether the process has ended (a zombie not waited for yet).
bool hasEnded(int pid) {
  std::optional<Bytes> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string text(stat->begin(), stat->end());
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A FIFO named as an input, with --layout and --assemble: its bytes are
// read once, by the decryption. Neither the layout's names nor the
// picture's segment open it again (which would take its first bytes, or
// wait for a writer that never comes, with a stop held off): the output is
// whole, its picture is made from the headers the decryption read, and the
// run ends by itself.
TEST(HostilePictures, AFifoInputIsReadOnceAndNeverWaitedOnAgain) {
  const SegmentFile segment = f::makeSegmentSet(f::gk2aLike(f::gk2aSampleKey(), 64, 8, 1)).front();
  TempDir dir;
  const std::string table = sampleTable(dir);
  fs::create_directories(f::pathFromUtf8(dir.file("rx")));
  const std::string fifo = dir.file("rx/" + segment.name);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = dir.file("out");
  RunningProgram run(TOVIMAR_PATH,
                     {"-k", table, "--assemble", "--layout", "{name}", "-o", out, fifo});
  int writer = -1;
  ASSERT_TRUE(eventually([&] {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  ASSERT_EQ(::write(writer, segment.bytes.data(), segment.bytes.size()),
            static_cast<ssize_t>(segment.bytes.size()));
  close(writer);
  const bool ended = eventually([&] { return hasEnded(run.pid()); });
  if (!ended) run.signal(SIGKILL);
  auto result = run.wait();
  EXPECT_TRUE(ended) << "the run waits on the FIFO";
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string output = out + kSeparator + "IMG_FD_047_IR105_20190722_075006_01.jpg";
  // The layout names the picture too: {name} without the segment number.
  const std::string picture = out + kSeparator + "IMG_FD_047_IR105_20190722_075006.png";
  EXPECT_EQ(result.out, "0\t" + fifo + "\t" + output + "\n0\t" + picture + "\t1 of 1 segments\n");
  EXPECT_EQ(readFile(output), segment.field);
  EXPECT_TRUE(exists(picture));
}

// A stop that comes while such a picture is being written does not wait
// for it: the picture is left unwritten (its line says why), nothing of it
// stays on the disk, and the run ends as the signal ends it. SIGKILL
// leaves nothing either.
TEST(HostilePictures, AStopDoesNotWaitForAHugePicture) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const std::string table = sampleTable(dir);
    write(dir, "rx/IMG_FD_047_IR105_20190722_075006_01.lrit", hugeSegment());
    const std::string out = dir.file("out");
    const std::string folder = out + kSeparator + "GK-2A";
    RunningProgram run(TOVIMAR_PATH, {"-k", table, "--assemble", "-o", out, "--layout",
                                      "{satellite}/{name}", dir.file("rx")});
    // The picture's folder is made as its file is opened.
    ASSERT_TRUE(eventually([&] { return exists(folder); }));
    run.signal(signal);
    auto result = run.wait();
    EXPECT_EQ(result.status, 1000 + signal) << result.err;
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{});
    if (signal == SIGTERM) {
      EXPECT_EQ(result.out, "-6\t" + folder + kSeparator +
                                "IMG_FD_047_IR105_20190722_075006.png\tWriting File Error!\ta stop "
                                "came before it was whole\n");
    }
  }
}
#endif

}  // namespace
