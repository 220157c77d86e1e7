// --info and --json: the header report on XRIT files, key tables and key
// messages, with a key table's entries and picture, past damaged or missing
// files; and no mode of either program ever shows a key byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options_e2e.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

// A path as the header report's JSON form shows it: a backslash (a Windows
// folder separator) doubled. Its text shows the path as it is.
std::string jsonShown(const std::string& path) {
  std::string text;
  for (char c : path) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text;
}

// Every way a program could show `key`: its hex digits in either case, whole
// or as bytes apart, any 4 bytes of it in a row, and the decimal value of
// the whole key or of any 4 bytes of it in a row (as a header field would
// show them).
void expectNoKeyIn(const std::string& text, uint64_t key, const std::string& where) {
  std::vector<std::string> forms = {std::to_string(key)};
  for (int shift = 0; shift <= 32; shift += 8) {
    forms.push_back(std::to_string(static_cast<uint32_t>(key >> shift)));
  }
  for (const char* digits : {"0123456789ABCDEF", "0123456789abcdef"}) {
    std::string whole, spaced;
    for (int i = 7; i >= 0; --i) {
      uint8_t byte = static_cast<uint8_t>(key >> (8 * i));
      std::string pair{digits[byte >> 4], digits[byte & 15]};
      whole += pair;
      spaced += pair + (i > 0 ? " " : "");
    }
    forms.push_back(spaced);
    for (size_t start = 0; start + 8 <= whole.size(); start += 2) {
      forms.push_back(whole.substr(start, 8));
    }
  }
  for (const std::string& form : forms) {
    EXPECT_FALSE(contains(text, form)) << where << " shows a key as " << form << ":\n" << text;
  }
}

TEST_F(OptionsTest, InfoOnReceivedShapedFilesTablesAndMessages) {
  RunResult text = runProgram(TOVIMAR_PATH, {"--info", xritPath, tablePath, messagePath});
  EXPECT_EQ(text.status, 0) << text.out;
  for (const char* part : {
           "file: ",
           "  kind: XRIT file\n",
           "  key index: 23\n",
           "  annotation: IMG_FD_047_IR105_20190722_075006_01.lrit\n",
           "  time stamp: 2019-07-22T08:10:06.948Z\n",
           "projection name: GEOS(+140.7)",
           "line scaling factor: -40932549\n",
           "line offset: -232\n",
           "text: $HALFTONE:=8\n",
           "segment number: 3\n",
           "segment count: 10\n",
           "segment first line: 929\n",
           "  kind: key table\n",
           "  entry count: 30\n",
           "  key indexes: 23 7 23 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115 116 "
           "117 118 119 120 121 122 123 124 125 126 127\n",
           "  kind: key message\n",
           "  leading bytes: 4B 4D 53 47 00 01 00 1E\n",
       }) {
    EXPECT_TRUE(contains(text.out, ownLines(part))) << "no \"" << part << "\" in\n" << text.out;
  }
  EXPECT_EQ(text.out.rfind(ownLines("file: " + xritPath + "\n"), 0), 0u) << text.out;

  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", xritPath, tablePath});
  EXPECT_EQ(json.status, 0) << json.out;
  for (const char* part : {
           "\"kind\":\"xrit\",\"status\":\"ok\"",
           "\"key_index\":23,\"encrypted\":true",
           "\"annotation\":\"IMG_FD_047_IR105_20190722_075006_01.lrit\"",
           "\"time_stamp\":\"2019-07-22T08:10:06.948Z\"",
           "\"p_field\":64,\"days\":22482,\"milliseconds\":29406948",
           "\"segment_number\":3,\"segment_count\":10,\"segment_first_line\":929",
           "\"line_scaling_factor\":-40932549",
           "\"kind\":\"key_table\"",
           "\"entry_count\":30,\"key_indexes\":[23,7,23,101,",
       }) {
    EXPECT_TRUE(contains(json.out, part)) << "no " << part << " in\n" << json.out;
  }
  // One object on one line per file.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 2);
}

