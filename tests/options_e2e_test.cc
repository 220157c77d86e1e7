// The options of both programs, run as a user runs them: the built Ledrane
// and Tovimar on fixture files, checked by their standard output bytes, exit
// status, standard error where it carries a reason or a hint, and the files
// on disk afterwards. The two-argument form's documented messages must come
// out byte for byte whatever option is added; hints and reasons go to
// standard error only; no mode ever shows a key byte.
#include <gtest/gtest.h>

#include <cstdlib>
#ifndef _WIN32
#include <grp.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;
using xrit::fixtures::makeKeyTable;
using xrit::fixtures::makeXritFile;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::exists;
using xrit::testing::kPosix;
using xrit::testing::kSeparator;
using xrit::testing::namesIn;
using xrit::testing::nativePath;
using xrit::testing::ownLines;
using xrit::testing::runProgram;
using xrit::testing::RunResult;
using xrit::testing::TempDir;

// Both usage texts are compared byte for byte, spelling included. Tovimar's ends its lines with a
// bare line feed; Ledrane's below uses carriage return and line feed and ends without a line
// break.
const std::string kTovimarUsage =
    "Usage:\n      Tovimar servicedata(filePath) decryptKeyTable(filePath)\n";
const std::string kLedraneUsage =
    "Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \r\n"
    "     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2";
const std::string kNoKey = "Can not found the coincident KEY INDEX\n";
const std::string kStationKey(xrit::fixtures::kSampleStationKey);

// Keys of distinctive bytes, so that any hex form of one in an output is
// found and cannot be there by chance.
constexpr uint64_t kKey = 0xC1A5E7D3B9F08264ull;
// Stored under the file's key index, this key makes a run try an entry that matches but does not
// open the data. That puts a failure line before the success line in many of the outputs expected
// below.
constexpr uint64_t kWrongKey = 0x9D4B2FE6A87C3115ull;
constexpr uint32_t kKeyIndex = 23;

// Only the line with the file name ends in carriage return and line feed; the lines around it end
// in a line feed. Ledrane, below, ends both its lines with the pair.
std::string tovimarDone(const std::string& output) {
  return "Decryption Successful!\nDecrypted Data File Name: " + output + "\r\nDone.\n";
}
std::string ledraneDone(const std::string& output) {
  return "Output File Path: " + output + "\r\nDone.\r\n";
}

// A path as the header report's JSON form shows it: a backslash (a Windows
// folder separator) doubled. Its text shows the path as it is.
std::string jsonShown(const std::string& path) {
  // Only backslashes are doubled, so a\b comes out as a\\b; a path with a quote or a control
  // character would need more than this.
  std::string text;
  for (char c : path) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A clear data field that starts with `signature`, `size` bytes in all.
Bytes pictureField(Bytes signature, size_t size) {
  Bytes field = std::move(signature);
  // Byte i is i * 37 + 11 cut to 8 bits: after a 4-byte signature the first is 4 * 37 + 11 = 159,
  // or 0x9F. As 37 is odd, the values run through all 256 before they repeat, so neighbouring
  // blocks differ and a misplaced one shows.
  for (size_t i = field.size(); i < size; ++i) field.push_back(static_cast<uint8_t>(i * 37 + 11));
  return field;
}

const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0};
const Bytes kJ2k = {0xFF, 0x4F, 0xFF, 0x51};
const Bytes kJp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A key table of 30 entries, as Ledrane writes them: entries 1 and 3 hold
// the file's key index, the first with a wrong key; the others, indexes
// 101 to 127 with keys of their own.
std::vector<KeyTableEntry> fullTable() {
  // The wrong key stands first under the right index: a run that gave up after the first match
  // would not reach entry 3. Entry 2 has another index and must be passed over, though its key is
  // the same wrong one.
  std::vector<KeyTableEntry> entries = {{kKeyIndex, kWrongKey}, {7, kWrongKey}, {kKeyIndex, kKey}};
  for (uint16_t i = 101; entries.size() < 30; ++i) {
    // The index is mixed into two bytes of the wrong key, bits 40 to 47 and bits 8 to 15, which
    // gives each entry a key of its own. For 101, or 0x65, 2F becomes 4A and 31 becomes 54:
    // 9D4B4AE6A87C5415. The loop stops at 30 entries, after index 127.
    entries.push_back({i, kWrongKey ^ (uint64_t{i} << 40 | uint64_t{i} << 8)});
  }
  return entries;
}

// The header records of a received image segment, with the key header in
// the middle of them, as some services place it.
std::vector<Bytes> receivedRecords(uint32_t keyIndex) {
  // The reports tested below repeat these values: the time stamp's 0x57D2 is 22482 days after 1
  // January 1958, and 0x01C0B6E4 is 29406948 milliseconds, or 8:10:06.948, which gives
  // 2019-07-22T08:10:06.948Z.
  return {xrit::fixtures::imageStructureRecord(8, 3712, 464, 0),
          xrit::fixtures::imageNavigationRecord("GEOS(+140.7)", 40932549, -40932549, 1856, -232),
          xrit::fixtures::textRecord(3, "$HALFTONE:=8"),
          xrit::fixtures::textRecord(4, "IMG_FD_047_IR105_20190722_075006_01.lrit"),
          xrit::fixtures::timeStampRecord(0x57D2, 0x01C0B6E4),
          xrit::fixtures::keyHeader(keyIndex),
          xrit::fixtures::segmentRecord(3, 10, 929)};
}

