// The segment information of an image file's headers, the key that joins
// the segments of one picture, and the fields that name its outputs.
#include "utils/common/format/image_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace xrit {
namespace {

using fixtures::Bytes;
using fixtures::imageStructureRecord;
using fixtures::keyHeader;
using fixtures::segmentRecord;
using fixtures::textRecord;
using fixtures::timeStampRecord;

constexpr char kGk2aName[] = "IMG_FD_047_IR105_20190722_075006_01.lrit";
// 2019-07-22T07:50:06.948Z: day 22482 since 1958, 28206948 ms into it.
constexpr uint16_t kDays = 22482;
// 28206948 ms is 7 h (25200000), 50 min (3000000) and 6.948 s. It stays under the 86400000 ms of a
// day even with the 600000 that a later test adds.
constexpr uint32_t kMilliseconds = 28206948;
// Milliseconds since 1970. The 1958 epoch lies 4383 days earlier, so day 22482 becomes 18099,
// times 86400000 is 1563753600000, plus 28206948 gives this value. It must change together with
// the two constants above.
constexpr int64_t kTime = 1563781806948;

// Builds the header records of a 2200 by 2200 picture cut into ten segments of 220 lines. The
// default annotation ends in 01 whatever segment is asked for, so a test that needs name and
// record to agree must pass its own annotation.
std::vector<Bytes> gk2aRecords(uint8_t segment = 1, std::string annotation = kGk2aName) {
  // The order matters to callers: the key test replaces element 2, the time stamp, by its index.
  return {imageStructureRecord(8, 2200, 220, 2), textRecord(4, annotation),
          timeStampRecord(kDays, kMilliseconds), keyHeader(5),
          segmentRecord(segment, 10, static_cast<uint16_t>(1 + 220 * (segment - 1)))};
}

// Wraps the records into a whole file with 40 filler bytes of data and parses that, so the tests
// go through the same entry point as a real file.
ImageSegmentInfo infoOf(const std::vector<Bytes>& records) {
  return readImageSegmentInfo(fixtures::makeXritFile({records, Bytes(40, 0xAA), {}, {}}));
}

TEST(ImageSegment, ReadsEveryFieldOfASegment) {
  // Segment 3 goes with an annotation that ends in 01, so the 3 expected below can only come from
  // the segment record.
  ImageSegmentInfo info = infoOf(gk2aRecords(3));
  EXPECT_EQ(info.trouble, SegmentTrouble::none);
  EXPECT_EQ(info.bitsPerPixel, 8);
  EXPECT_EQ(info.columns, 2200);
  EXPECT_EQ(info.lines, 220);
  EXPECT_EQ(info.compressionFlag, 2);
  EXPECT_EQ(info.segmentNumber, 3);
  EXPECT_EQ(info.segmentCount, 10);
  // Lines count from 1: segments 1 and 2 hold 220 lines each, so segment 3 starts at 1 + 220 * 2 =
  // 441.
  EXPECT_EQ(info.firstLine, 441);
  EXPECT_EQ(info.segmentRecordLength, 7);
  EXPECT_EQ(info.timeMilliseconds, kTime);
  EXPECT_EQ(info.annotation, kGk2aName);
}

// Most rows spoil one thing in an otherwise good set of records, so the trouble reported can be
// put down to that one change.
TEST(ImageSegment, TroublesAsTheHeadersShowThem) {
  const Bytes structure = imageStructureRecord(10, 2750, 275, 0);
  const Bytes stamp = timeStampRecord(kDays, kMilliseconds);
  const Bytes segment = segmentRecord(2, 10, 276);
  // Bytes 0x57 0xD2 are day 22482, the same as kDays, and the time of day is zero. That leaves the
  // P-field 0x41 as the reason the stamp is refused.
  const Bytes otherPField{5, 0, 10, 0x41, 0x57, 0xD2, 0, 0, 0, 0};
  // A day has 86400000 ms and a leap second adds 1000, so 86400999 is the last value accepted and
  // this is the first one past it.
  const Bytes pastTheDay = timeStampRecord(kDays, 86401000);
  // Where a record type occurs twice, the first one decides: a short image structure or a type-128
  // record of unknown length is not made good by a proper one after it.
  struct Case {
    const char* what;
    std::vector<Bytes> records;
    SegmentTrouble trouble;
  } cases[] = {
      {"a whole segment", {structure, stamp, segment}, SegmentTrouble::none},
      {"a leap second",
       {structure, timeStampRecord(kDays, 86400999), segment},
       SegmentTrouble::none},
      {"no image structure", {stamp, segment}, SegmentTrouble::noImageStructure},
      {"a short image structure",
       {fixtures::headerRecord(1, 5), stamp, segment},
       SegmentTrouble::noImageStructure},
      {"the first image structure counts",
       {fixtures::headerRecord(1, 5), structure, stamp, segment},
       SegmentTrouble::noImageStructure},
      {"no segment record", {structure, stamp}, SegmentTrouble::noSegmentRecord},
      {"a 7-byte record of type 129",
       {structure, stamp, Bytes{129, 0, 7, 2, 10, 1, 20}},
       SegmentTrouble::noSegmentRecord},
      {"a 13-byte type-128 record",
       {structure, stamp, fixtures::headerRecord(128, 10)},
       SegmentTrouble::segmentLayoutUnknown},
      {"a 17-byte type-128 record first",
       {structure, stamp, fixtures::headerRecord(128, 14), segment},
       SegmentTrouble::segmentLayoutUnknown},
      {"segment 0", {structure, stamp, segmentRecord(0, 10, 1)}, SegmentTrouble::badSegmentNumbers},
      {"0 segments", {structure, stamp, segmentRecord(1, 0, 1)}, SegmentTrouble::badSegmentNumbers},
      {"segment 11 of 10",
       {structure, stamp, segmentRecord(11, 10, 1)},
       SegmentTrouble::badSegmentNumbers},
      {"no time stamp", {structure, segment}, SegmentTrouble::noTimeStamp},
      {"another P-field", {structure, otherPField, segment}, SegmentTrouble::noTimeStamp},
      {"past the day's end", {structure, pastTheDay, segment}, SegmentTrouble::noTimeStamp},
      {"0 bits",
       {imageStructureRecord(0, 2750, 275, 0), stamp, segment},
       SegmentTrouble::unsupportedPixels},
      {"17 bits",
       {imageStructureRecord(17, 2750, 275, 0), stamp, segment},
       SegmentTrouble::unsupportedPixels},
      {"0 columns",
       {imageStructureRecord(10, 0, 275, 0), stamp, segment},
       SegmentTrouble::unsupportedPixels},
      {"0 lines",
       {imageStructureRecord(10, 2750, 0, 0), stamp, segment},
       SegmentTrouble::unsupportedPixels},
  };
  for (const Case& c : cases) {
    ImageSegmentInfo info = infoOf(c.records);
    EXPECT_EQ(info.trouble, c.trouble) << c.what << ": " << segmentTroubleText(info.trouble);
    // A key exists exactly when there is no trouble. These records hold no annotation and no file
    // name is passed, so the good rows also show that a key needs neither.
    EXPECT_EQ(imageKeyOf(info).has_value(), c.trouble == SegmentTrouble::none) << c.what;
  }
  // Ten bytes of content plus the three of type and length make the 13-byte record. Its length is
  // reported, but its content is not read as a segment number, which stays 0.
  ImageSegmentInfo msg = infoOf({structure, stamp, fixtures::headerRecord(128, 10)});
  EXPECT_EQ(msg.segmentRecordLength, 13);
  EXPECT_EQ(msg.segmentNumber, 0);
  EXPECT_EQ(msg.columns, 2750);  // what could be read is there all the same
  EXPECT_EQ(msg.timeMilliseconds, kTime);
}

TEST(ImageSegment, EachTroubleHasWordsOfItsOwn) {
  EXPECT_STREQ(segmentTroubleText(SegmentTrouble::segmentLayoutUnknown),
               "segment layout not known");
  EXPECT_STREQ(segmentTroubleText(SegmentTrouble::none), "");
  std::vector<std::string> words;
  // The list is kept by hand: a new trouble must be added here, or its words go untested.
  for (SegmentTrouble trouble :
       {SegmentTrouble::noImageStructure, SegmentTrouble::noSegmentRecord,
        SegmentTrouble::segmentLayoutUnknown, SegmentTrouble::badSegmentNumbers,
        SegmentTrouble::noTimeStamp, SegmentTrouble::unsupportedPixels}) {
    std::string text = segmentTroubleText(trouble);
    EXPECT_FALSE(text.empty());
    // Each text is compared with those before it, which covers every pair once.
    for (const std::string& other : words) EXPECT_NE(text, other);
    words.push_back(text);
  }
}

TEST(ImageSegment, HeadersCutAnywhereGiveOnlyWhatTheyHold) {
  const Bytes file = fixtures::makeXritFile({gk2aRecords(4), Bytes(40, 0xAA), {}, {}});
  // Asserted rather than expected, because the loop below measures the cuts against this result.
  const ImageSegmentInfo whole = readImageSegmentInfo(file);
  ASSERT_EQ(whole.trouble, SegmentTrouble::none);
  // Runs from the empty input to the full file, both included, so cuts fall inside the records as
  // well as between them.
  for (size_t size = 0; size <= file.size(); ++size) {
    ImageSegmentInfo cut = readImageSegmentInfo(std::span(file).first(size));
    // A cut that reports a trouble is a right answer here. What must not happen is a cut in the
    // headers that passes for a whole segment.
    if (cut.trouble != SegmentTrouble::none) continue;
    // Only the whole headers make a segment, and then the same one.
    EXPECT_GE(size, file.size() - 40) << size;
    EXPECT_EQ(imageKeyOf(cut), imageKeyOf(whole)) << size;
    EXPECT_EQ(cut.firstLine, whole.firstLine) << size;
  }
  // A total header length that runs past the headers: they are walked as far as they go.
  Bytes longer = file;
  // Byte 7 is the low byte of the big-endian total header length in the primary header.
  longer[7] = 0xFF;
  EXPECT_EQ(readImageSegmentInfo(longer).columns, 2200);
  // A complete 9-byte image structure record, but with no primary header before it, so it does not
  // count.
  EXPECT_EQ(readImageSegmentInfo(Bytes{1, 0, 9, 8, 0, 1, 0, 1, 0}).trouble,
            SegmentTrouble::noImageStructure);
}

TEST(ImageSegment, AnAnnotationIsPrintableTextOrNothing) {
  // Trailing spaces and NULs are trimmed, while a NUL inside, a non-ASCII byte or a final newline
  // empties the whole annotation. One byte over the limit also gives nothing rather than a
  // shortened text. The explicit lengths 4 and 12 keep the NULs, at which a plain literal would
  // end.
  struct Case {
    std::string text;
    std::string annotation;
  } cases[] = {
      {kGk2aName, kGk2aName},
      {std::string(kGk2aName) + std::string("  \0\0", 4), kGk2aName},
      {std::string("IMG\0_01.lrit", 12), ""},
      {"IMG_\xC3\xA9_01.lrit", ""},
      {"IMG_01.lrit\n", ""},
      {std::string(kMaxAnnotationBytes, 'a'), std::string(kMaxAnnotationBytes, 'a')},
      {std::string(kMaxAnnotationBytes + 1, 'a'), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infoOf(gk2aRecords(1, c.text)).annotation, c.annotation) << c.text;
  }
}

TEST(ImageSegment, TheSegmentNumberTakenOutOfAName) {
  // One separator before the number goes with it: "seg-7.dat" becomes "seg.dat". The result is
  // optional because "07" leaves an empty name, which is a success and differs from finding no
  // matching number.
  struct Case {
    const char* name;
    unsigned segment;
    std::optional<std::string> without;
  } cases[] = {
      {kGk2aName, 1, "IMG_FD_047_IR105_20190722_075006.lrit"},
      {"IMG_FD_047_IR105_20190722_075006_10.lrit", 10, "IMG_FD_047_IR105_20190722_075006.lrit"},
      {"IMG_DK01VIS_201907220810_003", 3, "IMG_DK01VIS_201907220810"},
      {"IMG_DK01B13_201907220810_010.hrit", 10, "IMG_DK01B13_201907220810.hrit"},
      {"seg-7.dat", 7, "seg.dat"},
      {"x12y.lrit", 12, "xy.lrit"},
      {"07", 7, ""},
      {"IMG_FD_047_IR105_20190722_075006_01.lrit.dec", 1,
       "IMG_FD_047_IR105_20190722_075006.lrit.dec"},
      // Only the last run of digits, and only its value.
      {kGk2aName, 2, std::nullopt},
      {"IMG_FD_047_IR105_20190722_075006.lrit", 47, std::nullopt},
      {"IMG_FD_001_x.lrit", 1, "IMG_FD_x.lrit"},
      {"a_00000000000000000001", 1, "a"},
      {"a_99999999999", 1, std::nullopt},
      {"no digits.lrit", 1, std::nullopt},
      {"", 1, std::nullopt},
  };
  // With 47, the name ending in 075006 gives nothing: its last run is worth 75006, and the earlier
  // 047 is not tried. Leading zeros do not count against a match, however many there are.
  for (const Case& c : cases) {
    EXPECT_EQ(withoutSegmentNumber(c.name, c.segment), c.without) << c.name << " " << c.segment;
  }
}

TEST(ImageSegment, SegmentsOfOnePictureShareAKeyAndNoOthersDo) {
  // The annotation holds the segment's number, so it supplies the stem and "in/a.lrit" is passed
  // over.
  const std::optional<ImageKey> one = imageKeyOf(infoOf(gk2aRecords(1)), "in/a.lrit");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->stem, "IMG_FD_047_IR105_20190722_075006.lrit");
  EXPECT_EQ(one->timeMilliseconds, kTime);
  EXPECT_EQ(imageKeyOf(infoOf(gk2aRecords(10, "IMG_FD_047_IR105_20190722_075006_10.lrit"))), one);