TEST_F(OptionsTest, InfoTellsASegmentRecordOfAnotherLayoutFromOneOfSevenBytes) {
  // Type 128 of 13 and 17 bytes, as other services send it, and a 7-byte
  // record of another mission-specific type: none is a segment identification.
  struct Case {
    const char* name;
    Bytes record;
    bool layoutNotKnown;
  } cases[] = {
      {"msg.hrit", xrit::fixtures::headerRecord(128, 10, 0x01), true},
      {"goes.lrit", xrit::fixtures::headerRecord(128, 14, 0x02), true},
      {"other.lrit", Bytes{129, 0, 7, 3, 10, 3, 161}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> records = receivedRecords(kKeyIndex);
    records.back() = c.record;
    const std::string file = write(c.name, makeXritFile({records, Bytes(64, 0x5A), {}, {}}));

    RunResult text = runProgram(TOVIMAR_PATH, {"--info", file});
    EXPECT_EQ(text.status, 0) << text.out;
    const std::string head = "  record 8 at offset 151: type " + std::to_string(c.record[0]) +
                             " (mission-specific), " + std::to_string(c.record.size()) + " bytes\n";
    EXPECT_TRUE(contains(text.out, ownLines(head))) << text.out;
    EXPECT_EQ(
        contains(text.out, ownLines("    segment identification: segment layout not known\n")),
        c.layoutNotKnown)
        << text.out;
    EXPECT_FALSE(contains(text.out, "segment number")) << text.out;

    RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", file});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_EQ(contains(json.out, "\"segment_identification\":\"segment layout not known\"}"),
              c.layoutNotKnown)
        << json.out;
    EXPECT_FALSE(contains(json.out, "segment_number")) << json.out;
  }
}

