// The watch, `Tovimar -k KEY_TABLE --watch [OPTIONS] FOLDER...`, as a receive
// station runs it: files written slowly or moved in, subfolders made while it
// runs, a key table refreshed by Ledrane, a stop in the middle of a burst, a
// watched folder removed and made again, an output that cannot be written.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace fs = std::filesystem;

TEST(WatchOptions, WrongCommandLinesAndFoldersThatCannotBeWatched) {
  TempDir dir;
  std::string table = write(dir, "keys.dec", keyTable());
  std::string file = write(dir, "a.lrit", xritFile(Bytes(100, 1)));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"--watch", dir.path()}, 255, "--settle and --watch go with -k KEY_TABLE"},
      {{"-k", table, "--watch", "--settle", "soon", dir.path()}, 255, "--settle takes a number"},
      {{"-k", table, "--watch", "--info", file}, 255, "--watch go with -k KEY_TABLE and no --info"},
      {{"-k", table, "--watch", file}, 254, file + ": cannot be watched: no folder there"},
      {{"-k", dir.file("none.dec"), "--watch", dir.path()}, 254, "none.dec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, c.args);
    EXPECT_EQ(result.status, c.status);
#ifndef _WIN32
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
#endif
  }
}

#ifndef _WIN32

// Writes `bytes` in `parts` pieces with a pause between them, through one
// open file, as a receiver writes a segment while it arrives.
void writeSlowly(const std::string& path, const Bytes& bytes, int parts) {
  std::ofstream out(xrit::fixtures::pathFromUtf8(path), std::ios::binary);
  size_t step = bytes.size() / parts + 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    out.write(reinterpret_cast<const char*>(bytes.data() + at),
              static_cast<std::streamsize>(std::min(step, bytes.size() - at)));
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// Writes a file elsewhere on the same file system and renames it into `path`.
void moveIn(const TempDir& dir, const std::string& path, const Bytes& bytes) {
  std::string staged = write(dir, "staging/" + fs::path(path).filename().string(), bytes);
  fs::rename(staged, path);
}

std::string line(const std::string& input, const std::string& output) {
  return "0\t" + input + "\t" + output;
}

// No temporary file of a run (".NAME.XXXXXX") under `folder`.
std::vector<std::string> temporariesUnder(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string()[0] == '.') found.push_back(entry.path().string());
  }
  return found;
}

// A receive folder with a key table beside it, and a watch over it that has
// made its first pass (the output of a file already there is in place).
struct Station {
  TempDir dir;
  std::string table, rx, out;
  Bytes clear = xrit::fixtures::jpegLikeData(30000, 1);
  std::vector<std::string> lines;  // the result lines expected so far

  Station() {
    table = write(dir, "keys/keys.dec", keyTable());
    rx = dir.file("rx");
    out = dir.file("out");
    write(dir, "rx/first.lrit", xritFile(clear));
  }

  std::unique_ptr<RunningProgram> start(std::vector<std::string> options,
                                        const std::string& firstOutput,
                                        xrit::testing::InChild inChild = {}) {
    std::vector<std::string> args = {"-k", table, "--watch"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(rx);
    auto run = std::make_unique<RunningProgram>(TOVIMAR_PATH, args, inChild);
    EXPECT_TRUE(eventually([&] { return exists(firstOutput); }));
    lines.push_back(line(rx + "/first.lrit", firstOutput));
    return run;
  }
};

// Stops the watch as a service manager does; it ends with 0 after a stop,
// and says so.
xrit::testing::RunResult stop(RunningProgram& run, const std::string& json = "") {
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  std::string stopped = json.empty() ? "Tovimar: stopped\n" : "\"note\":\"stopped\"}\n";
  EXPECT_NE(result.err.find(stopped), std::string::npos) << result.err;
  return result;
}

TEST(Watch, FilesWrittenSlowlyOrMovedInAreDecryptedOnceComplete) {
  Station station;
  auto run = station.start({}, station.rx + "/first.lrit.dec");
  Bytes slowClear = xrit::fixtures::jpegLikeData(90000, 2);
  Bytes movedClear = xrit::fixtures::jpegLikeData(20000, 3);
  writeSlowly(station.rx + "/slow.lrit", xritFile(slowClear), 6);
  moveIn(station.dir, station.rx + "/moved.hrit", xritFile(movedClear));
  write(station.dir, "rx/notes.txt", Bytes(50, 'n'));
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/slow.lrit.dec", slowClear); }));
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/moved.hrit.dec", movedClear); }));
  auto result = stop(*run);
  // One line for each, once, and none for the file while it was written.
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{
                station.lines[0], line(station.rx + "/slow.lrit", station.rx + "/slow.lrit.dec"),
                line(station.rx + "/moved.hrit", station.rx + "/moved.hrit.dec")}));
  EXPECT_EQ(readFile(station.rx + "/first.lrit.dec"), station.clear);
}

