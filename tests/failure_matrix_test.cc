// Both programs against what a receiver may leave on disk: missing, empty,
// cut and corrupted inputs, outputs that cannot be written, long and
// non-ASCII names. Every row checks the message, the exit status and what is
// on disk afterwards, including that an earlier output is kept wherever the
// programs promise it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <functional>

#include "e2e_fixtures.h"
#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::kDamagedHeader;
using xrit::e2e::kFieldExceedsFile;
using xrit::e2e::kKey;
using xrit::e2e::kLedraneExists;
using xrit::e2e::kLedraneNoInput;
using xrit::e2e::kLedraneWrongKey;
using xrit::e2e::kLedraneWrongSize;
using xrit::e2e::kNoKey;
using xrit::e2e::kNoKeyTable;
using xrit::e2e::kNoXritFile;
using xrit::e2e::kWritingFailed;
using xrit::e2e::ledraneDone;
using xrit::e2e::replaceAll;
using xrit::e2e::runWindowsProgram;
using xrit::e2e::tovimarDone;
using xrit::e2e::windowsParityRun;
using xrit::e2e::WindowsParityRun;
using xrit::e2e::write;
using xrit::fixtures::Bytes;
using xrit::fixtures::makeXritFile;
using xrit::fixtures::readFile;
using xrit::fixtures::standardRecords;
using xrit::fixtures::writeFile;
using xrit::fixtures::XritLayout;
using xrit::testing::exists;
using xrit::testing::TempDir;

// Chooses the check of the disk in EveryRow and how often a row runs there: keepsEarlier rows run
// twice, the others once. The keepsWhatStood check looks for the folder "inside" at the output
// path, so such a row has to use the "folder" case of withOutput.
enum class Outcome {
  keepsEarlier,    // fails before the output is touched: no file, or the earlier one kept
  leavesNothing,   // fails after opening the output: no file at the output path
  keepsWhatStood,  // fails to open the output: what stood there is kept
  writes,          // succeeds: the output holds exactly `Inputs::content`
};

// What one run needs, made by a row's setup inside a given temporary folder. `content` is compared
// only for Outcome::writes, so failing rows may leave it empty or carry a value that is not looked
// at. An empty `witness` turns off the witness check.
struct Inputs {
  std::vector<std::string> args;
  std::string output;  // the output path
  Bytes content;       // what a successful run writes there
  // A file that the output path leads to (a link's target, another name of
  // a hard link): it must keep `witnessContent` whatever the run does.
  std::string witness = {};
  Bytes witnessContent = {};
};

// One case of the matrix. `setup` is a function rather than ready data because the paths depend on
// the temporary folder, which is new for each run. It is called up to twice per row by EveryRow
// and once per platform by WindowsParity, so it must give the same inputs each time and touch
// nothing outside its folder.
struct Row {
  std::string name;
  const char* program;
  std::function<Inputs(const TempDir&)> setup;
  std::string out;  // "@" stands for the output path
  int status;
  Outcome outcome;
  bool needsNonRoot = false;
  bool posixOnly = false;  // its setup needs links, FIFOs, devices or modes
};

// The constants from here on are built from one another when the program starts, in the order they
// stand in this file: kMessage needs kStation and kRecords, kXrit needs kClear. Moving one above
// what it uses would build it from an object not yet initialised.
const uint64_t kStation = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
const xrit::fixtures::KeyTableEntries kRecords = xrit::fixtures::sampleEntries(21);
const Bytes kMessage = xrit::fixtures::makeKeyMessage(kStation, kRecords);
// 777 is 97 blocks of 8 bytes and one byte over, so successful runs also cover a data field that
// does not end on a block boundary.
const Bytes kClear = xrit::fixtures::jpegLikeData(777);
// The index 4 has to match standardRecords(4) in kXrit and xritWith. If they differed, the rows
// that expect a successful decryption would get kNoKey instead.
const Bytes kTable =
    xrit::fixtures::makeKeyTable(std::vector<xrit::fixtures::KeyTableEntry>{{4, kKey}});
const Bytes kXrit =
    makeXritFile({standardRecords(4), xrit::fixtures::encrypt(kClear, kKey), {}, {}});

