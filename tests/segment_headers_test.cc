// The headers of a segment read again from its file, bounded by their own
// length, and the names a layout gives its outputs by their kind.
#include "utils/Tovimar/segment_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/common/os/folders.h"

namespace {

namespace f = xrit::fixtures;
using xrit::PictureKind;
using xrit::testing::TempDir;

f::Bytes segmentFile(size_t fieldBytes) {
  std::vector<f::Bytes> records = {f::imageStructureRecord(8, 64, 8, 0),
                                   f::textRecord(4, "IMG_FD_047_IR105_20190722_075006_03.lrit"),
                                   f::timeStampRecord(22482, 28206000), f::keyHeader(0),
                                   f::segmentRecord(3, 4, 17)};
  return f::makeXritFile({records, f::Bytes(fieldBytes, 0x55), {}, {}});
}

// A segment's headers: the lengths of the primary header and what the
// records say; a file that ends inside its headers, or whose header length
// is past the bound, is read no further and says why.
TEST(SegmentHeaders, ReadsTheHeadersAndNoMore) {
  TempDir dir;
  const f::Bytes whole = segmentFile(512);
  const std::string path = dir.file("IMG_FD_047_IR105_20190722_075006_03.lrit");
  ASSERT_TRUE(f::writeFile(path, whole));
  xrit::SegmentHeaders headers = xrit::readSegmentHeaders(path);
  ASSERT_TRUE(headers.read) << headers.problem;
  EXPECT_EQ(headers.totalHeaderLength, whole.size() - 512);
  EXPECT_EQ(headers.dataFieldBytes, 512u);
  EXPECT_EQ(headers.info.trouble, xrit::SegmentTrouble::none);
  EXPECT_EQ(headers.info.segmentNumber, 3);
  EXPECT_EQ(headers.info.segmentCount, 4);
  EXPECT_EQ(headers.info.firstLine, 17);
  EXPECT_GT(headers.modifiedMilliseconds, 0);

  const struct {
    const char* name;
    f::Bytes bytes;
  } refused[] = {
      {"cut inside the headers", f::Bytes(whole.begin(), whole.begin() + 40)},
      {"shorter than a primary header", f::Bytes(whole.begin(), whole.begin() + 10)},
      {"a header length past the bound",
       f::makeXritFile({f::standardRecords(0), f::Bytes(16, 0), 0x7FFFFFFFu, {}})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.file(std::string(c.name) + ".lrit");
    ASSERT_TRUE(f::writeFile(bad, c.bytes));
    xrit::SegmentHeaders none = xrit::readSegmentHeaders(bad);
    EXPECT_FALSE(none.read);
    EXPECT_EQ(none.problem, "damaged header");
    EXPECT_EQ(none.info.trouble, xrit::SegmentTrouble::noImageStructure);
  }
  xrit::SegmentHeaders missing = xrit::readSegmentHeaders(dir.file("missing.lrit"));
  EXPECT_FALSE(missing.read);
  EXPECT_FALSE(missing.problem.empty());
}

// An output under a layout takes its kind's extension, .dec for a field of
// no picture's kind, and the input's own with --xrit; its folders are the
// system's.
TEST(SegmentHeaders, LayoutNamesTakeTheirKindsExtension) {
  TempDir dir;
  const std::string path = dir.file("IMG_FD_047_IR105_20190722_075006_03.lrit");
  ASSERT_TRUE(f::writeFile(path, segmentFile(64)));
  const xrit::SegmentHeaders headers = xrit::readSegmentHeaders(path);
  auto layout = xrit::NameTemplate::parse("{channel}/{date:%Y-%m-%d}/{name}");
  ASSERT_TRUE(std::holds_alternative<xrit::NameTemplate>(layout));
  const std::string folder = std::string("IR105") + xrit::kPathSeparator + "2019-07-22" +
                             xrit::kPathSeparator + "IMG_FD_047_IR105_20190722_075006_03";
  const struct {
    PictureKind kind;
    bool xrit;
    std::string extension;
  } cases[] = {
      {PictureKind::jpeg, false, ".jpg"}, {PictureKind::jpeg2000, false, ".j2k"},
      {PictureKind::jp2, false, ".jp2"},  {PictureKind::png, false, ".png"},
      {PictureKind::none, false, ".dec"}, {PictureKind::jpeg, true, ".lrit"},
      {PictureKind::none, true, ".lrit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(
        xrit::layoutOutputName(std::get<xrit::NameTemplate>(layout), headers, path, c.kind, c.xrit),
        folder + c.extension);
  }
}

}  // namespace