// A receiver that closes a file before its end (writing it in pieces, each
// through its own open) leaves it waiting: no line; once complete it is
// decrypted, and one left cut short is the failure it is once its settle
// time has passed.
// A log of both streams (`>>log 2>&1`) with --json: every line the watch
// writes is one JSON object, its notes and summaries too.
TEST(Watch, WithJsonEveryLineOfBothStreamsIsAJsonObject) {
  Station station;
  auto run = station.start({"--json"}, station.rx + "/first.lrit.dec");
  write(station.dir, "rx/second.lrit", xritFile(station.clear));
  EXPECT_TRUE(eventually([&] { return exists(station.rx + "/second.lrit.dec"); }));
  auto result = stop(*run, "{\"time\":");
  std::vector<std::string> out = linesOf(result.out), err = linesOf(result.err);
  EXPECT_EQ(out.size(), 2u) << result.out;
  EXPECT_GE(err.size(), 4u) << result.err;  // summary, watching, stopped, summary
  for (const auto* lines : {&out, &err}) {
    for (const std::string& line : *lines) {
      EXPECT_TRUE(line.starts_with("{\"") && line.ends_with("}") &&
                  line.find("\"time\":\"") != std::string::npos)
          << line;
    }
  }
}

TEST(Watch, AFileClosedCutShortWaitsUntilCompleteOrItsSettleTimeIsUp) {
  Station station;
  auto run = station.start({"--settle", "1"}, station.rx + "/first.lrit.dec");
  Bytes completedClear = xrit::fixtures::jpegLikeData(40000, 9);
  Bytes completed = xritFile(completedClear), abandoned = xritFile(completedClear);
  write(station.dir, "rx/completed.lrit", Bytes(completed.begin(), completed.begin() + 20000));
  write(station.dir, "rx/abandoned.lrit", Bytes(abandoned.begin(), abandoned.begin() + 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  write(station.dir, "rx/completed.lrit", completed);
  EXPECT_TRUE(
      eventually([&] { return hasOutput(station.rx + "/completed.lrit.dec", completedClear); }));
  std::string abandonedLine =
      "-3\t" + station.rx + "/abandoned.lrit\tInvalid XRIT file: data field exceeds the file";
  // Its line comes by itself once a second has passed since its last
  // change (the time of a retry or two on a loaded machine).
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  auto result = stop(*run);
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines[1], line(station.rx + "/completed.lrit", station.rx + "/completed.lrit.dec"));
  EXPECT_EQ(lines[2].substr(0, abandonedLine.size()), abandonedLine);
  EXPECT_FALSE(exists(station.rx + "/abandoned.lrit.dec"));
}

// A receiver that makes a file at its full size and fills it in place,
// keeping it open and pausing longer than the watch waits for a close: the
// watch takes it in the pause, finds its picture not ended and leaves it
// waiting, and takes it once complete: one line, the whole picture.
TEST(Watch, AFileFilledInPlaceByASlowWriterIsTakenOnceComplete) {
  Station station;
  auto run = station.start({"--settle", "60"}, station.rx + "/first.lrit.dec");
  const Bytes clear = xrit::fixtures::jpegLikeData(40003, 6), whole = xritFile(clear);
  const std::string input = station.rx + "/inplace.lrit";
  {
    std::ofstream out(xrit::fixtures::pathFromUtf8(input), std::ios::binary);
    const Bytes zeros(whole.size(), 0);
    out.write(reinterpret_cast<const char*>(zeros.data()),
              static_cast<std::streamsize>(zeros.size()));
    const size_t half = whole.size() / 2;
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(half));
    out.flush();
    // Past the time the watch waits for a file's close.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(exists(input + ".dec"));
    out.write(reinterpret_cast<const char*>(whole.data() + half),
              static_cast<std::streamsize>(whole.size() - half));
    ASSERT_TRUE(out.good());
  }
  EXPECT_TRUE(eventually([&] { return hasOutput(input + ".dec", clear); }));
  auto result = stop(*run);
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{station.lines[0], line(input, input + ".dec")}));
  EXPECT_EQ(temporariesUnder(station.rx), std::vector<std::string>{});
}