  std::vector<Bytes> later = gk2aRecords(1);
  // Ten minutes later under the same annotation: the stems are equal, so the time alone must keep
  // the two keys apart.
  later[2] = timeStampRecord(kDays, kMilliseconds + 600000);
  const std::optional<ImageKey> others[] = {
      imageKeyOf(infoOf(gk2aRecords(1, "IMG_FD_047_WV069_20190722_075006_01.lrit"))),
      imageKeyOf(infoOf(gk2aRecords(1, "IMG_ENH_047_IR105_20190722_075006_01.lrit"))),
      imageKeyOf(infoOf(later)),
  };
  for (const std::optional<ImageKey>& other : others) {
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *one) << other->stem;
  }
}

TEST(ImageSegment, AKeyFallsBackOnTheFileName) {
  // The records are built as segment 3, so a name counts as holding the number if its last digits
  // are worth 3. The order of choice is annotation with the number, file name with it, whole
  // annotation, whole file name. Directories are cut off at either kind of slash.
  struct Case {
    const char* annotation;
    const char* fileName;
    const char* stem;
  } cases[] = {
      // The annotation holds another number: the file name's is taken out.
      {"IMG_FD_047_IR105_20190722_075006_01.lrit", "/in/IMG_IR105_0750_03.lrit",
       "IMG_IR105_0750.lrit"},
      {"", "C:\\in\\IMG_IR105_0750_03.lrit", "IMG_IR105_0750.lrit"},
      // Neither holds it: the annotation whole, else the file name whole.
      {"IMG_FD_IR105_20190722_075006.lrit", "x.lrit", "IMG_FD_IR105_20190722_075006.lrit"},
      {"", "in/x.lrit", "x.lrit"},
  };
  for (const Case& c : cases) {
    std::optional<ImageKey> key = imageKeyOf(infoOf(gk2aRecords(3, c.annotation)), c.fileName);
    ASSERT_TRUE(key) << c.fileName;
    EXPECT_EQ(key->stem, c.stem) << c.fileName;
  }
}