// Where the key header's key index lies in a file made of `records`.
size_t keyIndexOffset(const std::vector<Bytes>& records) {
  // The records start after the 16 bytes of the primary header. Each begins with a type byte and a
  // two-byte length, so the key index of the record of type 7 lies 3 bytes into it. A list without
  // a key header ends in the exception, not in a wrong offset.
  size_t offset = 16;
  for (const Bytes& record : records) {
    if (record[0] == 7) return offset + 3;
    offset += record.size();
  }
  throw std::runtime_error("no key header");
}

// Every way a program could show `key`: its hex digits in either case, whole
// or as bytes apart, any 4 bytes of it in a row, and the decimal value of
// the whole key or of any 4 bytes of it in a row (as a header field would
// show them).
void expectNoKeyIn(const std::string& text, uint64_t key, const std::string& where) {
  std::vector<std::string> forms = {std::to_string(key)};
  // Five windows of 4 bytes, at shifts 0, 8, 16, 24 and 32, cover every run of 4 bytes in the 8.
  // For kKey the first is 0xB9F08264, searched for as 3119546980.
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
    // The 16 digits give windows at 0, 2, 4, 6 and 8. The unbroken run needs no form of its own,
    // since a text that holds it holds each window too; the spaced form does, as its spaces break
    // the windows up.
    for (size_t start = 0; start + 8 <= whole.size(); start += 2) {
      forms.push_back(whole.substr(start, 8));
    }
  }
  for (const std::string& form : forms) {
    EXPECT_FALSE(contains(text, form)) << where << " shows a key as " << form << ":\n" << text;
  }
}

// Files of one folder with their contents, to show that a run left them as
// they were.
struct Snapshot {
  // contents[i] belongs to names[i], as both follow one pass over the names. With the defaulted
  // comparison, a renamed, added, removed or rewritten file makes two snapshots differ.
  std::vector<std::string> names;
  std::vector<std::optional<Bytes>> contents;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(const std::string& folder) {
  Snapshot snapshot{namesIn(folder), {}};
  for (const std::string& name : snapshot.names) {
    snapshot.contents.push_back(readFile(folder + "/" + name));
  }
  return snapshot;
}

class OptionsTest : public ::testing::Test {
 protected:
  // Every test starts with the same files on the disk: an encrypted XRIT file, a key table that
  // holds its key, and a key message that opens with the sample station key. Table and message are
  // unrelated: the message's records come from sampleEntries, not from fullTable.
  void SetUp() override {
    ASSERT_TRUE(writeFile(
        xritPath,
        makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}})));
    ASSERT_TRUE(writeFile(tablePath, makeKeyTable(entries)));
    ASSERT_TRUE(writeFile(messagePath, xrit::fixtures::makeKeyMessage(station, records)));
  }
  // Throws instead of asserting, as a fatal googletest assertion can only stand in a function that
  // returns void. The parent folders are made first, so a name such as sub/keys works without a
  // call to folder.
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir.file(name);
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(path).parent_path());
    if (!writeFile(path, bytes)) throw std::runtime_error("cannot write " + path);
    return path;
  }
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(dir.file(name)));
    return dir.file(name);
  }

  // Must stay ahead of the three paths below: members are initialised in the order of their
  // declaration, and the paths are built from this one.
  TempDir dir;
  // 1003 bytes: the field ends in a partial block of 3 bytes.
  Bytes clear = pictureField(kJpeg, 1003);
  std::vector<KeyTableEntry> entries = fullTable();
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(77);
  std::string xritPath = dir.file("IMG_FD_047_IR105_20190722_075006_01.lrit");
  std::string tablePath = dir.file("keys.dec");
  std::string messagePath = dir.file("EncyptionKeyMessage_7E3A61B8D0C2.bin");
};

// ---- 1. Help and version

TEST(OptionsHelp, HelpAndVersionGoToStandardOutputWithStatus0) {
  struct Case {
    const char* program;
    const char* name;
  };
  for (const Case& c : {Case{TOVIMAR_PATH, "Tovimar"}, Case{LEDRANE_PATH, "Ledrane"}}) {
    SCOPED_TRACE(c.name);
    // A help option wins over what follows it, as the form with an extra x shows.
    std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"-h", "x"}};
    if (!kPosix) helps.push_back({"/?"});
    std::string first;
    for (const auto& args : helps) {
      SCOPED_TRACE(args[0]);
      RunResult result = runProgram(c.program, args);
      EXPECT_EQ(result.status, 0);
      // rfind from position 0 can match only at the start, so this checks how the text begins.
      EXPECT_EQ(result.out.rfind(std::string(c.name) + ": decrypts ", 0), 0u) << result.out;
      EXPECT_TRUE(contains(result.out, ownLines("Usage:\n  ") + c.name + " ")) << result.out;
      EXPECT_TRUE(contains(result.out, "--version")) << result.out;
      EXPECT_EQ(result.err, "");
      if (first.empty()) first = result.out;
      EXPECT_EQ(result.out, first);
    }
    if (kPosix) {
      // "/?" is a file name here, and one argument is not enough.
      RunResult result = runProgram(c.program, {"/?"});
      // 255 is what POSIX leaves of an exit code of -1, of which it keeps the low 8 bits. Other
      // statuses in these tests follow the same way: -2 becomes 254, -3 becomes 253 and -6 becomes
      // 250.
      EXPECT_EQ(result.status, 255);
    }

    RunResult version = runProgram(c.program, {"--version"});
    EXPECT_EQ(version.status, 0);
    // regex_match must cover the whole output, so a word or a line too many fails as well; of the
    // version numbers only the form is checked.
    EXPECT_TRUE(std::regex_match(
        version.out,
        std::regex(c.name +
                   ownLines(" [0-9]+\\.[0-9]+\\.[0-9]+\nlibgcrypt [0-9]+\\.[0-9]+\\.[0-9]+\n"))))
        << version.out;
    EXPECT_EQ(version.err, "");
  }
}