TEST(Watch, NewSubfoldersAreWatchedWithRecursiveAndTheirOutputsGoBelowTheOutputFolder) {
  Station station;
  auto run = station.start({"-r", "-o", station.out}, station.out + "/first.lrit.dec");
  // A file written into a folder at once as the folder is made: it may come
  // before the folder's watch, and is found all the same.
  write(station.dir, "rx/a/b/deep.lrit", xritFile(station.clear));
  EXPECT_TRUE(
      eventually([&] { return hasOutput(station.out + "/a/b/deep.lrit.dec", station.clear); }));
  Bytes later = xrit::fixtures::jpegLikeData(4000, 5);
  write(station.dir, "rx/a/b/later.lrit", xritFile(later));
  EXPECT_TRUE(eventually([&] { return hasOutput(station.out + "/a/b/later.lrit.dec", later); }));
  auto result = stop(*run);
  std::vector<std::string> lines = linesOf(result.out);
  EXPECT_EQ(
      std::set<std::string>(lines.begin(), lines.end()),
      (std::set<std::string>{
          station.lines[0], line(station.rx + "/a/b/deep.lrit", station.out + "/a/b/deep.lrit.dec"),
          line(station.rx + "/a/b/later.lrit", station.out + "/a/b/later.lrit.dec")}));
  // A file the folder's walk took may come again with its close event; it
  // is then up to date, even where the file system's clock had not moved on
  // between the input's last write and its output: one line for each.
  EXPECT_EQ(lines.size(), 3u) << result.out;
}

// A key message and the table Ledrane makes of it, refreshed in place by
// Ledrane itself while the watch runs; the table named, or its folder.
TEST(Watch, AKeyTableRefreshedByLedraneIsReadAgainAndAnUnreadableOneLeavesTheLastGoodInUse) {
  for (bool byFolder : {false, true}) {
    SCOPED_TRACE(byFolder ? "-k FOLDER" : "-k TABLE");
    TempDir dir;
    const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
    const auto oldKeys = xrit::fixtures::sampleEntries(1);
    const auto newKeys = xrit::fixtures::sampleEntries(2);
    const std::string message = dir.file("keys/km.bin"), table = message + ".dec";
    write(dir, "keys/km.bin", xrit::fixtures::makeKeyMessage(station, oldKeys));
    ASSERT_EQ(xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"}).status, 0);
    Bytes clear = xrit::fixtures::jpegLikeData(5000, 4);
    Bytes underNewKey =
        xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(newKeys[4].keyIndex),
                                      xrit::fixtures::encrypt(clear, newKeys[4].key),
                                      {},
                                      {}});
    std::string rx = dir.file("rx");
    write(dir, "rx/early.lrit", underNewKey);
    RunningProgram run(TOVIMAR_PATH, {"-k", byFolder ? dir.file("keys") : table, "--watch", rx});
    // Its key is not in the table yet: it fails, and waits for a new table.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exists(rx + "/early.lrit.dec"));
    write(dir, "keys/km.bin", xrit::fixtures::makeKeyMessage(station, newKeys));
    ASSERT_EQ(xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"}).status, 0);
    EXPECT_TRUE(eventually([&] { return hasOutput(rx + "/early.lrit.dec", clear); }));
    // A table that cannot be read in its place: the one read last stays.
    fs::create_symlink(dir.file("nowhere"), dir.file("keys/broken"));
    fs::rename(dir.file("keys/broken"), table);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write(dir, "rx/late.lrit", underNewKey);
    EXPECT_TRUE(eventually([&] { return hasOutput(rx + "/late.lrit.dec", clear); }));
    auto result = stop(run);
    // -7 for the early file until the new table came (once more in a
    // folder of tables, which is read again for the key message written
    // there too), then both files decrypted.
    std::vector<std::string> lines = linesOf(result.out);
    ASSERT_GE(lines.size(), 3u) << result.out;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, lines[i].find('\t', 4)), "-7\t" + rx + "/early.lrit");
    }
    EXPECT_EQ(lines[lines.size() - 2], line(rx + "/early.lrit", rx + "/early.lrit.dec"));
    EXPECT_EQ(lines.back(), line(rx + "/late.lrit", rx + "/late.lrit.dec"));
    if (!byFolder) {
      EXPECT_NE(result.err.find("Tovimar: " + table + ": key table replaced: read again\n"),
                std::string::npos)
          << result.err;
    }
    EXPECT_NE(result.err.find(": the key table read before stays in use\n"), std::string::npos)
        << result.err;
  }
}

TEST(Watch, AStopDuringABurstListsEveryOutputInPlaceAndLeavesNoTemporaryFile) {
  Station station;
  auto run = station.start({"-j", "1"}, station.rx + "/first.lrit.dec");
  const int count = 300;
  Bytes clear = xrit::fixtures::jpegLikeData(400000, 6);
  Bytes file = xritFile(clear);
  auto name = [](int i) { return std::string("f") + std::to_string(i) + ".lrit"; };
  for (int i = 0; i < count; ++i) write(station.dir, std::string("staging/") + name(i), file);
  for (int i = 0; i < count; ++i) {
    fs::rename(station.dir.file(std::string("staging/") + name(i)), station.rx + "/" + name(i));
  }
  EXPECT_TRUE(eventually([&] { return exists(station.rx + "/f0.lrit.dec"); }));
  auto result = stop(*run);
  std::vector<std::string> lines = linesOf(result.out);
  std::set<std::string> listed(lines.begin() + 1, lines.end());
  EXPECT_EQ(listed.size(), lines.size() - 1);
  size_t inPlace = 0;
  for (int i = 0; i < count; ++i) {
    std::string input = station.rx + "/" + name(i);
    if (!exists(input + ".dec")) continue;
    ++inPlace;
    EXPECT_EQ(listed.count(line(input, input + ".dec")), 1u) << input;
    EXPECT_EQ(readFile(input + ".dec"), clear) << input;
  }
  EXPECT_EQ(inPlace, listed.size());
  EXPECT_EQ(temporariesUnder(station.rx), std::vector<std::string>{});
  std::printf("[   NOTE   ] %zu of %d outputs in place at the stop\n", inPlace, count);
}

