#include "utils/Tovimar/report/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cipher/des.h"
#include "fixtures.h"
#include "report_fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/decryption.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/text/json.h"

namespace {

using xrit::FileReport;
using xrit::ReportedKind;
using xrit::ReportStatus;
using xrit::fixtures::Bytes;
using xrit::fixtures::headerRecord;
using xrit::fixtures::keyHeader;
using xrit::fixtures::makeXritFile;
using xrit::testing::receivedImage;
using xrit::testing::reportBytes;
using xrit::testing::SharedIndexTable;

// An input read as a stream that stays open after its last byte: a read
// that asks for more than is left would wait forever, so it is flagged.
struct OpenStream {
  Bytes bytes;
  size_t position = 0;
  bool waited = false;
  xrit::ReportRead reader() {
    return [this](uint8_t* data, size_t size) -> std::optional<size_t> {
      size_t n = std::min(size, bytes.size() - position);
      if (n < size) waited = true;
      std::memcpy(data, bytes.data() + position, n);
      position += n;
      return n;
    };
  }
};

ReportStatus statusOf(xrit::XritStatus status) {
  switch (status) {
    case xrit::XritStatus::damagedHeader:
      return ReportStatus::damagedHeader;
    case xrit::XritStatus::noKeyHeader:
      return ReportStatus::noKeyHeader;
    case xrit::XritStatus::dataFieldExceedsFile:
      return ReportStatus::dataFieldExceedsFile;
    case xrit::XritStatus::ok:
      break;
  }
  return ReportStatus::ok;
}

// The verdict is Tovimar's, and the records are decoded as far as they go.
TEST(HeaderReport, VerdictsAndRecordsOfDamagedFiles) {
  struct Case {
    const char* name;
    xrit::fixtures::XritLayout layout;
    ReportStatus status;
    std::vector<std::string> records;  // "type:decoded" per listed record, after the primary
    std::string problem;               // the last listed record's
  };
  const Bytes field(24, 0x42);
  const Case cases[] = {
      {"time stamp of 12 bytes: shown by number and length, the rest decoded",
       {{headerRecord(5, 9), keyHeader(3), xrit::fixtures::segmentRecord(1, 2, 3)}, field, {}, {}},
       ReportStatus::ok,
       {"5:0", "7:1", "128:1"},
       ""},
      {"time stamp with another P-field",
       {{Bytes{5, 0, 10, 0x41, 0, 1, 0, 0, 0, 0}, keyHeader(3)}, field, {}, {}},
       ReportStatus::ok,
       {"5:0", "7:1"},
       ""},
      {"image structure of 10 bytes, navigation of 50",
       {{headerRecord(1, 7), headerRecord(2, 47), keyHeader(3)}, field, {}, {}},
       ReportStatus::ok,
       {"1:0", "2:0", "7:1"},
       ""},
      {"record of 2 bytes before the key header",
       {{headerRecord(1, 6), Bytes{3, 0, 2}, keyHeader(3)}, field, {}, {}},
       ReportStatus::damagedHeader,
       {"1:1", "3:0"},
       "shorter than 3 bytes: the walk stops here"},
      {"record past the headers after the key header: Tovimar stops before it",
       {{keyHeader(3), Bytes{6, 0, 50, 1, 2}}, field, {}, {}},
       ReportStatus::ok,
       {"7:1", "6:0"},
       "runs past the end of the headers: the walk stops here"},
      {"key header of 6 bytes",
       {{Bytes{7, 0, 6, 0, 0, 3}, keyHeader(3)}, field, {}, {}},
       ReportStatus::damagedHeader,
       {"7:0", "7:1"},
       ""},
      {"no key header",
       {{headerRecord(1, 6), xrit::fixtures::textRecord(4, "x")}, field, {}, {}},
       ReportStatus::noKeyHeader,
       {"1:1", "4:1"},
       ""},
      {"total header length below 16",
       {{keyHeader(3)}, field, 15, {}},
       ReportStatus::damagedHeader,
       {},
       ""},
      {"total header length past the end",
       {{keyHeader(3)}, field, 1000, {}},
       ReportStatus::damagedHeader,
       {},
       ""},
      {"data field past the end",
       {{keyHeader(3)}, field, {}, 8 * 25},
       ReportStatus::dataFieldExceedsFile,
       {"7:1"},
       ""},
      {"negative data field length",
       {{keyHeader(3)}, field, {}, uint64_t{1} << 63},
       ReportStatus::dataFieldExceedsFile,
       {"7:1"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = makeXritFile(c.layout);
    FileReport report = reportBytes(file);
    EXPECT_EQ(report.status, statusOf(xrit::parseXritFile(file).status));
    EXPECT_EQ(report.status, c.status);
    std::vector<std::string> records;
    for (size_t i = 1; i < report.xrit.records.size(); ++i) {
      const xrit::RecordReport& r = report.xrit.records[i];
      records.push_back(std::to_string(r.type) + ":" + (r.decoded ? "1" : "0"));
      EXPECT_EQ(r.decoded, r.problem.empty()) << r.problem;
      if (!r.decoded) {
        EXPECT_TRUE(r.fields.empty());
      }
    }
    EXPECT_EQ(records, c.records);
    if (!c.problem.empty()) {
      EXPECT_EQ(report.xrit.records.back().problem, c.problem);
    }
    std::string text = xrit::renderReportText(report);
    std::string error = std::string("\n  error: ") + xrit::reportStatusMessage(c.status) + "\n";
    EXPECT_EQ(text.find(error) != std::string::npos, c.status != ReportStatus::ok) << text;
  }
}

TEST(HeaderReport, TimeStamps) {
  const struct {
    uint16_t days;
    uint32_t ms;
    std::optional<std::string> time;
  } cases[] = {
      {0, 0, "1958-01-01T00:00:00.000Z"},
      {0x57D2, 0x01C0B6E4, "2019-07-22T08:10:06.948Z"},
      {5294, 86400500, "1972-06-30T23:59:60.500Z"},  // a leap second
      {65535, 86399999, "2137-06-06T23:59:59.999Z"},
      {100, 86401000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    Bytes file = makeXritFile(
        {{xrit::fixtures::timeStampRecord(c.days, c.ms), keyHeader(1)}, Bytes(8, 1), {}, {}});
    FileReport report = reportBytes(file);
    EXPECT_EQ(report.xrit.timeStamp, c.time);
    EXPECT_EQ(report.xrit.records[1].decoded, c.time.has_value());
  }
}

TEST(HeaderReport, KeyIndexZeroShowsTheFieldAsItStands) {
  Bytes clear = xrit::fixtures::jpegLikeData(40);
  FileReport report = reportBytes(makeXritFile({{keyHeader(0)}, clear, {}, {}}));
  EXPECT_EQ(report.status, ReportStatus::ok);
  EXPECT_EQ(report.xrit.clearPicture, xrit::PictureKind::jpeg);
  std::string text = xrit::renderReportText(report);
  EXPECT_NE(text.find("\n  key index: 0 (the data field is not encrypted)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  data field as it stands: JPEG\n"), std::string::npos);
  EXPECT_NE(xrit::renderReportJson(report).find(R"j("key_index":0,"encrypted":false,)j"),
            std::string::npos);
}

TEST(HeaderReport, KeyTableWithoutTheKeyIndexOrTheRightKey) {
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  FileReport absent = reportBytes(receivedImage(31, table.records[11].key), &view);
  EXPECT_TRUE(absent.xrit.tableEntries.empty());
  FileReport wrongKey = reportBytes(receivedImage(12, 0x0123456789ABCDEFull), &view);
  EXPECT_EQ(wrongKey.xrit.tableEntries, (std::vector<size_t>{4, 12}));
  EXPECT_EQ(wrongKey.xrit.pictureEntry, std::nullopt);
  EXPECT_NE(
      xrit::renderReportText(wrongKey).find("\n  picture: none: no key of the table gives one\n"),
      std::string::npos);
  EXPECT_NE(xrit::renderReportJson(absent).find(R"j("key_table":{"entries":[],"picture":"none"})j"),
            std::string::npos);
  // The entries that hold the key index, never read as a count of them.
  EXPECT_NE(xrit::renderReportText(absent).find("\n  key table entry: none holds this key index\n"),
            std::string::npos);
  // A table of 5 entries (count 5) walks those only, as Tovimar does.
  Bytes five = xrit::fixtures::makeKeyTable(std::span(table.records).first(5));
  xrit::KeyTableView fiveView{five};
  FileReport first5 = reportBytes(receivedImage(12, table.records[11].key), &fiveView);
  EXPECT_EQ(first5.xrit.tableEntries, std::vector<size_t>{4});
  EXPECT_NE(xrit::renderReportText(first5).find("\n  key table entry: 4\n"), std::string::npos);
}

// A report and a decryption of the same file with the same key table agree:
// the entries the report lists are those the -7 reason names, and the entry
// whose key gives the picture is the one the decryption reaches after its
// refused attempts.
TEST(HeaderReport, AgreesWithTheDecryptionOnTheSameTable) {
  xrit::testing::TempDir dir;
  SharedIndexTable table;
  const std::string tablePath = dir.file("keys.dec");
  ASSERT_TRUE(xrit::fixtures::writeFile(tablePath, table.bytes));
  xrit::KeyTableView view{table.bytes};
  const struct {
    uint64_t key;
    std::optional<size_t> pictureEntry;
  } cases[] = {
      {table.records[11].key, 12},
      {table.records[3].key, 4},
      {0x0123456789ABCDEFull, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pictureEntry.value_or(0));
    const std::string path = dir.file("in.lrit");
    ASSERT_TRUE(xrit::fixtures::writeFile(path, receivedImage(12, c.key)));
    FileReport report = xrit::reportFile(path, &view);
    xrit::DecryptRequest request;
    request.xritPath = path;
    request.keyTablePath = tablePath;
    request.output = dir.file("out.jpg");
    xrit::DecryptResult result = xrit::decryptXritFile(request);
    EXPECT_EQ(report.xrit.tableEntries, (std::vector<size_t>{4, 12}));
    EXPECT_EQ(report.xrit.pictureEntry, c.pictureEntry);
    ASSERT_EQ(result.keyFound, c.pictureEntry.has_value());
    if (c.pictureEntry) {
      EXPECT_EQ(result.status, xrit::TovimarStatus::ok);
      EXPECT_EQ(report.xrit.tableEntries[static_cast<size_t>(result.failedAttempts)],
                *c.pictureEntry);
      EXPECT_EQ(result.picture, report.xrit.picture);
    } else {
      EXPECT_EQ(result.status, xrit::TovimarStatus::noKey);
      EXPECT_EQ(result.failedAttempts, 2);
      EXPECT_EQ(result.keyReason, "key index 12 is in entries 4 and 12 of " + tablePath +
                                      ", and neither key gives a picture");
    }
  }
}

std::vector<std::string> keyForms(uint64_t key) {
  char upper[17], lower[17], spaced[24];
  std::snprintf(upper, sizeof upper, "%016llX", static_cast<unsigned long long>(key));
  std::snprintf(lower, sizeof lower, "%016llx", static_cast<unsigned long long>(key));
  std::string s;
  for (int i = 0; i < 16; i += 2) s += std::string(i ? " " : "") + upper[i] + upper[i + 1];
  std::snprintf(spaced, sizeof spaced, "%s", s.c_str());
  return {upper,
          lower,
          spaced,
          std::to_string(key),
          std::string(upper).substr(0, 8),
          std::string(lower).substr(8)};
}

// Keys with distinctive bytes: none of their forms appears in any report.
TEST(HeaderReport, NeverShowsAKeyByte) {
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(11);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].key = 0xC0FFEE00DEAD0000ull + 0x0101010101ull * i;
  }
  records[7].keyIndex = 77;
  Bytes table = xrit::fixtures::makeKeyTable(records);
  xrit::KeyTableView view{table};
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  Bytes clear = xrit::fixtures::jpegLikeData(64);
  const Bytes inputs[] = {
      table,
      xrit::fixtures::makeKeyMessage(station, records),
      makeXritFile({{keyHeader(77)}, xrit::fixtures::encrypt(clear, records[7].key), {}, {}}),
      makeXritFile({{keyHeader(0)}, clear, {}, {}}),
  };
  for (const Bytes& input : inputs) {
    FileReport report = reportBytes(input, &view);
    ASSERT_EQ(report.status, ReportStatus::ok);
    std::string shown = xrit::renderReportText(report) + xrit::renderReportJson(report);
    for (const auto& record : records) {
      for (const std::string& form : keyForms(record.key)) {
        EXPECT_EQ(shown.find(form), std::string::npos) << form << " in\n" << shown;
      }
    }
    // Nor the decrypted start of the field, in any form.
    uint64_t start = 0;
    for (int i = 0; i < 8; ++i) start = start << 8 | clear[i];
    for (const std::string& form : keyForms(start)) {
      EXPECT_EQ(shown.find(form), std::string::npos) << form;
    }
  }
}

// A key table of entry count 0 whose first key index makes its first bytes a
// primary header: the first key lies where the two lengths are.
TEST(HeaderReport, KeyTableThatStartsLikeAPrimaryHeaderIsAKeyTable) {
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(6);
  records[0] = {0x10A5, 0x8899AABBCCDDEEFFull};
  Bytes table = xrit::fixtures::makeKeyTable(records, 0);
  ASSERT_EQ(Bytes(table.begin(), table.begin() + 4), (Bytes{0, 0, 0x10, 0xA5}));
  OpenStream stream{table};
  const FileReport reports[] = {
      reportBytes(table, nullptr, "k.dec"),
      xrit::reportInput("-", std::nullopt, stream.reader(), nullptr),
  };
  for (const FileReport& report : reports) {
    SCOPED_TRACE(report.path);
    EXPECT_EQ(report.kind, ReportedKind::keyTable);
    EXPECT_EQ(report.keyTable.entryCount, 0u);
    std::string shown = xrit::renderReportText(report) + xrit::renderReportJson(report);
    EXPECT_EQ(shown.find("header"), std::string::npos) << shown;
    for (const auto& record : records) {
      for (const std::string& form : keyForms(record.key)) {
        EXPECT_EQ(shown.find(form), std::string::npos) << form << " in\n" << shown;
      }
    }
  }
  // A real XRIT file of 302 bytes is still one, from a file and a stream.
  Bytes xrit302 = makeXritFile({{keyHeader(3)}, Bytes(302 - 23, 1), {}, {}});
  OpenStream xritStream{xrit302};
  EXPECT_EQ(reportBytes(xrit302).kind, ReportedKind::xritFile);
  FileReport streamed = xrit::reportInput("-", std::nullopt, xritStream.reader(), nullptr);
  EXPECT_EQ(streamed.kind, ReportedKind::xritFile);
  EXPECT_EQ(streamed.xrit.keyIndex, 3u);
  EXPECT_FALSE(xritStream.waited);
}

TEST(HeaderReport, ACipherThatCannotBeSetUpIsNoMissingKey) {
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  Bytes file = receivedImage(12, table.records[11].key);
  DES::failOpensForTesting(0, 1);
  FileReport report = reportBytes(file, &view);
  DES::failOpensForTesting(0, 0);
  EXPECT_EQ(report.status, ReportStatus::cipherFailed);
  EXPECT_EQ(xrit::statusCode(xrit::reportTovimarStatus(report.status)), -8);
  EXPECT_FALSE(report.reason.empty());
  EXPECT_EQ(report.xrit.tableEntries, (std::vector<size_t>{4, 12}));
  std::string text = xrit::renderReportText(report);
  EXPECT_NE(text.find("\n  error: Can not set up the DES cipher\n  reason: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n  picture: unknown: the DES cipher cannot be set up\n"), std::string::npos)
      << text;
  std::string json = xrit::renderReportJson(report);
  EXPECT_NE(json.find(R"j("status":"cipher_failed","error":"Can not set up the DES cipher",)j"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"j("key_table":{"entries":[4,12],"picture":"unknown"})j"), std::string::npos)
      << json;
}

TEST(HeaderReport, BigHeadersOfTinyRecordsTakeAReadPerPiece) {
  std::vector<Bytes> records(1'000'000, Bytes{6, 0, 3});
  records.push_back(keyHeader(5));
  Bytes file = makeXritFile({records, Bytes(8, 1), {}, {}});
  size_t reads = 0, position = 0;
  FileReport report = xrit::reportInput(
      "-", std::nullopt,
      [&](uint8_t* data, size_t size) -> std::optional<size_t> {
        ++reads;
        size_t n = std::min(size, file.size() - position);
        std::memcpy(data, file.data() + position, n);
        position += n;
        return n;
      },
      nullptr);
  EXPECT_EQ(report.status, ReportStatus::ok);
  EXPECT_EQ(report.xrit.keyIndex, 5u);
  EXPECT_LE(reads, file.size() / (64 * 1024) + 4);
}

TEST(HeaderReport, KeyTables) {
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(2);
  FileReport full = reportBytes(xrit::fixtures::makeKeyTable(records), nullptr, "k.dec");
  EXPECT_EQ(xrit::renderReportText(full),
            "file: k.dec\n  kind: key table\n  size: 302 bytes\n  entry count: 30\n"
            "  key indexes: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
            "27 28 29 30\n");
  FileReport odd = reportBytes(xrit::fixtures::makeKeyTable(records, 3), nullptr, "k.dec");
  EXPECT_EQ(xrit::renderReportJson(odd),
            R"j({"file":"k.dec","kind":"key_table","status":"ok","size":302,"entry_count":3,)j"
            R"j("key_indexes":[1,2,3]})j"
            "\n");
  EXPECT_NE(xrit::renderReportText(odd).find("  entry count: 3 (not 30)\n"), std::string::npos);
}

TEST(HeaderReport, KeyMessagesAndTheirLeadingBytes) {
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const struct {
    Bytes leading;
    std::optional<std::string> time;
  } cases[] = {
      {{0x20, 0x11, 0x02, 0x09, 0x07, 0x30, 0x00, 0x00}, "2011-02-09T07:30:00"},
      {{0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x59, 0x99}, "2024-02-29T23:59:59"},
      {{0x20, 0x23, 0x02, 0x29, 0x00, 0x00, 0x00, 0x00}, std::nullopt},  // no 29 February
      {{0x20, 0x11, 0x13, 0x09, 0x07, 0x30, 0x00, 0x00}, std::nullopt},  // month 13
      {{0x20, 0x11, 0x02, 0x09, 0x24, 0x00, 0x00, 0x00}, std::nullopt},  // hour 24
      {{0x20, 0x11, 0x02, 0x09, 0x07, 0x30, 0x00, 0x0A}, std::nullopt},  // not BCD
      {{0x4B, 0x4D, 0x53, 0x47, 0x00, 0x01, 0x00, 0x1E}, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes message = xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleEntries(4));
    std::copy(c.leading.begin(), c.leading.end(), message.begin());
    FileReport report = reportBytes(message, nullptr, "m.bin");
    ASSERT_EQ(report.kind, ReportedKind::keyMessage);
    EXPECT_EQ(report.keyMessage.applicationTime, c.time);
    EXPECT_EQ(report.keyMessage.keyIndexes.size(), 30u);
    EXPECT_EQ(report.keyMessage.keyIndexes[29], 30u);
  }
  Bytes message = xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleEntries(4));
  std::copy_n(cases[0].leading.begin(), 8, message.begin());
  std::string text = xrit::renderReportText(reportBytes(message, nullptr, "m.bin"));
  EXPECT_NE(text.find("  kind: key message\n  size: 550 bytes\n  leading bytes: 20 11 02 09 07 "
                      "30 00 00\n  application time: 2011-02-09T07:30:00\n  key indexes: 1 2 3 "),
            std::string::npos)
      << text;
  EXPECT_NE(
      xrit::renderReportJson(reportBytes(message, nullptr, "m.bin"))
          .find(
              R"j("leading_bytes":"2011020907300000","application_time":"2011-02-09T07:30:00","key_indexes":[1,2,)j"),
      std::string::npos);
}

TEST(HeaderReport, UnreadableFiles) {
  xrit::testing::TempDir dir;
  for (const std::string& path : {dir.file("missing.lrit"), dir.path()}) {
    FileReport report = xrit::reportFile(path, nullptr);
    EXPECT_EQ(report.status, ReportStatus::cannotRead);
    // The system's own words for it come last.
    EXPECT_FALSE(report.reason.empty());
    const std::string text = xrit::renderReportText(report);
    EXPECT_EQ(text.rfind("file: ", 0), 0u) << text;
    EXPECT_NE(text.find("\n  kind: unknown\n  error: Can not found XRIT data input file path\n"
                        "  reason: "),
              std::string::npos)
        << text;
    const std::string json = xrit::renderReportJson(report);
    EXPECT_EQ(
        json.rfind(
            R"j({"file":)j" + xrit::jsonString(path) +
                R"j(,"kind":"unknown","status":"cannot_read","error":"Can not found XRIT data input file path","reason":")j",
            0),
        0u)
        << json;
  }
  // A read error after the first bytes.
  size_t calls = 0;
  FileReport failed = xrit::reportInput(
      "x", std::nullopt,
      [&](uint8_t* data, size_t size) -> std::optional<size_t> {
        if (calls++ > 0) return std::nullopt;
        Bytes head = makeXritFile({{keyHeader(1)}, Bytes(8, 1), {}, {}});
        std::memcpy(data, head.data(), std::min(size, size_t{16}));
        return std::min(size, size_t{16});
      },
      nullptr);
  EXPECT_EQ(failed.status, ReportStatus::cannotRead);
}