TEST(ImageSegment, NamingFieldsByTheShapeOfTheName) {
  // For an unknown shape the product is the key's stem without its extension, made fit for a file
  // name: "../../etc/x_03" loses "_03", its slashes turn into underscores and so does the leading
  // dot, giving "_._.._etc_x". The shape is strict: lower case or a seven-digit date does not
  // match.
  struct Case {
    std::string annotation;
    std::string fileName;
    const char* satellite;
    const char* product;
    const char* channel;
    const char* name;
  } cases[] = {
      {kGk2aName, "IMG_FD_047_IR105_20190722_075006_03.lrit", "GK-2A", "FD", "IR105",
       "IMG_FD_047_IR105_20190722_075006_03"},
      {"IMG_ENH_012_SW038_20190722_075006_03.lrit", "a.lrit", "GK-2A", "ENH", "SW038", "a"},
      {"IMG_LA_001_VI006_20190722_075006_03", "a", "GK-2A", "LA", "VI006", "a"},
      {"IMG_DK01VIS_201907220810_003", "a.hrit", "Himawari", "DK01", "VIS", "a"},
      {"IMG_DK01B13_201907220810_003.bz2", "a.hrit", "Himawari", "DK01", "B13", "a"},
      // No annotation: the file name's shape.
      {"", "/in/IMG_DK01IR1_201907220810_003", "Himawari", "DK01", "IR1",
       "IMG_DK01IR1_201907220810_003"},
      // Any other shape: no guess.
      {"IMG_FD_047_IR105_2019072_075006_03.lrit", "b.lrit", "unknown",
       "IMG_FD_047_IR105_2019072_075006", "unknown", "b"},
      {"img_fd_047_ir105_20190722_075006_03.lrit", "b.lrit", "unknown",
       "img_fd_047_ir105_20190722_075006", "unknown", "b"},
      {"H-000-MSG4__-MSG4________-IR_108___-000003___-201907220800-C_", "b", "unknown",
       "H-000-MSG4__-MSG4________-IR_108___-000003___-201907220800-C_", "unknown", "b"},
      {"../../etc/x_03", "../b.c.lrit", "unknown", "_._.._etc_x", "unknown", "b.c"},
  };
  for (const Case& c : cases) {
    NamingFields fields =
        namingFieldsOf(infoOf(gk2aRecords(3, c.annotation)), c.fileName, PictureKind::jpeg, 0);
    SCOPED_TRACE(c.annotation + " in " + c.fileName);
    EXPECT_EQ(fields.satellite, c.satellite);
    EXPECT_EQ(fields.product, c.product);
    EXPECT_EQ(fields.channel, c.channel);
    // The name comes from the file, not the annotation, and loses its directory and last
    // extension: "../b.c.lrit" gives "b.c".
    EXPECT_EQ(fields.name, c.name);
    // Taken from the segment record and padded to two digits, also where the annotation says 01 or
    // 003.
    EXPECT_EQ(fields.segment, "03");
    EXPECT_EQ(fields.kind, "jpeg");
    EXPECT_EQ(fields.timeMilliseconds, kTime);
  }
}