TEST(Watch, AWatchedFolderRemovedOrMovedAwayIsWatchedAgainOnceMadeAgain) {
  for (bool movedAway : {false, true}) {
    SCOPED_TRACE(movedAway ? "moved away" : "removed");
    Station station;
    auto run = station.start({"-r"}, station.rx + "/first.lrit.dec");
    if (movedAway) {
      fs::rename(station.rx, station.dir.file("rx.old"));
    } else {
      fs::remove_all(station.rx);
    }
    fs::create_directory(station.rx);
    Bytes clear = xrit::fixtures::jpegLikeData(7000, 7);
    // Before the folder is watched again, a file written now is found by
    // the walk that follows its return; after, by its event.
    write(station.dir, "rx/back.lrit", xritFile(clear));
    EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/back.lrit.dec", clear); }));
    if (movedAway) {
      // The folder moved away is no longer watched under its old path.
      write(station.dir, "rx.old/stray.lrit", xritFile(clear));
      write(station.dir, "rx/after.lrit", xritFile(clear));
      EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/after.lrit.dec", clear); }));
      EXPECT_FALSE(exists(station.dir.file("rx.old/stray.lrit.dec")));
    }
    auto result = stop(*run);
    EXPECT_NE(result.err.find(station.rx + ": folder gone: watching for its return"),
              std::string::npos)
        << result.err;
  }
}

TEST(Watch, AnOutputThatCannotBeWrittenFailsAndIsTakenAgainAtTheFilesNextEvent) {
  Station station;
  auto run = station.start({"-r", "-o", station.out}, station.out + "/first.lrit.dec");
  // A file where the output's folder would be made.
  write(station.dir, "out/sub", Bytes(3, 'x'));
  write(station.dir, "rx/sub/x.lrit", xritFile(station.clear));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::remove(station.out + "/sub");
  write(station.dir, "rx/sub/x.lrit", xritFile(station.clear));
  EXPECT_TRUE(
      eventually([&] { return hasOutput(station.out + "/sub/x.lrit.dec", station.clear); }));
  auto result = stop(*run);
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_GE(lines.size(), 3u) << result.out;
  EXPECT_EQ(lines.front(), station.lines[0]);
  for (size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 3), "-6\t") << lines[i];
  EXPECT_EQ(lines.back(), line(station.rx + "/sub/x.lrit", station.out + "/sub/x.lrit.dec"));
}