// The lines of a successful run, "@" standing for the output path.
const std::string kLedraneDone = ledraneDone("@");
const std::string kTovimarDone = tovimarDone("@");

// Ledrane on `message` stored under `name`.
std::function<Inputs(const TempDir&)> ledrane(Bytes message, std::string name = "km.bin",
                                              std::string stationKey = "7E3A61B8D0C2") {
  // Captures by value because the lambda runs long after ledrane has returned, when the row is
  // executed and its folder exists. The expected content is the table of kRecords even for a cut
  // message, which does no harm as those rows never compare it.
  return [=](const TempDir& dir) {
    std::string input = write(dir, name, message);
    return Inputs{{input, stationKey}, input + ".dec", xrit::fixtures::makeKeyTable(kRecords)};
  };
}

// Tovimar on `file` stored under `name`, with `table` as the key table.
std::function<Inputs(const TempDir&)> tovimar(Bytes file, Bytes table = kTable,
                                              std::string name = "img.lrit") {
  return [=](const TempDir& dir) {
    std::string input = write(dir, name, file);
    // The key table goes to the top of the folder even when `name` has a subfolder. With
    // "ro/img.lrit" the table therefore stays outside the folder that is made unwritable.
    return Inputs{{input, write(dir, "keys.dec", table)}, input + ".dec", kClear};
  };
}