TEST(HeaderReport, RegularFileThroughFileIo) {
  xrit::testing::TempDir dir;
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  Bytes file = receivedImage(12, table.records[11].key);
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("a.lrit"), file));
  FileReport fromDisk = xrit::reportFile(dir.file("a.lrit"), &view);
  FileReport inMemory = reportBytes(file, &view, dir.file("a.lrit"));
  EXPECT_EQ(xrit::renderReportJson(fromDisk), xrit::renderReportJson(inMemory));
  EXPECT_EQ(fromDisk.xrit.pictureEntry, 12u);
}

// A stream is read only as far as the report needs: the headers, and the
// 16 bytes of field that the key test decrypts.
TEST(HeaderReport, StreamsAreReadOnlyToTheDeclaredEnd) {
  SharedIndexTable table;
  xrit::KeyTableView view{table.bytes};
  const struct {
    const char* name;
    Bytes bytes;
    const xrit::KeyTableView* table;
    size_t read;
    ReportStatus status;
  } cases[] = {
      {"XRIT file with a table", receivedImage(12, table.records[11].key), &view, 162 + 16,
       ReportStatus::ok},
      {"XRIT file without a table", receivedImage(12, table.records[11].key), nullptr, 162,
       ReportStatus::ok},
      {"short field", makeXritFile({{keyHeader(0)}, Bytes(5, 0xFF), {}, {}}), nullptr, 23 + 5,
       ReportStatus::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStream stream{c.bytes};
    FileReport report = xrit::reportInput("-", std::nullopt, stream.reader(), c.table);
    EXPECT_EQ(report.status, c.status);
    EXPECT_FALSE(stream.waited);
    EXPECT_EQ(stream.position, c.read);
  }
  // Ends inside the headers, after the key header, and inside the field.
  Bytes file = receivedImage(12, table.records[11].key);
  const struct {
    size_t cut;
    ReportStatus status;
  } cuts[] = {{10, ReportStatus::damagedHeader},
              {100, ReportStatus::damagedHeader},
              {158, ReportStatus::damagedHeader},
              {170, ReportStatus::dataFieldExceedsFile}};
  for (const auto& c : cuts) {
    OpenStream stream{Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(c.cut))};
    EXPECT_EQ(xrit::reportInput("-", std::nullopt, stream.reader(), &view).status, c.status)
        << c.cut;
  }
  // Key files from a stream, told by where they end.
  OpenStream tableStream{table.bytes};
  EXPECT_EQ(xrit::reportInput("-", std::nullopt, tableStream.reader(), nullptr).kind,
            ReportedKind::keyTable);
}