// ---- 2. Wrong command lines

TEST_F(OptionsTest, WrongCommandLinesPrintTheLegacyUsageAndAReason) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string reason;  // a part of the stderr line
  };
  const std::string x = xritPath, t = tablePath, m = messagePath, out = dir.file("out");
  // An option with a value takes the next argument: in --info -k t the table belongs to -k, so no
  // file is left to report, and in -o out x only one of the two needed paths remains. Short
  // options cannot be joined, which makes -hk unknown rather than two options. --info, which
  // Tovimar has, is unknown to Ledrane.
  const Case cases[] = {
      {TOVIMAR_PATH, {"--bogus", x, t}, "unknown option --bogus"},
      {TOVIMAR_PATH, {"-z", x, t}, "unknown option -z"},
      {TOVIMAR_PATH, {"-hk", x, t}, "unknown option -hk"},
      {TOVIMAR_PATH, {"--xrit=yes", x, t}, "option --xrit=yes takes no value"},
      {TOVIMAR_PATH, {"-o"}, "option -o needs a value"},
      {TOVIMAR_PATH, {"--xrit", "--output"}, "option --output needs a value"},
      {TOVIMAR_PATH, {"--output=", x, t}, "needs a value that is not empty"},
      {TOVIMAR_PATH, {"--info", "-k"}, "option -k needs a value"},
      {TOVIMAR_PATH, {"--info"}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--info", "--json"}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--info", "-k", t}, "--info needs at least one file"},
      {TOVIMAR_PATH, {"--json", x, t}, "--json goes with --info"},
      {TOVIMAR_PATH, {"--info", "-o", out, x}, "--info writes nothing"},
      {TOVIMAR_PATH, {"--info", "--xrit", x}, "--info writes nothing"},
      {TOVIMAR_PATH, {"--info", "--picture-name", x}, "--info writes nothing"},
      {TOVIMAR_PATH, {}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {x}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {x, t, t}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {"--", x}, "an XRIT file and a key table are needed"},
      {TOVIMAR_PATH, {"-o", out, x}, "an XRIT file and a key table are needed"},
      {LEDRANE_PATH, {"--bogus", m, kStationKey}, "unknown option --bogus"},
      {LEDRANE_PATH, {"--info", m, kStationKey}, "unknown option --info"},
      {LEDRANE_PATH, {"-o"}, "option -o needs a value"},
      {LEDRANE_PATH, {"--output"}, "option --output needs a value"},
      {LEDRANE_PATH, {}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {m}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {m, kStationKey, kStationKey}, "a key message and a station key are needed"},
      {LEDRANE_PATH, {"-o", out, m}, "a key message and a station key are needed"},
  };
  // One snapshot serves all cases, because none may change a file in the folder, not even those
  // that name an output.
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    // One side is made a std::string so that the texts are compared; two plain pointers would
    // compare addresses.
    SCOPED_TRACE(std::string(c.program == std::string(LEDRANE_PATH) ? "Ledrane" : "Tovimar") +
                 line);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, c.program == std::string(LEDRANE_PATH) ? kLedraneUsage : kTovimarUsage);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
      EXPECT_TRUE(contains(result.err, "--help tells more")) << result.err;
      EXPECT_EQ(result.err.back(), '\n');
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

// ---- 3. The two-argument form

TEST_F(OptionsTest, PathsThatBeginWithADashAreArgumentsUnlessExactlyAnOption) {
  const Bytes table = makeKeyTable(entries);
  const Bytes xrit = *readFile(xritPath);
  // The runs below are started inside the folder and name these files without it, since a path
  // with the folder in front would not begin with a dash.
  write("-x.lrit", xrit);
  write("-k.dec", table);
  write("-o", xrit);
  write("km-.bin", xrit::fixtures::makeKeyMessage(station, records));
  write("-m.bin", xrit::fixtures::makeKeyMessage(station, records));
  folder("OUT");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    std::string output;  // relative to the folder
    Bytes content;
  };
  // This line comes from entry 1 of the key table, the right index with the wrong key; entry 3
  // then succeeds. So a decrypting run with this table prints a failure before the success and
  // still ends with status 0.
  const std::string failed = "Decryption Failed!\n";
  // In the first case both names are taken as files without the -- mark, since neither is exactly
  // an option; after the mark even a plain -o is a file name.
  const Case cases[] = {
      {TOVIMAR_PATH,
       {"-x.lrit", "-k.dec"},
       failed + tovimarDone("-x.lrit.dec"),
       "-x.lrit.dec",
       clear},
      {TOVIMAR_PATH,
       {"-o", "OUT", "--", "-x.lrit", "-k.dec"},
       failed + tovimarDone(nativePath("OUT/-x.lrit.dec")),
       "OUT/-x.lrit.dec",
       clear},
      {TOVIMAR_PATH, {"--", "-o", "-k.dec"}, failed + tovimarDone("-o.dec"), "-o.dec", clear},
      {LEDRANE_PATH,
       {"-m.bin", kStationKey},
       ledraneDone("-m.bin.dec"),
       "-m.bin.dec",
       makeKeyTable(records)},
      {LEDRANE_PATH,
       {"-o", "OUT", "--", "-m.bin", kStationKey},
       ledraneDone(nativePath("OUT/-m.bin.dec")),
       "OUT/-m.bin.dec",
       makeKeyTable(records)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = runProgram(c.program, c.args, dir.path());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir.file(c.output)), c.content);
  }
  // "-o" exactly is the option, whatever file bears the name.
  RunResult result = runProgram(TOVIMAR_PATH, {"-o", "-k.dec"}, dir.path());
  // Here -k.dec becomes the value of -o, so both needed paths are missing.
  EXPECT_EQ(result.out, kTovimarUsage);
  EXPECT_EQ(result.status, 255);
}