// A file hard-linked into the folder, one made unnamed and linked in while
// its writer still holds it, and one written through one open for longer
// than a link waits for its close: each is decrypted once, and whole.
TEST(Watch, AFileHardLinkedOrLinkedInFromAnUnnamedOneIsDecryptedOnceAndWhole) {
  Station station;
  auto run = station.start({}, station.rx + "/first.lrit.dec");
  Bytes linkedClear = xrit::fixtures::jpegLikeData(20000, 11);
  Bytes unnamedClear = xrit::fixtures::jpegLikeData(25000, 12);
  Bytes slowClear = xrit::fixtures::jpegLikeData(60000, 13);
  std::string staged = write(station.dir, "staging/linked.lrit", xritFile(linkedClear));
  fs::create_hard_link(staged, station.rx + "/linked.lrit");
  int unnamed = ::open(station.rx.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(unnamed, 0) << std::strerror(errno);
  Bytes whole = xritFile(unnamedClear);
  ASSERT_EQ(::write(unnamed, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (station.rx + "/unnamed.lrit").c_str(),
                     AT_SYMLINK_FOLLOW),
            0)
      << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/linked.lrit.dec", linkedClear); }));
  EXPECT_TRUE(
      eventually([&] { return hasOutput(station.rx + "/unnamed.lrit.dec", unnamedClear); }));
  // Its close, once its output is there, finds it up to date.
  ASSERT_EQ(::close(unnamed), 0);
  writeSlowly(station.rx + "/slow.lrit", xritFile(slowClear), 50);  // 1.5 s
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/slow.lrit.dec", slowClear); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto result = stop(*run);
  std::vector<std::string> lines = linesOf(result.out);
  EXPECT_EQ(
      std::multiset<std::string>(lines.begin(), lines.end()),
      (std::multiset<std::string>{
          station.lines[0], line(station.rx + "/linked.lrit", station.rx + "/linked.lrit.dec"),
          line(station.rx + "/unnamed.lrit", station.rx + "/unnamed.lrit.dec"),
          line(station.rx + "/slow.lrit", station.rx + "/slow.lrit.dec")}))
      << result.out;
  // A local file system tells every change: no walks every so often.
  EXPECT_EQ(result.err.find("walked every"), std::string::npos) << result.err;
}

// A folder named through a link is watched at the link's target; a link
// switched (made anew and renamed over the old one, as `ln -sfn` does), or
// a folder replaced by a link, moves the watch to the new target.
TEST(Watch, AFolderNamedThroughALinkIsWatchedAtTheLinksNewTargetOnceSwitched) {
  for (bool wasLink : {true, false}) {
    SCOPED_TRACE(wasLink ? "a link switched" : "a folder replaced by a link");
    TempDir dir;
    std::string table = write(dir, "keys/keys.dec", keyTable());
    Bytes clear = xrit::fixtures::jpegLikeData(9000, 14);
    std::string rx = dir.file("rx"), day1 = dir.file("day1"), day2 = dir.file("day2");
    write(dir, "day1/first.lrit", xritFile(clear));
    if (wasLink) {
      fs::create_directory_symlink("day1", rx);
    } else {
      fs::rename(day1, rx);
    }
    RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", rx});
    EXPECT_TRUE(eventually([&] { return exists(rx + "/first.lrit.dec"); }));
    fs::create_directory(day2);
    fs::create_directory_symlink("day2", dir.file("rx.new"));
    if (!wasLink) fs::rename(rx, day1);
    fs::rename(dir.file("rx.new"), rx);
    // One file written at once, before the new target may be watched, one
    // after: the walk of the new target finds the first, its event the
    // second; the old target is watched no more.
    write(dir, "day2/early.lrit", xritFile(clear));
    EXPECT_TRUE(eventually([&] { return hasOutput(day2 + "/early.lrit.dec", clear); }));
    write(dir, "day1/stray.lrit", xritFile(clear));
    write(dir, "day2/late.lrit", xritFile(clear));
    EXPECT_TRUE(eventually([&] { return hasOutput(day2 + "/late.lrit.dec", clear); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(exists(day1 + "/stray.lrit.dec"));
    auto result = stop(run);
    EXPECT_EQ(linesOf(result.out),
              (std::vector<std::string>{line(rx + "/first.lrit", rx + "/first.lrit.dec"),
                                        line(rx + "/early.lrit", rx + "/early.lrit.dec"),
                                        line(rx + "/late.lrit", rx + "/late.lrit.dec")}));
    std::string told = wasLink ? rx + ": folder link switched: watching its new target\n"
                               : rx + ": folder back: watched again\n";
    EXPECT_NE(result.err.find("Tovimar: " + told), std::string::npos) << result.err;
  }
}

// A file changed through another of its names, in a folder not watched,
// raises no event in the watched one, as a change made on another machine
// does on a network file system: --rescan walks the folder for it.
TEST(Watch, WithRescanTheFolderIsWalkedForChangesThatRaiseNoEvent) {
  Station station;
  Bytes oldClear = xrit::fixtures::jpegLikeData(5000, 15);
  Bytes newClear = xrit::fixtures::jpegLikeData(6000, 16);
  std::string elsewhere = write(station.dir, "elsewhere/shared.lrit", xritFile(oldClear));
  fs::create_hard_link(elsewhere, station.rx + "/shared.lrit");
  auto run = station.start({"--rescan", "1"}, station.rx + "/first.lrit.dec");
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/shared.lrit.dec", oldClear); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a later change time
  ASSERT_TRUE(xrit::fixtures::writeFile(elsewhere, xritFile(newClear)));
  EXPECT_TRUE(eventually([&] { return hasOutput(station.rx + "/shared.lrit.dec", newClear); }));
  auto result = stop(*run);
  std::string shared = line(station.rx + "/shared.lrit", station.rx + "/shared.lrit.dec");
  std::vector<std::string> lines = linesOf(result.out);
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{station.lines[0], shared}));
  // Decrypted at the first pass and again after its change; an output made
  // in the very clock tick of its input's change is made once more at the
  // next walk, as a batch with --new does.
  EXPECT_GE(std::count(lines.begin(), lines.end(), shared), 2) << result.out;
  EXPECT_LE(lines.size(), 5u) << result.out;
  EXPECT_NE(result.err.find("Tovimar: " + station.rx + ": walked every 1 s\n"), std::string::npos)
      << result.err;
}

// The system's limit of watches, set low in a user namespace of its own:
// the subfolders it keeps unwatched are named with the limit and how to
// raise it, and walked at each try, so that none of their files is missed.
TEST(Watch, SubfoldersTheLimitOfWatchesKeepsOutAreWalkedUntilWatched) {
  const std::string unshare = "/usr/bin/unshare";
  if (!exists(unshare) ||
      xrit::testing::runProgram(
          unshare, {"-U", "-r", "sh", "-c", "echo 3 > /proc/sys/user/max_inotify_watches"})
              .status != 0) {
    GTEST_SKIP() << "no user namespace whose limit of watches can be set";
  }
  Station station;
  // rx and the key table's folder take two watches: one subfolder more.
  std::vector<std::string> args = {"-U",
                                   "-r",
                                   "sh",
                                   "-c",
                                   "echo 3 > /proc/sys/user/max_inotify_watches && exec \"$@\"",
                                   "sh",
                                   TOVIMAR_PATH,
                                   "-k",
                                   station.table,
                                   "--watch",
                                   "-r",
                                   station.rx};
  RunningProgram run(unshare, args);
  EXPECT_TRUE(eventually([&] { return exists(station.rx + "/first.lrit.dec"); }));
  const int count = 4;
  auto input = [&](int i, const char* name) {
    return station.rx + "/s" + std::to_string(i) + "/" + name;
  };
  for (int i = 0; i < count; ++i)
    write(station.dir, "rx/s" + std::to_string(i) + "/a.lrit", xritFile(station.clear));
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < count; ++i) {
      if (!hasOutput(input(i, "a.lrit") + ".dec", station.clear)) return false;
    }
    return true;
  }));
  // Written once the folders are there: no event tells of those the limit
  // keeps out, the next try's walk finds them.
  for (int i = 0; i < count; ++i)
    write(station.dir, "rx/s" + std::to_string(i) + "/b.lrit", xritFile(station.clear));
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < count; ++i) {
      if (!hasOutput(input(i, "b.lrit") + ".dec", station.clear)) return false;
    }
    return true;
  }));
  auto result = stop(run);
  std::vector<std::string> lines = linesOf(result.out);
  std::multiset<std::string> expected = {
      line(station.rx + "/first.lrit", station.rx + "/first.lrit.dec")};
  for (int i = 0; i < count; ++i) {
    for (const char* name : {"a.lrit", "b.lrit"}) {
      expected.insert(line(input(i, name), input(i, name) + ".dec"));
    }
  }
  // Each once; one whose output was made in the very clock tick of its
  // last change may come once more with a later walk, as with --new.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_LE(lines.size(), expected.size() + count) << result.out;
  EXPECT_NE(result.err.find(": cannot be watched yet: the system's limit of watched folders is "
                            "reached (fs.inotify.max_user_watches); raise it with sysctl "
                            "fs.inotify.max_user_watches=N; walked at each try until it is\n"),
            std::string::npos)
      << result.err;
}