TEST(HeaderReport, EndlessInputsAreReadBounded) {
  // /dev/zero: a first record of length 0.
  uint64_t delivered = 0;
  auto zeros = [&](uint8_t* data, size_t size) -> std::optional<size_t> {
    std::memset(data, 0, size);
    delivered += size;
    return size;
  };
  FileReport zero = xrit::reportInput("/dev/zero", std::nullopt, zeros, nullptr);
  EXPECT_EQ(zero.status, ReportStatus::damagedHeader);
  EXPECT_LE(delivered, 551u);

  // A total header length of 4 GiB - 1 and headers that go on and on: long
  // text records, walked for 16 MiB and then given up.
  delivered = 0;
  Bytes primary = makeXritFile({{}, {}, 0xFFFFFFFFu, 0});
  auto endless = [&](uint8_t* data, size_t size) -> std::optional<size_t> {
    for (size_t i = 0; i < size; ++i, ++delivered) {
      if (delivered < 16) {
        data[i] = primary[delivered];
        continue;
      }
      uint64_t at = (delivered - 16) % 65535;
      data[i] = at == 0 ? 6 : at < 3 ? 0xFF : 'x';
    }
    return size;
  };
  FileReport huge = xrit::reportInput("-", std::nullopt, endless, nullptr);
  EXPECT_EQ(huge.status, ReportStatus::ok);
  EXPECT_TRUE(huge.xrit.headersTruncated);
  EXPECT_EQ(huge.xrit.keyIndex, std::nullopt);
  EXPECT_LE(delivered, xrit::kMaxReportedHeaderBytes + 65535);
  ASSERT_GT(huge.xrit.records.size(), 2u);
  const xrit::RecordReport& text = huge.xrit.records[1];
  ASSERT_EQ(text.fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(text.fields[0].value).size(), xrit::kMaxReportedTextBytes);
  EXPECT_EQ(text.fields[1].name, "text_truncated");
  EXPECT_NE(xrit::renderReportText(huge).find(
                "\n  headers truncated: only the first 16 MiB of the headers are walked\n"),
            std::string::npos);
}

TEST(HeaderReport, ManyRecordsAreWalkedButNotAllListed) {
  std::vector<Bytes> records(1500, headerRecord(6, 0));
  records.push_back(keyHeader(9));
  records.push_back(headerRecord(200, 100, 0xAB));
  FileReport report = reportBytes(makeXritFile({records, Bytes(8, 1), {}, {}}));
  EXPECT_EQ(report.status, ReportStatus::ok);
  EXPECT_EQ(report.xrit.keyIndex, 9u);
  EXPECT_EQ(report.xrit.records.size(), xrit::kMaxReportedRecords);
  EXPECT_EQ(report.xrit.recordsNotShown, 1503 - xrit::kMaxReportedRecords);
  // A long mission-specific record shows its first 64 bytes.
  FileReport longRecord =
      reportBytes(makeXritFile({{headerRecord(200, 100, 0xAB), keyHeader(1)}, {}, {}, {}}));
  const auto& fields = longRecord.xrit.records[1].fields;
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(fields[0].value).size(), 64u * 3 - 1);
  EXPECT_EQ(fields[1].name, "bytes_truncated");
}

}  // namespace