// ---- 4. -o

TEST_F(OptionsTest, TovimarOutputToAFileOrIntoAFolder) {
  folder("out");
  const std::string name = "IMG_FD_047_IR105_20190722_075006_01.lrit.dec";
  struct Case {
    std::vector<std::string> options;
    std::string output;
  };
  // The value may be a word of its own, be joined to -o, or follow an equals sign. An existing
  // folder gets the input's name with .dec added; a slash already at its end is used as the
  // separator, with no second one put in.
  const Case cases[] = {
      {{"-o", dir.file("picture.bin")}, dir.file("picture.bin")},
      {{"-o" + dir.file("joined.bin")}, dir.file("joined.bin")},
      {{"--output", dir.file("long.bin")}, dir.file("long.bin")},
      {{"--output=" + dir.file("equals.bin")}, dir.file("equals.bin")},
      {{"-o", dir.file("out")}, dir.file("out") + kSeparator + name},
      {{"-o", dir.file("out") + "/"}, dir.file("out") + "/" + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {xritPath, tablePath});
    RunResult result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.out, "Decryption Failed!\n" + tovimarDone(c.output));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(c.output), clear);
    // Removed at once, so the empty listing after the loop shows that the two runs into the folder
    // left no further file there.
    std::filesystem::remove(c.output);
  }
  // Nothing beside the input: every output went where -o said.
  EXPECT_FALSE(exists(xritPath + ".dec"));
  EXPECT_EQ(namesIn(dir.file("out")), std::vector<std::string>{});
}

TEST_F(OptionsTest, TovimarOutputOntoAnInputIsRefusedBeforeAnythingIsWritten) {
  // An XRIT file named so that the default name in its folder is the key table.
  const std::string shadow = write("sub/keys", *readFile(xritPath));
  const std::string shadowTable = write("sub/keys.dec", makeKeyTable(entries));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The odd spelling goes through sub and back, which works because sub exists by now, and ends at
  // keys.dec. A comparison of the path texts alone would miss it.
  std::vector<Case> cases = {
      {"onto the XRIT file", {"-o", xritPath, xritPath, tablePath}},
      {"onto the key table", {"-o", tablePath, xritPath, tablePath}},
      {"onto the key table, spelt otherwise",
       {"-o", dir.path() + "/./sub/../keys.dec", xritPath, tablePath}},
      {"into a folder where the output name is the key table",
       {"-o", dir.file("sub"), shadow, shadowTable}},
      {"onto the XRIT file, with --xrit", {"--xrit", "-o", xritPath, xritPath, tablePath}},
  };
#ifndef _WIN32
  // A hard link is a second name for the same file. Nothing in its path points to the first name,
  // so only the identity of the file on the disk gives it away, and writing through it would
  // overwrite the input.
  const std::string xritLink = dir.file("xrit-link"), tableLink = dir.file("table-link");
  ASSERT_EQ(link(xritPath.c_str(), xritLink.c_str()), 0);
  ASSERT_EQ(link(tablePath.c_str(), tableLink.c_str()), 0);
  cases.push_back({"onto a hard link of the XRIT file", {"-o", xritLink, xritPath, tablePath}});
  cases.push_back({"onto a hard link of the key table", {"-o", tableLink, xritPath, tablePath}});
#endif
  // The links are made before the snapshots, so they count as part of the state to keep. The
  // folder sub is compared on its own, with the contents of its files.
  const Snapshot before = snapshotOf(dir.path()), beforeSub = snapshotOf(dir.file("sub"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = runProgram(TOVIMAR_PATH, c.args);
    // Standard output stays empty, without even the usage text: the command line is well formed,
    // and only its output is refused.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 255);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, "is one of the inputs: refused, nothing written"))
          << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
    EXPECT_EQ(snapshotOf(dir.file("sub")), beforeSub);
  }
}

TEST_F(OptionsTest, LedraneOutputToAFileOrAFolderAndNeverOntoTheKeyMessage) {
  folder("tables");
  const Bytes table = makeKeyTable(records);
  struct Case {
    std::string output;  // the -o value
    std::string path;    // where the key table goes
  };
  const Case cases[] = {
      {dir.file("station.tbl"), dir.file("station.tbl")},
      {dir.file("tables"), dir.file("tables/EncyptionKeyMessage_7E3A61B8D0C2.bin.dec")},
      // A separator written by the user is kept as written.
      {dir.file("tables") + "/", dir.file("tables") + "/EncyptionKeyMessage_7E3A61B8D0C2.bin.dec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = runProgram(LEDRANE_PATH, {"-o", c.output, messagePath, kStationKey});
    EXPECT_EQ(result.out, ledraneDone(c.path));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(c.path), table);
    if (kPosix) {
      // The table holds keys in the clear, so its owner alone may read or write it.
      EXPECT_EQ(xrit::testing::permissionBits(c.path), 0600);
    }
    std::filesystem::remove(c.path);
  }
  EXPECT_FALSE(exists(messagePath + ".dec"));

  std::vector<std::string> refused = {messagePath,
                                      dir.path() + "/./" + "EncyptionKeyMessage_7E3A61B8D0C2.bin"};
#ifndef _WIN32
  ASSERT_EQ(link(messagePath.c_str(), dir.file("message-link").c_str()), 0);
  refused.push_back(dir.file("message-link"));
#endif
  // Taken after the good runs' tables were removed and the link was made, so this is the folder as
  // the refused runs find it.
  const Snapshot before = snapshotOf(dir.path());
  for (const std::string& output : refused) {
    SCOPED_TRACE(output);
    RunResult result = runProgram(LEDRANE_PATH, {"-o", output, messagePath, kStationKey});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 255);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, "is the key message: refused, nothing written"))
          << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