// In the child: standard output to /dev/null, for a run with more lines
// than a pipe holds.
void outputToNothing(const void*) {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

// A flood of files that overflows the system's queue of events: the events
// lost are made good by a walk of the folder, and every file is decrypted.
TEST(Watch, EventsLostInAFloodAreMadeGoodByAWalk) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  size_t queue = 0;
  if (!(limit >> queue) || queue > 40000) GTEST_SKIP() << "the queue holds too many events";
  const size_t count = queue + 4000;
  Station station;
  auto run = station.start({}, station.rx + "/first.lrit.dec", {outputToNothing, nullptr});
  Bytes clear = xrit::fixtures::jpegLikeData(64, 10);
  Bytes file = xritFile(clear);
  auto name = [](size_t i) { return std::string("s") + std::to_string(i) + ".lrit"; };
  for (size_t i = 0; i < count; ++i) write(station.dir, std::string("staging/") + name(i), file);
  for (size_t i = 0; i < count; ++i) {
    fs::rename(station.dir.file(std::string("staging/") + name(i)), station.rx + "/" + name(i));
  }
  EXPECT_TRUE(eventually([&] { return namesIn(station.rx).size() == 2 * count + 2; }));
  auto result = stop(*run);
  for (size_t i = 0; i < count; i += 97) {
    EXPECT_EQ(readFile(station.rx + "/" + name(i) + ".dec"), clear) << name(i);
  }
  if (result.err.find("events were lost: the folders are walked again") == std::string::npos) {
    std::printf("[   NOTE   ] the queue did not overflow: every event came\n");
  }
}

// Standard output into the file named by `context`, made afresh.
void outputToFile(const void* context) {
  int file = open(static_cast<const char*>(context), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 1);
  close(file);
}