// `size` must not exceed bytes.size(), since the end iterator is not checked; a larger value is
// undefined behaviour.
Bytes cut(const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

// Builds kXrit's file with one length field forced to a bad value; an empty optional forces
// nothing. The values are picked for arithmetic that goes wrong: 8 * (0x100000000 + 16) bits is
// 0x100000010 bytes, which cut to 32 bits is 16 and would seem to fit the file. 0xFFFFFFFFFFFFFFF8
// is -8 when read as signed, and would pass a check that only asks whether the length is too
// large.
Bytes xritWith(std::optional<uint32_t> headerLength, std::optional<uint64_t> bits) {
  return makeXritFile(
      {standardRecords(4), xrit::fixtures::encrypt(kClear, kKey), headerLength, bits});
}

// Puts something at the output path before the run.
std::function<Inputs(const TempDir&)> withOutput(std::function<Inputs(const TempDir&)> setup,
                                                 const std::string& how) {
  return [=](const TempDir& dir) {
    // The setup runs first because only it knows the output path, and because writing the input
    // creates the folder in which the output path lies.
    Inputs inputs = setup(dir);
    [[maybe_unused]] const char* output = inputs.output.c_str();
    [[maybe_unused]] auto check = [](bool ok, const std::string& what) {
      if (!ok) throw std::runtime_error("cannot make " + what);
    };
    if (how == "folder") {
      // The inner folder makes the output folder non-empty and serves as the mark by which
      // EveryRow sees that it was kept.
      std::filesystem::create_directories(inputs.output + "/inside");
    } else if (how == "read-only file") {
      // Only the file name is used, so the file lands at the output path only if the output lies
      // directly in `dir`. Its 3000 bytes are more than the 777 of kClear, so old bytes left
      // behind by writing over it without truncation would show in the comparison.
      write(dir, std::filesystem::path(inputs.output).filename().string(), Bytes(3000, 0xEE));
      xrit::testing::setPermissionBits(inputs.output, 0444);
#ifndef _WIN32
    } else if (how == "symlink to a file" || how == "hard link") {
      // The witness shares its content with the output path through the link. A program that
      // opened the output path and wrote would change this file, so its bytes and its mode 0600
      // are checked after the run.
      inputs.witness = write(dir, "private", Bytes(64, 0x33));
      inputs.witnessContent = Bytes(64, 0x33);
      chmod(inputs.witness.c_str(), 0600);
      check((how == "hard link" ? link(inputs.witness.c_str(), output)
                                : symlink(inputs.witness.c_str(), output)) == 0,
            how);
    } else if (how == "dangling symlink") {
      check(symlink(dir.file("nowhere").c_str(), output) == 0, how);
    } else if (how == "symlink to a full device") {
      // Each write to /dev/full fails for lack of space, so a run can succeed here only if it
      // replaces the link instead of following it.
      check(symlink("/dev/full", output) == 0, how);
    } else if (how == "FIFO") {
      // Opening a FIFO for writing normally waits until a reader appears. No reader comes here, so
      // a program that opened it would hang.
      check(mkfifo(output, 0666) == 0, how);
    } else if (how == "unwritable folder") {
      // Without the write bit no entry can be created in or removed from the folder, while the
      // input in it can still be read. The setup must put the input in a subfolder, or the whole
      // temporary folder would be locked.
      chmod(std::filesystem::path(inputs.output).parent_path().c_str(), 0555);
#endif
    } else if (how != "folder") {
      // Stops a misspelt case from running with nothing at the output path. On Windows the link,
      // FIFO and mode cases end here too, as their branches are not compiled there, so rows using
      // them must be left out or skipped before their setup runs.
      throw std::runtime_error("no such output case here: " + how);
    }
    return inputs;
  };
}

std::vector<Row> rows() {
  std::vector<Row> rows = {
      {"Ledrane: missing key message", LEDRANE_PATH,
       [](const TempDir& dir) {
         return Inputs{{dir.file("none.bin"), "7E3A61B8D0C2"}, dir.file("none.bin.dec"), {}};
       },
       kLedraneNoInput, 254, Outcome::keepsEarlier},
      {"Ledrane: key message is a folder", LEDRANE_PATH,
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir.file("km"));
         return Inputs{{dir.file("km"), "7E3A61B8D0C2"}, dir.file("km.dec"), {}};
       },
       kLedraneNoInput, 254, Outcome::keepsEarlier},
      {"Ledrane: wrong station key", LEDRANE_PATH, ledrane(kMessage, "km.bin", "7E3A61B8D0C4"),
       kLedraneWrongKey, 1, Outcome::keepsEarlier},
      {"Ledrane: unwritable folder", LEDRANE_PATH,
       withOutput(ledrane(kMessage, "ro/km.bin"), "unwritable folder"), kLedraneExists, 250,
       Outcome::leavesNothing, true},
      {"Ledrane: path longer than 255 characters", LEDRANE_PATH,
       ledrane(kMessage, std::string(150, 'd') + "/" + std::string(150, 'k')), kLedraneDone, 0,
       Outcome::writes},
      {"Ledrane: non-ASCII name", LEDRANE_PATH,
       ledrane(kMessage, "cl\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC/Schl\xC3\xBCssel.bin"), kLedraneDone,
       0, Outcome::writes},

      {"Tovimar: missing XRIT file", TOVIMAR_PATH,
       [](const TempDir& dir) {
         return Inputs{{dir.file("none.lrit"), write(dir, "keys.dec", kTable)},
                       dir.file("none.lrit.dec"),
                       {}};
       },
       kNoXritFile, 254, Outcome::keepsEarlier},
      {"Tovimar: XRIT file is a folder", TOVIMAR_PATH,
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir.file("img"));
         return Inputs{{dir.file("img"), write(dir, "keys.dec", kTable)}, dir.file("img.dec"), {}};
       },
       kNoXritFile, 254, Outcome::keepsEarlier},
      {"Tovimar: missing key table", TOVIMAR_PATH,
       [](const TempDir& dir) {
         std::string input = write(dir, "img.lrit", kXrit);
         return Inputs{{input, dir.file("none.dec")}, input + ".dec", {}};
       },
       kNoKeyTable, 254, Outcome::keepsEarlier},
      {"Tovimar: key table is a folder", TOVIMAR_PATH,
       [](const TempDir& dir) {
         std::string input = write(dir, "img.lrit", kXrit);
         std::filesystem::create_directory(dir.file("keys"));
         return Inputs{{input, dir.file("keys")}, input + ".dec", {}};
       },
       kNoKeyTable, 254, Outcome::keepsEarlier},
      {"Tovimar: empty XRIT file", TOVIMAR_PATH, tovimar({}), kDamagedHeader, 253,
       Outcome::keepsEarlier},
      {"Tovimar: empty key table", TOVIMAR_PATH, tovimar(kXrit, {}), kNoKey, 249,
       Outcome::keepsEarlier},
      {"Tovimar: header length wraps at 32 bits", TOVIMAR_PATH, tovimar(xritWith(0xFFFFFFFF, {})),
       kDamagedHeader, 253, Outcome::keepsEarlier},
      {"Tovimar: header length below the primary header", TOVIMAR_PATH, tovimar(xritWith(3, {})),
       kDamagedHeader, 253, Outcome::keepsEarlier},
      {"Tovimar: record length past the headers", TOVIMAR_PATH,
       tovimar(
           makeXritFile({{Bytes{3, 0xFF, 0xFF, 0}, xrit::fixtures::keyHeader(4)}, kClear, {}, {}})),
       kDamagedHeader, 253, Outcome::keepsEarlier},
      {"Tovimar: no key header", TOVIMAR_PATH,
       tovimar(makeXritFile({{xrit::fixtures::headerRecord(1, 6)}, kClear, {}, {}})),
       "Invalid XRIT file: no key header\n", 253, Outcome::keepsEarlier},
      {"Tovimar: negative data field length", TOVIMAR_PATH,
       tovimar(xritWith({}, 0xFFFFFFFFFFFFFFF8ull)), kFieldExceedsFile, 253, Outcome::keepsEarlier},
      {"Tovimar: byte count wraps at 32 bits", TOVIMAR_PATH,
       tovimar(xritWith({}, 8 * (0x100000000ull + 16))), kFieldExceedsFile, 253,
       Outcome::keepsEarlier},
      {"Tovimar: bit count past 2^63", TOVIMAR_PATH, tovimar(xritWith({}, 0x7FFFFFFFFFFFFFFFull)),
       kFieldExceedsFile, 253, Outcome::keepsEarlier},
      {"Tovimar: negative entry count", TOVIMAR_PATH,
       tovimar(kXrit, xrit::fixtures::makeKeyTable(
                          std::vector<xrit::fixtures::KeyTableEntry>{{4, kKey}}, 0xFFE2)),
       kNoKey, 249, Outcome::keepsEarlier},
      {"Tovimar: entry count past the table", TOVIMAR_PATH,
       tovimar(kXrit, xrit::fixtures::makeKeyTable(
                          std::vector<xrit::fixtures::KeyTableEntry>{{4, kKey}}, 0x7FFF)),
       kTovimarDone, 0, Outcome::writes},
      {"Tovimar: unwritable folder", TOVIMAR_PATH,
       withOutput(tovimar(kXrit, kTable, "ro/img.lrit"), "unwritable folder"), kWritingFailed, 250,
       Outcome::leavesNothing, true},
      {"Tovimar: path longer than 255 characters", TOVIMAR_PATH,
       tovimar(kXrit, kTable, std::string(150, 'd') + "/" + std::string(150, 'x')), kTovimarDone, 0,
       Outcome::writes},
      {"Tovimar: non-ASCII name", TOVIMAR_PATH,
       tovimar(kXrit, kTable, "r\xC3\xA9\x63u/\xE6\x97\xA5\xE6\x9C\xAC.lrit"), kTovimarDone, 0,
       Outcome::writes},
  };

  // Whatever stands at the output path is replaced, never written through or
  // waited on; only a folder there is refused.
  std::vector<const char*> standing = {"read-only file"};
  if (xrit::testing::kPosix) {
    standing.insert(standing.end(), {"symlink to a file", "dangling symlink", "hard link",
                                     "symlink to a full device", "FIFO"});
  }
  for (const char* how : standing) {
    bool posixOnly = std::string(how) != "read-only file";
    rows.push_back({std::string("Ledrane: output is a ") + how, LEDRANE_PATH,
                    withOutput(ledrane(kMessage), how), kLedraneDone, 0, Outcome::writes, false,
                    posixOnly});
    rows.push_back({std::string("Tovimar: output is a ") + how, TOVIMAR_PATH,
                    withOutput(tovimar(kXrit), how), kTovimarDone, 0, Outcome::writes, false,
                    posixOnly});
  }
  // Cyrillic names, in the folder and in the file name.
  rows.push_back({"Ledrane: Cyrillic name", LEDRANE_PATH,
                  ledrane(kMessage,
                          "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB8/"
                          "\xD0\xA1\xD0\xBE\xD0\xBE\xD0\xB1\xD1\x89.bin"),
                  kLedraneDone, 0, Outcome::writes});
  rows.push_back({"Tovimar: Cyrillic name", TOVIMAR_PATH,
                  tovimar(kXrit, kTable,
                          "\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91\xD0\xBC/"
                          "\xD0\xA1\xD0\xBD\xD0\xB8\xD0\xBC\xD0\xBE\xD0\xBA.lrit"),
                  kTovimarDone, 0, Outcome::writes});
  // An output name of 255 bytes, the most a file name may hold.
  rows.push_back({"Ledrane: output name of 255 bytes", LEDRANE_PATH,
                  ledrane(kMessage, std::string(251, 'k')), kLedraneDone, 0, Outcome::writes});
  rows.push_back({"Tovimar: output name of 255 bytes", TOVIMAR_PATH,
                  tovimar(kXrit, kTable, std::string(251, 'x')), kTovimarDone, 0, Outcome::writes});
  rows.push_back({"Ledrane: output is a non-empty folder", LEDRANE_PATH,
                  withOutput(ledrane(kMessage), "folder"), kLedraneExists, 250,
                  Outcome::keepsWhatStood});
  rows.push_back({"Tovimar: output is a non-empty folder", TOVIMAR_PATH,
                  withOutput(tovimar(kXrit), "folder"), kWritingFailed, 250,
                  Outcome::keepsWhatStood});

  // Key messages cut at every record boundary, and one byte short.
  for (size_t size = 0; size <= 548; size += size < 8 ? 8 : 18) {
    rows.push_back({"Ledrane: key message cut at " + std::to_string(size), LEDRANE_PATH,
                    ledrane(cut(kMessage, size)), kLedraneWrongSize, 253, Outcome::keepsEarlier});
  }
  rows.push_back({"Ledrane: key message cut at 549", LEDRANE_PATH, ledrane(cut(kMessage, 549)),
                  kLedraneWrongSize, 253, Outcome::keepsEarlier});

  // XRIT files cut at every header record boundary, and inside the data field.
  for (size_t size : {1, 3, 4, 8, 15, 16, 25, 76, 108, 161, 171}) {
    rows.push_back({"Tovimar: XRIT file cut at " + std::to_string(size), TOVIMAR_PATH,
                    tovimar(cut(kXrit, size)), kDamagedHeader, 253, Outcome::keepsEarlier});
  }
  for (size_t size : {178, 179, 178 + 776}) {
    rows.push_back({"Tovimar: XRIT file cut at " + std::to_string(size), TOVIMAR_PATH,
                    tovimar(cut(kXrit, size)), kFieldExceedsFile, 253, Outcome::keepsEarlier});
  }
  // Key tables cut at every entry boundary: the one entry is used only when whole.
  for (size_t size : {0, 1, 2, 11}) {
    rows.push_back({"Tovimar: key table cut at " + std::to_string(size), TOVIMAR_PATH,
                    tovimar(kXrit, cut(kTable, size)), kNoKey, 249, Outcome::keepsEarlier});
  }
  return rows;
}