// ---- 5. --xrit

TEST_F(OptionsTest, XritOutputIsTheWholeFileWithKeyIndex0AndTheFieldDecrypted) {
  const Bytes input = *readFile(xritPath);
  const std::string output = dir.file("clear.lrit");
  RunResult result = runProgram(TOVIMAR_PATH, {"--xrit", "-o", output, xritPath, tablePath});
  EXPECT_EQ(result.out, "Decryption Failed!\n" + tovimarDone(output));
  EXPECT_EQ(result.status, 0);

  // Every header byte as received but the key index; then the field, its
  // last 3 bytes (a partial block) as they stand.
  const std::vector<Bytes> headerRecords = receivedRecords(kKeyIndex);
  // The cipher keeps the length, so the last 1003 bytes of the input are the data field and all
  // before them is header, copied as received.
  Bytes expected(input.begin(), input.end() - static_cast<std::ptrdiff_t>(clear.size()));
  size_t at = keyIndexOffset(headerRecords);
  // All 4 bytes of the key index become 0, the value that marks the field as not encrypted.
  for (size_t i = 0; i < 4; ++i) expected[at + i] = 0;
  expected.insert(expected.end(), clear.begin(), clear.end());
  Bytes encrypted = xrit::fixtures::encrypt(clear, kKey);
  // Checks the fixture before the result: 1003 bytes are 125 blocks of 8 and 3 more, and these 3
  // must be the same in the encrypted file, or the expectation below would rest on a wrong
  // premise.
  ASSERT_TRUE(std::equal(encrypted.end() - 3, encrypted.end(), input.end() - 3));
  EXPECT_EQ(readFile(output), expected);
  EXPECT_EQ(readFile(xritPath), input);

  // The header report sees the same records, but for the key index.
  auto recordsOf = [](const std::string& json) {
    // Cuts the report from the records key to the last closing bracket, that one included. A
    // report without the key gives an empty string, which the ASSERT on the key index below
    // catches, so two empty parts cannot pass as equal.
    size_t from = json.find("\"records\":[");
    size_t to = json.rfind(']');
    return from == std::string::npos ? std::string() : json.substr(from, to + 1 - from);
  };
  RunResult before = runProgram(TOVIMAR_PATH, {"--info", "--json", xritPath});
  RunResult after = runProgram(TOVIMAR_PATH, {"--info", "--json", output});
  ASSERT_EQ(before.status, 0) << before.out;
  ASSERT_EQ(after.status, 0) << after.out;
  std::string records = recordsOf(before.out);
  // The closing brace picks the key index inside the record: the one in the file's summary is
  // followed by a comma and stays out of the replacement.
  const std::string index = "\"key_index\":" + std::to_string(kKeyIndex) + "}";
  ASSERT_TRUE(contains(records, index)) << records;
  records.replace(records.find(index), index.size(), "\"key_index\":0}");
  EXPECT_EQ(recordsOf(after.out), records);
  EXPECT_TRUE(contains(after.out, "\"key_index\":0,\"encrypted\":false")) << after.out;

  // The output is no longer encrypted: a second run finds nothing to do.
  RunResult again = runProgram(TOVIMAR_PATH, {output, tablePath});
  EXPECT_EQ(again.out, kNoKey);
  EXPECT_EQ(again.status, 249);
  if (kPosix) {
    EXPECT_TRUE(contains(again.err, output + ": key index 0 marks a data field that is not "
                                             "encrypted: there is nothing to decrypt\n"))
        << again.err;
  }
  EXPECT_FALSE(exists(output + ".dec"));
}

// ---- 6. --picture-name

TEST_F(OptionsTest, PictureNameForEveryKind) {
  struct Case {
    Bytes signature;
    const char* extension;
  };
  const Case cases[] = {{kJpeg, ".jpg"}, {kJ2k, ".j2k"}, {kJp2, ".jp2"}, {kPng, ".png"}};
  const std::string into = folder("pictures");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const Bytes field = pictureField(c.signature, 517);
    // All four kinds share the input name, so each round overwrites the file of the one before;
    // only the extension of the output tells them apart.
    const std::string input = write(
        "IMG_X.lrit",
        makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
    const std::string beside = dir.file(std::string("IMG_X") + c.extension);
    RunResult result = runProgram(TOVIMAR_PATH, {"--picture-name", input, tablePath});
    EXPECT_EQ(result.out, "Decryption Failed!\n" + tovimarDone(beside));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(beside), field);

    const std::string inFolder = into + kSeparator + "IMG_X" + c.extension;
    result = runProgram(TOVIMAR_PATH, {"--picture-name", "-o", into, input, tablePath});
    EXPECT_EQ(result.out, "Decryption Failed!\n" + tovimarDone(inFolder));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(inFolder), field);
    EXPECT_FALSE(exists(input + ".dec"));
  }
}

TEST_F(OptionsTest, PictureNamesOfUnusualInputNames) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Only the last extension is replaced. A dot at the start of the name begins no extension, so
  // .lrit gains .jpg, while a dot at the end counts as an empty one and gives IMG.jpg with a
  // single dot.
  const Case cases[] = {
      {"IMG", "IMG.jpg"},
      {"a.b.lrit", "a.b.jpg"},
      {".lrit", ".lrit.jpg"},
      {"IMG.", "IMG.jpg"},
  };
  const Bytes file = *readFile(xritPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = write(std::string("n/") + c.input, file);
    RunResult result = runProgram(TOVIMAR_PATH, {"--picture-name", input, tablePath});
    EXPECT_EQ(result.out,
              "Decryption Failed!\n" + tovimarDone(dir.file(std::string("n/") + c.output)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir.file(std::string("n/") + c.output)), clear);
    // IMG and IMG. both lead to IMG.jpg. Clearing the folder keeps the picture of the first from
    // passing for that of the second.
    std::filesystem::remove_all(dir.file("n"));
  }
}