// The lines of a first pass over a folder of many files, and of a burst
// moved in after it: each comes out whole and once, the first pass's in the
// walk's order (by name), and while the watch runs on, not only at its
// stop: a line is out once its group is on the disk.
TEST(Watch, TheLinesOfAFirstPassAndOfABurstComeOutWholeOnceAndInOrderWhileItRuns) {
  Station station;
  const int existing = 1500, moved = 1000;
  Bytes clear = xrit::fixtures::jpegLikeData(64, 11);
  Bytes file = xritFile(clear);
  auto name = [](char prefix, int i) {
    std::string number = std::to_string(i);
    return prefix + std::string(4 - number.size(), '0') + number + ".lrit";
  };
  std::vector<std::string> expected;
  for (int i = 0; i < existing; ++i) {
    std::string input = write(station.dir, "rx/" + name('a', i), file);
    expected.push_back(line(input, input + ".dec"));
  }
  // "first.lrit" comes after the "a" names.
  expected.push_back(line(station.rx + "/first.lrit", station.rx + "/first.lrit.dec"));
  std::string out = station.dir.file("out.txt");
  auto run = station.start({}, station.rx + "/first.lrit.dec", {outputToFile, out.c_str()});
  auto lines = [&] {
    std::optional<Bytes> text = readFile(out);
    return linesOf(text ? std::string(text->begin(), text->end()) : "");
  };
  EXPECT_TRUE(eventually([&] { return lines().size() >= expected.size(); }));
  EXPECT_EQ(lines(), expected);
  for (int i = 0; i < moved; ++i) write(station.dir, "staging/" + name('b', i), file);
  std::set<std::string> burst;
  for (int i = 0; i < moved; ++i) {
    std::string input = station.rx + "/" + name('b', i);
    fs::rename(station.dir.file("staging/" + name('b', i)), input);
    burst.insert(line(input, input + ".dec"));
  }
  EXPECT_TRUE(eventually([&] { return lines().size() >= expected.size() + moved; }));
  std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), expected.size() + moved);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.begin()));
  EXPECT_EQ(std::set<std::string>(all.begin() + static_cast<ptrdiff_t>(expected.size()), all.end()),
            burst);
  stop(*run);
  EXPECT_EQ(lines().size(), expected.size() + moved);
  EXPECT_EQ(readFile(station.rx + "/" + name('b', moved - 1) + ".dec"), clear);
}

// A burst goes on as one stream of events while its pass runs; a file of
// it written again meanwhile (closed a second time) is taken again after
// that pass, never twice in one: no line refuses an output as taken by an
// earlier input, and each output holds its input's last content.
TEST(Watch, AFileWrittenAgainDuringABurstIsTakenAgainAndNeverRefused) {
  Station station;
  const int moved = 1500;
  Bytes first = xrit::fixtures::jpegLikeData(64, 12), second = xrit::fixtures::jpegLikeData(64, 13);
  std::string out = station.dir.file("out.txt");
  auto run = station.start({}, station.rx + "/first.lrit.dec", {outputToFile, out.c_str()});
  auto lines = [&] {
    std::optional<Bytes> text = readFile(out);
    return linesOf(text ? std::string(text->begin(), text->end()) : "");
  };
  auto name = [](int i) { return std::string("c") + std::to_string(1000 + i) + ".lrit"; };
  for (int i = 0; i < moved; ++i) write(station.dir, "staging/" + name(i), xritFile(first));
  // While the files go on coming, those whose output is in place already
  // are written again: their second close comes while their pass goes on.
  std::set<int> rewritten;
  int looked = 0;
  for (int i = 0; i < moved; ++i) {
    fs::rename(station.dir.file("staging/" + name(i)), station.rx + "/" + name(i));
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (; i % 10 == 0 && looked < i && exists(station.rx + "/" + name(looked) + ".dec");
         ++looked) {
      write(station.dir, "rx/" + name(looked), xritFile(second));
      rewritten.insert(looked);
    }
  }
  // And some at once after the last move, while the pass drains the burst.
  for (int i = moved - 1; i >= moved - 30; --i) {
    write(station.dir, "rx/" + name(i), xritFile(second));
    rewritten.insert(i);
  }
  auto done = [&] {
    for (int i = 0; i < moved; ++i) {
      if (!hasOutput(station.rx + "/" + name(i) + ".dec", rewritten.count(i) ? second : first)) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(eventually(done));
  stop(*run);
  std::set<std::string> inputs;
  for (const std::string& one : lines()) {
    const size_t tab = one.find('\t', 2);
    EXPECT_TRUE(one.starts_with("0\t") && tab != std::string::npos) << one;
    if (tab != std::string::npos) inputs.insert(one.substr(2, tab - 2));
  }
  EXPECT_EQ(inputs.size(), size_t{moved} + 1);  // and first.lrit
  EXPECT_TRUE(done());
}

// A key message given for the key table fails every file with -7, as in
// the batch form: the hint says so once, before the first result line.
// Both streams go to one log, as a service keeps them, to show the order.
TEST(Watch, AKeyMessageGivenForTheKeyTableIsHintedOnceBeforeTheFirstLine) {
  TempDir dir;
  const std::string message =
      write(dir, "km.bin",
            xrit::fixtures::makeKeyMessage(
                xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey),
                xrit::fixtures::sampleEntries()));
  write(dir, "rx/a.lrit", xritFile(xrit::fixtures::jpegLikeData(1500)));
  const std::string rx = dir.file("rx"), log = dir.file("watch.log");
  auto logged = [&] {
    std::optional<Bytes> bytes = readFile(log);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  RunningProgram run(TOVIMAR_PATH, {"-k", message, "--watch", "--log", log, rx});
  EXPECT_TRUE(eventually([&] { return contains(logged(), "watching for files that arrive"); }));
  write(dir, "rx/b.lrit", xritFile(xrit::fixtures::jpegLikeData(1500)));
  EXPECT_TRUE(eventually([&] { return contains(logged(), "/b.lrit\t"); }));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait().status, 0);
  const std::string text = logged();
  std::vector<std::string> lines = linesOf(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], "Tovimar: " + message +
                          " looks like a key message, not a key table: run Ledrane on it with "
                          "the station key first");
  const std::string failed = "\tCan not found the coincident KEY INDEX\t";
  EXPECT_EQ(lines[1].rfind("-7\t" + rx + "/a.lrit" + failed, 0), 0u) << text;
  EXPECT_TRUE(contains(text, "\n-7\t" + rx + "/b.lrit" + failed)) << text;
  EXPECT_EQ(text.find("looks like", lines[0].size()), std::string::npos) << text;
}