TEST(ImageSegment, NamingFieldsOfAPictureAndOfAFileWithoutStampOrSegment) {
  const std::string file = "/in/IMG_FD_047_IR105_20190722_075006_03.lrit";
  NamingFields picture = pictureNamingFieldsOf(infoOf(gk2aRecords(3)), file, PictureKind::png, 0);
  // A picture joins several segments, so the number is taken out of the name and the segment field
  // stays empty. Here the file name's 03 matches the record, although the annotation ends in 01.
  EXPECT_EQ(picture.name, "IMG_FD_047_IR105_20190722_075006");
  EXPECT_EQ(picture.segment, "");
  EXPECT_EQ(picture.kind, "png");
  EXPECT_EQ(picture.channel, "IR105");
  EXPECT_EQ(
      pictureNamingFieldsOf(infoOf(gk2aRecords(3)), "/in/other.lrit", PictureKind::png, 0).name,
      "other");

  // A file of no segment and no time stamp: the time given, no segment.
  NamingFields bare = namingFieldsOf(infoOf({imageStructureRecord(8, 10, 10, 0)}), "in/x.lrit",
                                     PictureKind::none, 12345);
  // The last argument stands in when the headers give no time. Fields are still filled for a file
  // that makes no segment and has no key.
  EXPECT_EQ(bare.timeMilliseconds, 12345);
  EXPECT_EQ(bare.segment, "");
  EXPECT_EQ(bare.kind, "raw");
  EXPECT_EQ(bare.satellite, "unknown");
  EXPECT_EQ(bare.product, "x");
  EXPECT_EQ(bare.name, "x");
  // A name that is only an extension, or nothing.
  EXPECT_EQ(namingFieldsOf({}, "", PictureKind::none, 0).name, "unknown");
  // A leading dot does not start an extension here. It is replaced, so the output name is neither
  // empty nor hidden.
  EXPECT_EQ(namingFieldsOf({}, ".lrit", PictureKind::none, 0).name, "_lrit");
}

// These words are also what the kind field of the naming fields holds, so changing one changes
// what outputs are called.
TEST(ImageSegment, KindFields) {
  EXPECT_STREQ(pictureKindField(PictureKind::jpeg), "jpeg");
  EXPECT_STREQ(pictureKindField(PictureKind::jpeg2000), "j2k");
  EXPECT_STREQ(pictureKindField(PictureKind::jp2), "jp2");
  EXPECT_STREQ(pictureKindField(PictureKind::png), "png");
  EXPECT_STREQ(pictureKindField(PictureKind::none), "raw");
}

}  // namespace
}  // namespace xrit