TEST_F(OptionsTest, PictureNameThatWouldBeTheInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    // Left empty, the expected reason is built in the loop from the input path, as the refused
    // output is the input itself.
    std::string reason = "";  // on standard error; by default that the output is an input
  };
  // Its field is a JPEG picture, so the picture name of IMG_X.jpg is IMG_X.jpg again.
  const std::string jpgInput = write("IMG_X.jpg", *readFile(xritPath));
  const Case cases[] = {
      // Known from the command line alone: refused before anything is read.
      {"--xrit --picture-name beside the input",
       {"--xrit", "--picture-name"},
       xritPath,
       "--xrit with --picture-name keeps the input's own name: it needs -o to another folder"},
      {"--xrit --picture-name into the input's folder",
       {"--xrit", "--picture-name", "-o", dir.path()},
       xritPath},
      {"an input already named as its picture", {"--picture-name"}, jpgInput},
  };
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.input, tablePath});
    RunResult result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(contains(result.out, "Done.")) << result.out;
    if (kPosix) {
      const std::string reason =
          c.reason.empty()
              ? "the output path " + c.input + " is one of the inputs: refused, nothing written"
              : c.reason;
      EXPECT_TRUE(contains(result.err, reason)) << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }

  // Into another folder, the whole XRIT file keeps the input's own name.
  const std::string other = folder("clear");
  RunResult result =
      runProgram(TOVIMAR_PATH, {"--xrit", "--picture-name", "-o", other, xritPath, tablePath});
  const std::string output = other + kSeparator + "IMG_FD_047_IR105_20190722_075006_01.lrit";
  EXPECT_EQ(result.out, "Decryption Failed!\n" + tovimarDone(output));
  EXPECT_EQ(result.status, 0);
  std::optional<Bytes> written = readFile(output);
  ASSERT_TRUE(written);
  const Bytes input = *readFile(xritPath);
  EXPECT_EQ(written->size(), input.size());
  // The field is the end of the file, so the clear data must fill its last 1003 bytes; the equal
  // size shows that nothing was dropped ahead of it.
  EXPECT_TRUE(std::equal(clear.begin(), clear.end(), written->end() - clear.size()));
}

// ---- 7. --info