// With --log every line of both streams goes to the log, the stop's too,
// and nothing to the streams the watch was started with.
TEST(Watch, ALogTakesEveryLineOfTheWatch) {
  Station station;
  const std::string log = station.dir.file("watch.log");
  RunningProgram run(TOVIMAR_PATH, {"-k", station.table, "--watch", "--log", log, station.rx});
  EXPECT_TRUE(eventually([&] { return exists(station.rx + "/first.lrit.dec"); }));
  write(station.dir, "rx/second.lrit", xritFile(station.clear));
  EXPECT_TRUE(eventually([&] { return exists(station.rx + "/second.lrit.dec"); }));
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::optional<Bytes> logged = readFile(log);
  ASSERT_TRUE(logged);
  std::vector<std::string> lines = linesOf(std::string(logged->begin(), logged->end()));
  ASSERT_EQ(lines.size(), 6u) << std::string(logged->begin(), logged->end());
  EXPECT_EQ(lines[0], line(station.rx + "/first.lrit", station.rx + "/first.lrit.dec"));
  EXPECT_EQ(lines[1].rfind("Tovimar: 1 decrypted, ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Tovimar: watching for files that arrive");
  EXPECT_EQ(lines[3], line(station.rx + "/second.lrit", station.rx + "/second.lrit.dec"));
  EXPECT_EQ(lines[4], "Tovimar: stopped");
  EXPECT_EQ(lines[5].rfind("Tovimar: 2 decrypted, ", 0), 0u) << lines[5];
}

#else  // _WIN32

std::wstring widen(const std::string& text) { return xrit::fixtures::pathFromUtf8(text).wstring(); }

// Windows tells no close: a file copied in is complete once it has been
// quiet for a second.
TEST(Watch, ACopiedFileIsDecryptedOnceItHasSettled) {
  TempDir dir;
  std::string table = write(dir, "keys.dec", keyTable());
  std::string rx = dir.file("rx");
  fs::create_directories(xrit::fixtures::pathFromUtf8(rx));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE log = CreateFileW(widen(dir.file("log.txt")).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);
  std::wstring command = L"\"" + widen(TOVIMAR_PATH) + L"\" -k \"" + widen(table) +
                         L"\" --watch \"" + widen(rx) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = log;
  startup.hStdError = log;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(widen(TOVIMAR_PATH).c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &process));
  CloseHandle(log);
  Bytes clear = xrit::fixtures::jpegLikeData(30000, 8);
  std::string source = write(dir, "staging/copied.lrit", xritFile(clear));
  auto logHas = [&](const std::string& wanted) {
    std::optional<Bytes> text = readFile(dir.file("log.txt"));
    return text && std::string(text->begin(), text->end()).find(wanted) != std::string::npos;
  };
  // Once the watch is up (its first line), a copy arrives; its line comes
  // once its output is in place.
  EXPECT_TRUE(eventually([&] { return logHas("watching for files that arrive"); }));
  fs::copy_file(xrit::fixtures::pathFromUtf8(source),
                xrit::fixtures::pathFromUtf8(rx + "/copied.lrit"));
  const std::string input = rx + xrit::testing::kSeparator + "copied.lrit";
  EXPECT_TRUE(eventually([&] { return logHas("0\t" + input + "\t" + input + ".dec"); }));
  EXPECT_TRUE(hasOutput(rx + "/copied.lrit.dec", clear));
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

#endif  // _WIN32

}  // namespace