TEST_F(OptionsTest, InfoWithAKeyTableTellsTheEntriesAndThePicture) {
  const Bytes field = pictureField(kPng, 300);
  const std::string png = write(
      "IMG_P.lrit",
      makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  const std::string missing =
      write("IMG_M.lrit",
            makeXritFile({receivedRecords(99), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", "-k", tablePath, png, missing});
  EXPECT_EQ(json.status, 0) << json.out;
  EXPECT_TRUE(contains(json.out,
                       "\"key_table\":{\"entries\":[1,3],\"picture\":\"PNG\","
                       "\"picture_entry\":3}"))
      << json.out;
  EXPECT_TRUE(contains(json.out, "\"key_table\":{\"entries\":[],\"picture\":\"none\"}"))
      << json.out;

  RunResult text = runProgram(TOVIMAR_PATH, {"--info", "--key-table", tablePath, png});
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_TRUE(contains(text.out, ownLines("  key table entries: 1, 3\n"))) << text.out;
  EXPECT_TRUE(contains(text.out, ownLines("  picture: PNG, with the key of entry 3\n")))
      << text.out;
}

TEST_F(OptionsTest, InfoGoesOnPastADamagedOrMissingFile) {
  const Bytes good = *readFile(xritPath);
  const std::string damaged = write("cut.lrit", Bytes(good.begin(), good.begin() + 100));
  struct Case {
    std::vector<std::string> files;
    const char* message;
    int status;
  };
  const Case cases[] = {
      {{xritPath, damaged, tablePath}, "Invalid XRIT file: damaged header", 253},
      {{xritPath, dir.file("absent.lrit"), tablePath},
       "Can not found XRIT data input file path",
       254},
      {{damaged, dir.file("absent.lrit"), xritPath}, "Invalid XRIT file: damaged header", 253},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--info"};
      if (json) args.push_back("--json");
      args.insert(args.end(), c.files.begin(), c.files.end());
      RunResult result = runProgram(TOVIMAR_PATH, args);
      EXPECT_EQ(result.status, c.status);
      EXPECT_TRUE(contains(result.out, c.message)) << result.out;
      // Every file is reported, in the order given.
      size_t at = 0;
      for (const std::string& file : c.files) {
        std::string head =
            json ? "{\"file\":\"" + jsonShown(file) + "\"" : ownLines("file: " + file + "\n");
        size_t found = result.out.find(head, at);
        EXPECT_NE(found, std::string::npos) << head << " in\n" << result.out;
        if (found != std::string::npos) at = found;
      }
    }
  }

  // A file that cannot be read is reported with the system's reason, as the
  // decrypting run gives it on standard error.
  const std::string absent = dir.file("absent.lrit");
  RunResult text = runProgram(TOVIMAR_PATH, {"--info", absent});
  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", absent});
  EXPECT_EQ(text.status, 254);
  EXPECT_EQ(json.status, 254);
  EXPECT_TRUE(contains(text.out, "  reason: ")) << text.out;
  EXPECT_TRUE(contains(json.out, "\"reason\":\"")) << json.out;
  if (kPosix) {
    EXPECT_TRUE(contains(text.out, "  reason: No such file or directory\n")) << text.out;
  }
}

TEST_F(OptionsTest, InfoOnAKeyMessageWithAnApplicationTime) {
  Bytes message = xrit::fixtures::makeKeyMessage(station, records);
  const uint8_t leading[] = {0x20, 0x11, 0x02, 0x09, 0x07, 0x30, 0x00, 0x00};
  std::copy(std::begin(leading), std::end(leading), message.begin());
  const std::string path = write("dated.bin", message);
  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", path});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(contains(json.out, "\"leading_bytes\":\"2011020907300000\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"application_time\":\"2011-02-09T07:30:00\"")) << json.out;
  EXPECT_TRUE(contains(json.out,
                       "\"key_indexes\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,"
                       "18,19,20,21,22,23,24,25,26,27,28,29,30]"))
      << json.out;
}

TEST_F(OptionsTest, NoModeShowsAKeyByte) {
  ASSERT_EQ(runProgram(LEDRANE_PATH, {messagePath, kStationKey}).status, 0);
  const std::string keyTable = messagePath + ".dec";
  // A key table of fewer than 30 entries, as one made by hand or cut short:
  // Tovimar decrypts with it, and the report must not read its keys as the
  // fields of an XRIT file.
  const std::string shortTable = write(
      "short.dec", makeKeyTable(std::vector<KeyTableEntry>(entries.begin(), entries.begin() + 3)));
  // A key table of entry count 0 whose first key index is 0x10A5 starts like
  // a primary header: its first key lies where the two lengths would.
  std::vector<KeyTableEntry> primaryLikeEntries(entries.begin(), entries.end());
  primaryLikeEntries[0].keyIndex = 0x10A5;
  const std::string primaryLike = write("zero.dec", makeKeyTable(primaryLikeEntries, 0));
  std::vector<std::vector<std::string>> runs = {
      {"--info", xritPath, tablePath, messagePath, keyTable},
      {"--info", "--json", xritPath, tablePath, messagePath, keyTable},
      {"--info", "-k", tablePath, xritPath, tablePath, messagePath},
      {"--info", "--json", "-k", tablePath, xritPath, keyTable},
      {"--info", "--json", "-k", keyTable, xritPath},
      {"--info", "--json", "-k", messagePath, xritPath},
      {xritPath, tablePath},
      {"--xrit", "-o", dir.file("whole.lrit"), xritPath, tablePath},
      {"--picture-name", xritPath, tablePath},
      {xritPath, messagePath},
      {xritPath, keyTable},
      {dir.file("whole.lrit"), tablePath},
      {xritPath, shortTable},
      {"--info", shortTable},
      {"--info", "--json", shortTable},
      {"--info", "--json", "-k", shortTable, xritPath, shortTable},
      {"--info", primaryLike},
      {"--info", "--json", primaryLike},
      {xritPath, primaryLike},
  };
  // The same table at every size a key table read takes it at: cut short,
  // or with more bytes after it.
  for (size_t size : {292u, 301u, 303u, 320u, 1000u}) {
    Bytes bytes = makeKeyTable(primaryLikeEntries, 0);
    bytes.resize(size, 0);
    const std::string sized = write("zero" + std::to_string(size) + ".dec", bytes);
    runs.push_back({"--info", sized});
    runs.push_back({"--info", "--json", sized});
  }
  // The station key is left out: it is given on the command line, and key
  // messages bear it in their names.
  std::vector<uint64_t> keys;
  for (const KeyTableEntry& entry : entries) keys.push_back(entry.key);
  for (const KeyTableEntry& record : records) keys.push_back(record.key);
  for (const auto& args : runs) {
    std::string line = "Tovimar";
    for (const std::string& arg : args) line += " " + arg;
    SCOPED_TRACE(line);
    RunResult result = runProgram(TOVIMAR_PATH, args);
    for (uint64_t key : keys) {
      expectNoKeyIn(result.out, key, "stdout");
      expectNoKeyIn(result.err, key, "stderr");
    }
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {messagePath, kStationKey}, {messagePath, "7E3A61B8D0C4"}, {keyTable, kStationKey}}) {
    RunResult result = runProgram(LEDRANE_PATH, args);
    for (uint64_t key : keys) {
      expectNoKeyIn(result.out, key, "Ledrane stdout");
      expectNoKeyIn(result.err, key, "Ledrane stderr");
    }
  }
}

}  // namespace