TEST_F(OptionsTest, InfoOnReceivedShapedFilesTablesAndMessages) {
  RunResult text = runProgram(TOVIMAR_PATH, {"--info", xritPath, tablePath, messagePath});
  EXPECT_EQ(text.status, 0) << text.out;
  // The key indexes stand in the order of the table, doubles included: 23, 7, 23 and then 101 to
  // 127, 30 in all, as fullTable makes them.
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

TEST_F(OptionsTest, InfoWithAKeyTableTellsTheEntriesAndThePicture) {
  const Bytes field = pictureField(kPng, 300);
  const std::string png = write(
      "IMG_P.lrit",
      makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  // Index 99 is in no entry of the table, so the list of entries comes out empty and the picture
  // is none, without a picture_entry.
  const std::string missing =
      write("IMG_M.lrit",
            makeXritFile({receivedRecords(99), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", "-k", tablePath, png, missing});
  EXPECT_EQ(json.status, 0) << json.out;
  // Entries count from 1. Both entries with index 23 are listed, but only the key of entry 3 shows
  // a PNG picture, so that is the one named.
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
  // The first 100 bytes end before the header records do, so the file breaks off in its header.
  const std::string damaged = write("cut.lrit", Bytes(good.begin(), good.begin() + 100));
  struct Case {
    std::vector<std::string> files;
    const char* message;
    int status;
  };
  // The status is that of the first file that failed: in the last case the damaged file comes
  // before the missing one, so the run ends with 253, not 254. Good files after a bad one do not
  // bring it back to 0.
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
      // Each search starts where the last head was found, so a report out of order is not found. A
      // missing head leaves the position alone, and the files after it are still looked for.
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
  // The hexadecimal digits of these bytes are read as decimal ones: 20 11 is the year, 02 the
  // month, 09 the day, then 07, 30 and 00 are hours, minutes and seconds.
  const uint8_t leading[] = {0x20, 0x11, 0x02, 0x09, 0x07, 0x30, 0x00, 0x00};
  std::copy(std::begin(leading), std::end(leading), message.begin());
  const std::string path = write("dated.bin", message);
  RunResult json = runProgram(TOVIMAR_PATH, {"--info", "--json", path});
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(contains(json.out, "\"leading_bytes\":\"2011020907300000\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"application_time\":\"2011-02-09T07:30:00\"")) << json.out;
  // The sample records are numbered from 1 to 30, so their indexes come out as a plain run.
  EXPECT_TRUE(contains(json.out,
                       "\"key_indexes\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,"
                       "18,19,20,21,22,23,24,25,26,27,28,29,30]"))
      << json.out;
}

TEST_F(OptionsTest, NoModeShowsAKeyByte) {
  // Writes the key table that several of the runs below read; without it they would only meet a
  // missing file.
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
  // The table then starts 00 00 10 A5. Read as a primary header, that is type 0, length 16 and
  // file type A5, and the 8 key bytes at offsets 4 to 11 would be shown as the header length and
  // the first half of the data field length. Such numbers are printed in decimal, which is where
  // the decimal forms of expectNoKeyIn come in.
  primaryLikeEntries[0].keyIndex = 0x10A5;
  const std::string primaryLike = write("zero.dec", makeKeyTable(primaryLikeEntries, 0));
  // The order counts in one place: whole.lrit is written by the --xrit run and read by a later
  // one. Runs that succeed are mixed with runs that fail, as error messages must keep the keys
  // back too.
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
    // 292 bytes drop the last entry, 301 cut one byte off it, and 303, 320 and 1000 add zeros
    // after the full 302.
    bytes.resize(size, 0);
    const std::string sized = write("zero" + std::to_string(size) + ".dec", bytes);
    runs.push_back({"--info", sized});
    runs.push_back({"--info", "--json", sized});
  }
  // The station key is left out: it is given on the command line, and key
  // messages bear it in their names.
  std::vector<uint64_t> keys;
  // Keys from the fixture's table and from the key message are both looked for in every output, so
  // no run needs to be matched to the files it read.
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
  // One run that succeeds, one with a wrong station key and one on a file of the wrong size.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {messagePath, kStationKey}, {messagePath, "7E3A61B8D0C4"}, {keyTable, kStationKey}}) {
    RunResult result = runProgram(LEDRANE_PATH, args);
    for (uint64_t key : keys) {
      expectNoKeyIn(result.out, key, "Ledrane stdout");
      expectNoKeyIn(result.err, key, "Ledrane stderr");
    }
  }
}

// ---- 8. Hints on standard error

TEST_F(OptionsTest, MixedUpFilesGetTheDocumentedMessageAndAHint) {
  // 30 entries under index 1, with a count of 7 in front: the size is right, but index 23 is
  // missing, so the key search fails and the hint can point at the count.
  const std::string oddTable =
      write("odd.dec", makeKeyTable(std::vector<KeyTableEntry>(30, {1, kKey}), 7));
  // An XRIT file long enough to be read as a key message.
  const Bytes field = pictureField(kJpeg, 700);
  const std::string bigXrit = write(
      "big.lrit",
      makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
  ASSERT_TRUE(writeFile(dir.file("ok.dec"), makeKeyTable(records)));
  // Within this test the name hides the function fullTable above; here it is the path of a table
  // made from the key message's records.
  const std::string fullTable = dir.file("ok.dec");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string hint;
  };
  // Standard output and status are those of the plain failure; the mix-up shows on standard error
  // alone. Tovimar ends its messages with a line feed, Ledrane's two end without one. The long
  // XRIT file passes Ledrane's size check, so it is refused only when the decryption fails, with
  // status 1.
  const Case cases[] = {
      {TOVIMAR_PATH,
       {xritPath, messagePath},
       kNoKey,
       249,
       messagePath + " looks like a key message, not a key table: run Ledrane on it with the "
                     "station key first"},
      {TOVIMAR_PATH,
       {xritPath, bigXrit},
       kNoKey,
       249,
       bigXrit + " looks like an XRIT file, not a key table"},
      {TOVIMAR_PATH,
       {xritPath, oddTable},
       kNoKey,
       249,
       oddTable + " has the size of a key table but an entry count of 7, not 30: it may be "
                  "damaged"},
      {TOVIMAR_PATH,
       {messagePath, tablePath},
       "Invalid XRIT file: damaged header\n",
       253,
       messagePath + " looks like a key message, not an XRIT file: run Ledrane on it with the "
                     "station key"},
      {TOVIMAR_PATH,
       {fullTable, tablePath},
       "Invalid XRIT file: damaged header\n",
       253,
       fullTable + " looks like a key table, not an XRIT file: pass it to Tovimar as the key "
                   "table"},
      {LEDRANE_PATH,
       {bigXrit, kStationKey},
       "Decryption key is not correct.",
       1,
       bigXrit + " looks like an XRIT file, not a key message"},
      {LEDRANE_PATH,
       {fullTable, kStationKey},
       "Input data size must be 550 byte.",
       253,
       fullTable + " looks like a key table already: pass it to Tovimar as the key table"},
      {LEDRANE_PATH,
       {oddTable, kStationKey},
       "Input data size must be 550 byte.",
       253,
       oddTable + " has the size of a key table but an entry count of 7, not 30: it may be "
                  "damaged"},
  };
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    if (kPosix) {
      const char* name = c.program == std::string(LEDRANE_PATH) ? "Ledrane: " : "Tovimar: ";
      // A key search that failed says first which key index it looked for.
      const std::string keyLine =
          c.status == 249 ? std::string("Tovimar: key index ") + std::to_string(kKeyIndex) +
                                " (0x0017) is in no key table: a newer key message may be needed\n"
                          : "";
      // The whole of standard error is compared, so a second hint or a stray line fails too.
      EXPECT_EQ(result.err, keyLine + name + c.hint + "\n");
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }
}

TEST_F(OptionsTest, MissingInputsGetTheSystemsReasonOnStandardError) {
  const std::string none = dir.file("none.bin");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
  };
  // Whichever of Tovimar's two inputs is missing, the message says which one it is, and -o or
  // --xrit changes neither message nor status.
  const Case cases[] = {
      {LEDRANE_PATH, {none, kStationKey}, "Can not found input file path."},
      {LEDRANE_PATH,
       {"-o", dir.file("t.dec"), none, kStationKey},
       "Can not found input file path."},
      {TOVIMAR_PATH, {none, tablePath}, "Can not found XRIT data input file path\n"},
      {TOVIMAR_PATH, {xritPath, none}, "Can not found decryption input file path\n"},
      {TOVIMAR_PATH,
       {"--xrit", "-o", dir.file("x"), xritPath, none},
       "Can not found decryption input file path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult result = runProgram(c.program, c.args);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 254);
    if (kPosix) {
      EXPECT_TRUE(contains(result.err, none + ": No such file or directory\n")) << result.err;
    }
  }
}

#ifndef _WIN32
// Runs the program as the unprivileged user "nobody", where the tests run as
// root: root writes into any folder.
void dropToNobody(const void*) {
  // The order is needed: once the user is changed, the process may no longer change its groups. If
  // a step fails, the child leaves with 125 before it could run the program as root, and through
  // _exit, so that it does not run the exit handlers it inherited from the test.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}
#endif

TEST_F(OptionsTest, ReadOnlyOutputFolderGetsTheSystemsReason) {
#ifdef _WIN32
  GTEST_SKIP() << "needs POSIX folder modes and another user";
#else
  // As root the programs run as nobody, who must be able to reach them: a
  // checkout in a private folder is out of its reach, and the suite's run as
  // nobody (script/test) covers this test then.
  if (xrit::testing::runningAsRoot() &&
      std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                   std::string(LEDRANE_PATH) + " 2>/dev/null")
                      .c_str()) != 0) {
    // A setpriv that cannot be started gives a status other than 0 as well, so a system without it
    // skips the test here too.
    GTEST_SKIP() << "nobody cannot reach the programs here";
  }
  const xrit::testing::InChild asNobody{xrit::testing::runningAsRoot() ? dropToNobody : nullptr};
  const std::string readOnly = dir.file("ro");
  // The message is written while the folder still takes files; the 0555 further down would stop
  // this write for a user other than root.
  const std::string message = write("ro/km.bin", xrit::fixtures::makeKeyMessage(station, records));
  // nobody does not own these folders, so the rights given to others are what lets it enter them;
  // the 0644 below does the same for reading the files.
  for (const std::string& path : {dir.path(), readOnly}) {
    xrit::testing::setPermissionBits(path, 0755);
  }
  const std::string other = write("km2.bin", xrit::fixtures::makeKeyMessage(station, records));
  for (const std::string& path : {xritPath, tablePath, message, other}) {
    xrit::testing::setPermissionBits(path, 0644);
  }
  xrit::testing::setPermissionBits(readOnly, 0555);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string output;
  };
  // Ledrane's fixed message speaks of an existing file here too, and the system's reason on
  // standard error tells what stopped it. Tovimar reports the decryption before it reports the
  // output it could not create, hence the success line ahead of the writing error.
  const Case cases[] = {
      {LEDRANE_PATH, {message, kStationKey}, "Output file exists already.", 250, message + ".dec"},
      {LEDRANE_PATH,
       {"-o", readOnly, other, kStationKey},
       "Output file exists already.",
       250,
       readOnly + "/km2.bin.dec"},
      {TOVIMAR_PATH,
       {"-o", readOnly, xritPath, tablePath},
       "Decryption Failed!\nDecryption Successful!\nWriting File Error!\n",
       250,
       readOnly + "/IMG_FD_047_IR105_20190722_075006_01.lrit.dec"},
      {TOVIMAR_PATH,
       {"--xrit", "-o", readOnly + "/whole.lrit", xritPath, tablePath},
       "Decryption Failed!\nDecryption Successful!\nWriting File Error!\n",
       250,
       readOnly + "/whole.lrit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    RunResult result = xrit::testing::runProgramWith(c.program, c.args, asNobody);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(contains(result.err, c.output + ": Permission denied\n")) << result.err;
    // km.bin was there before the runs, so the list shows that they added nothing, not even an
    // empty file.
    EXPECT_EQ(namesIn(readOnly), std::vector<std::string>{"km.bin"});
  }
  // Gives back the right to write, without which a user other than root could not delete the file
  // in the folder.
  xrit::testing::setPermissionBits(readOnly, 0755);
#endif
}

}  // namespace

namespace {

// A folder given as the key table, in each form that reads one: the reason
// says it is a folder, or, where -k takes the key tables of a folder, that
// this one holds none.
TEST_F(OptionsTest, AFolderGivenAsTheKeyTableIsSaidToBeOne) {
  // Left empty, so that the second form below has a folder to search and finds no table in it.
  const std::string tables = folder("tables");
  // The folder takes the table's place in three forms: as the second path, as the value of -k
  // beside a single path, and as the value of -k under --info, which takes one table and no
  // folder.
  const struct {
    std::vector<std::string> args;
    std::string reason;
  } forms[] = {
      {{xritPath, tables}, "is a folder, not a key table"},
      {{"-k", tables, xritPath}, "holds no key table"},
      {{"--info", "-k", tables, xritPath}, "is a folder, not a key table"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.args[0]);
    RunResult result = runProgram(TOVIMAR_PATH, form.args);
    EXPECT_EQ(result.out, "Can not found decryption input file path\n");
    EXPECT_EQ(result.status, 254);
    if (kPosix) {  // standard error is not captured under Wine
      EXPECT_TRUE(contains(result.err, tables + ": " + form.reason + "\n")) << result.err;
    }
  }
}

// An output refused once the key is known prints nothing of the decryption:
// no success line before the refusal.
TEST_F(OptionsTest, ARefusedOutputPrintsNoSuccessLine) {
  const std::string in = folder("x1/in");
  const std::string input = write("x1/in/A.lrit", *readFile(xritPath));
  const Snapshot before = snapshotOf(in);
  // With --xrit the picture name is the input's own name, and -o names the input's own folder, so
  // the output would be A.lrit itself.
  RunResult result =
      runProgram(TOVIMAR_PATH, {"--xrit", "--picture-name", "-o", in, input, tablePath});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 255);
  if (kPosix) {
    EXPECT_TRUE(contains(result.err, "is one of the inputs: refused, nothing written"))
        << result.err;
  }
  EXPECT_EQ(snapshotOf(in), before);
}

}  // namespace