TEST(FailureMatrix, EveryRow) {
  if (!xrit::testing::kPosix) {
    std::printf(
        "[   NOTE   ] rows with links, FIFOs, devices and folder modes at the output "
        "path need POSIX means: not run on Windows\n");
  }
  // Its length and bytes differ from what a successful run writes, so an output that was replaced
  // cannot pass for the earlier one.
  const Bytes earlier(123, 0x5E);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Unwritable folders: root writes anyway, and Windows has no such mode.
    if (row.needsNonRoot && (xrit::testing::runningAsRoot() || !xrit::testing::kPosix)) continue;
    // Rows that fail before touching the output run twice: once on a clean
    // folder, once with an earlier output at the output path.
    for (bool withEarlier : {false, true}) {
      // The other outcomes either replace the output or already have something prepared around it,
      // and an earlier file would get in the way of that.
      if (withEarlier && row.outcome != Outcome::keepsEarlier) continue;
      TempDir dir;
      Inputs inputs = row.setup(dir);
      if (withEarlier) {
        // Comes after the setup, which supplies the path and has made its folder. Ledrane and
        // Tovimar then find a regular file where their output would go.
        ASSERT_TRUE(writeFile(inputs.output, earlier));
      }
      auto result = xrit::testing::runProgram(row.program, inputs.args);
      std::string out = row.out;
      // Works on a copy of row.out, because the second run of the row has another folder and needs
      // the "@" again.
      replaceAll(out, "@", inputs.output);
      EXPECT_EQ(result.out, out);
      EXPECT_EQ(result.status, row.status);
      switch (row.outcome) {
        case Outcome::keepsEarlier:
          if (withEarlier) {
            EXPECT_EQ(readFile(inputs.output), earlier);
          } else {
            EXPECT_FALSE(exists(inputs.output));
          }
          break;
        case Outcome::leavesNothing:
          EXPECT_FALSE(exists(inputs.output));
          break;
        case Outcome::keepsWhatStood:
          EXPECT_TRUE(exists(inputs.output + "/inside"));
          break;
        case Outcome::writes:
          EXPECT_EQ(readFile(inputs.output), inputs.content);
          // symlink_status looks at the entry itself and not at a link's target. If the program
          // wrote through a link, readFile could still return the right bytes, and only this check
          // would fail.
          EXPECT_TRUE(std::filesystem::is_regular_file(
              std::filesystem::symlink_status(xrit::fixtures::pathFromUtf8(inputs.output))));
          break;
      }
      if (!inputs.witness.empty()) {
        EXPECT_EQ(readFile(inputs.witness), inputs.witnessContent);
        if (xrit::testing::kPosix) {
          EXPECT_EQ(xrit::testing::permissionBits(inputs.witness), 0600);
        }
      }
      // No temporary file is left beside the output, whatever the outcome.
      std::filesystem::path output = xrit::fixtures::pathFromUtf8(inputs.output);
      // For the output "img.lrit.dec" the stem is ".img.lrit.dec.". rfind with position 0 can
      // match only at the start of a name, so a result of 0 means that the name begins with the
      // stem; the input "img.lrit" does not.
      std::string stem(1, '.');
      stem.append(xrit::fixtures::utf8Of(output.filename())).append(1, '.');
      for (const auto& entry : std::filesystem::directory_iterator(output.parent_path())) {
        EXPECT_NE(xrit::fixtures::utf8Of(entry.path().filename()).rfind(stem, 0), 0u)
            << xrit::fixtures::utf8Of(entry.path());
      }
    }
  }
}

