// The header report's two forms, text and JSON, of reports gathered from
// files held in memory.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "report_fixtures.h"
#include "utils/Tovimar/report/report.h"

namespace {

using xrit::FileReport;
using xrit::fixtures::Bytes;
using xrit::fixtures::headerRecord;
using xrit::fixtures::keyHeader;
using xrit::fixtures::makeXritFile;
using xrit::testing::receivedImage;
using xrit::testing::reportBytes;
using xrit::testing::SharedIndexTable;

TEST(HeaderReport, ReceivedImageAsText) {
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  FileReport report = reportBytes(receivedImage(12, table.records[11].key), &view);
  EXPECT_EQ(xrit::renderReportText(report), R"j(file: in.lrit
  kind: XRIT file
  size: 262 bytes
  file type: 0 (image)
  total header length: 162 bytes
  data field length: 800 bits (100 bytes)
  key index: 12
  annotation: IMG_DK01VIS_201907220810_003
  time stamp: 2019-07-22T08:10:06.948Z
  key table entries: 4, 12
  picture: JPEG, with the key of entry 12
  record 1 at offset 0: type 0 (primary header), 16 bytes
    file type code: 0
    file type: image
    total header length: 162
    data field bits: 800
  record 2 at offset 16: type 1 (image structure), 9 bytes
    bits per pixel: 8
    columns: 2200
    lines: 220
    compression flag: 2
    compression: lossy
  record 3 at offset 25: type 2 (image navigation), 51 bytes
    projection name: GEOS(128.2)
    column scaling factor: 40932549
    line scaling factor: -40932549
    column offset: 1375
    line offset: -1375
  record 4 at offset 76: type 3 (image data function), 31 bytes
    text: $HALFTONE:=8\r\n0:=330.05254\r\n
  record 5 at offset 107: type 4 (annotation), 31 bytes
    text: IMG_DK01VIS_201907220810_003
  record 6 at offset 138: type 5 (time stamp), 10 bytes
    p field: 64
    days: 22482
    milliseconds: 29406948
    time: 2019-07-22T08:10:06.948Z
  record 7 at offset 148: type 7 (key header), 7 bytes
    key index: 12
  record 8 at offset 155: type 128 (mission-specific), 7 bytes
    bytes hex: 03 0A 01 B9
    segment number: 3
    segment count: 10
    segment first line: 441
)j");
}

TEST(HeaderReport, ReceivedImageAsJson) {
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  FileReport report = reportBytes(receivedImage(12, table.records[11].key), &view);
  EXPECT_EQ(
      xrit::renderReportJson(report),
      R"j({"file":"in.lrit","kind":"xrit","status":"ok","size":262,"file_type_code":0,)j"
      R"j("file_type":"image","total_header_length":162,"data_field_bits":800,)j"
      R"j("data_field_bytes":100,"key_index":12,"encrypted":true,)j"
      R"j("annotation":"IMG_DK01VIS_201907220810_003","time_stamp":"2019-07-22T08:10:06.948Z",)j"
      R"j("key_table":{"entries":[4,12],"picture":"JPEG","picture_entry":12},)j"
      R"j("headers_truncated":false,"records_not_shown":0,"records":[)j"
      R"j({"offset":0,"type":0,"length":16,"name":"primary header","decoded":true,)j"
      R"j("file_type_code":0,"file_type":"image","total_header_length":162,"data_field_bits":800},)j"
      R"j({"offset":16,"type":1,"length":9,"name":"image structure","decoded":true,)j"
      R"j("bits_per_pixel":8,"columns":2200,"lines":220,"compression_flag":2,"compression":"lossy"},)j"
      R"j({"offset":25,"type":2,"length":51,"name":"image navigation","decoded":true,)j"
      R"j("projection_name":"GEOS(128.2)","column_scaling_factor":40932549,)j"
      R"j("line_scaling_factor":-40932549,"column_offset":1375,"line_offset":-1375},)j"
      R"j({"offset":76,"type":3,"length":31,"name":"image data function","decoded":true,)j"
      R"j("text":"$HALFTONE:=8\r\n0:=330.05254\r\n"},)j"
      R"j({"offset":107,"type":4,"length":31,"name":"annotation","decoded":true,)j"
      R"j("text":"IMG_DK01VIS_201907220810_003"},)j"
      R"j({"offset":138,"type":5,"length":10,"name":"time stamp","decoded":true,"p_field":64,)j"
      R"j("days":22482,"milliseconds":29406948,"time":"2019-07-22T08:10:06.948Z"},)j"
      R"j({"offset":148,"type":7,"length":7,"name":"key header","decoded":true,"key_index":12},)j"
      R"j({"offset":155,"type":128,"length":7,"name":"mission-specific","decoded":true,)j"
      R"j("bytes_hex":"03 0A 01 B9","segment_number":3,"segment_count":10,)j"
      R"j("segment_first_line":441}]})j"
      "\n");
}

TEST(HeaderReport, NotDecodedRecordIsShownByNumberAndLength) {
  Bytes file = makeXritFile({{headerRecord(5, 9), keyHeader(0)}, Bytes(8, 1), {}, {}});
  std::string text = xrit::renderReportText(reportBytes(file));
  EXPECT_NE(text.find("  record 2 at offset 16: type 5 (time stamp), 12 bytes, not decoded: a "
                      "time stamp is 10 bytes long\n  record 3"),
            std::string::npos)
      << text;
  std::string json = xrit::renderReportJson(reportBytes(file));
  EXPECT_NE(json.find(R"j({"offset":16,"type":5,"length":12,"name":"time stamp","decoded":false,)j"
                      R"j("problem":"not decoded: a time stamp is 10 bytes long"})j"),
            std::string::npos)
      << json;
}

TEST(HeaderReport, TextsAndPathsAreEscaped) {
  Bytes file = makeXritFile(
      {{xrit::fixtures::textRecord(4, "A\x1b[2J\nB\\\xff\"Z"), keyHeader(1)}, Bytes(8, 1), {}, {}});
  FileReport report = reportBytes(file, nullptr, "in\n\x1b.lrit");
  std::string text = xrit::renderReportText(report);
  EXPECT_EQ(text.rfind("file: in\\n\\x1b.lrit\n", 0), 0u) << text;
  // A backslash shows as it is (a Windows path is shown as written); a byte
  // that is not UTF-8 shows as its number.
  EXPECT_NE(text.find("\n  annotation: A\\x1b[2J\\nB\\\\xff\"Z\n"), std::string::npos) << text;
  std::string json = xrit::renderReportJson(report);
  EXPECT_EQ(json.rfind(R"j({"file":"in\n\u001b.lrit",)j", 0), 0u) << json;
  EXPECT_NE(json.find(R"j("annotation":"A\u001b[2J\nB\\\ufffd\"Z",)j"), std::string::npos) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
  EXPECT_EQ(json.back(), '\n');
}

}  // namespace