// The Windows programs against the Linux ones, on the inputs of every row
// that both platforms can set up: the same standard output bytes, the same
// exit status and the same files. Runs where script/test names a Windows
// build (XRIT_WINDOWS_BUILD) and the command that starts its programs
// (XRIT_WINDOWS_RUN, Wine with its prefix).
TEST(WindowsParity, SameBytesStatusesAndFilesAsOnLinux) {
  std::optional<WindowsParityRun> parity = windowsParityRun();
  if (!xrit::testing::kPosix || !parity) {
    GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  }
  ASSERT_FALSE(parity->command.empty());
  const std::string ledraneLinux = LEDRANE_PATH;

  for (const Row& row : rows()) {
    if (row.needsNonRoot || row.posixOnly) continue;
    SCOPED_TRACE(row.name);
    TempDir linuxDir, windowsDir;
    Inputs onLinux = row.setup(linuxDir), onWindows = row.setup(windowsDir);
    auto native = xrit::testing::runProgram(row.program, onLinux.args);

    auto windows = runWindowsProgram(
        *parity, row.program == ledraneLinux ? "Ledrane.exe" : "Tovimar.exe", onWindows.args);

    std::string expected = native.out;
    replaceAll(expected, linuxDir.path(), windowsDir.path());
    EXPECT_EQ(windows.out, expected);
    EXPECT_EQ(windows.status, native.status);
    EXPECT_EQ(readFile(onWindows.output), readFile(onLinux.output));
    EXPECT_EQ(xrit::testing::namesIn(windowsDir.path()), xrit::testing::namesIn(linuxDir.path()));
  }
}

}  // namespace
