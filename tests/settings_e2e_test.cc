// Tovimar run from a settings file, as a service starts it: a receive
// folder, an output folder and a key table whose names hold spaces, each
// on a line of its own and taken whole.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;

// A station whose settings, key table and folders have a space in their paths. The constructor
// writes the table, one encrypted file in `rx` and the settings that point at them; `clear` is
// what that file must decrypt to.
struct SpacedStation {
  TempDir dir;
  std::string table, rx, out, settings;
  Bytes clear = xrit::fixtures::jpegLikeData(3000, 1);

  // `options` goes in front of the `rx` line as it stands, so text that isn't empty must end in a
  // newline, as "--watch\n" does, or it would run into the folder's path.
  explicit SpacedStation(const std::string& options) {
    table = write(dir, "key tables/day one.dec", keyTable());
    rx = dir.file("receive A");
    out = dir.file("decrypted A");
    write(dir, "receive A/a.lrit", xritFile(clear));
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(out));
    // Both ways of giving a value are used: the table follows -k on the same line, the output
    // folder stands on the line after -o.
    std::string text = "# station A\n-k " + table + "\n\n-o\n" + out + "\n" + options + rx + "\n";
    settings = write(dir, "station A.conf", Bytes(text.begin(), text.end()));
  }
};

TEST(Settings, ABatchFromASettingsFileTakesEachFolderWhole) {
  SpacedStation station("");
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"--settings", station.settings});
  std::string input = station.rx + kSeparator + "a.lrit";
  std::string output = station.out + kSeparator + "a.lrit.dec";
  EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{"0\t" + input + "\t" + output}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(output), station.clear);

  // A wrong line stops the run before any file is taken, naming its line.
  std::string wrong = write(station.dir, "wrong.conf", Bytes{'-', 'r', ' ', 'x', '\n'});
  // wrong.conf holds only "-r x", so the receive folder comes from the command line.
  auto refused = xrit::testing::runProgram(TOVIMAR_PATH, {"--settings", wrong, station.rx});
  EXPECT_EQ(refused.status, 255);
  EXPECT_FALSE(contains(refused.out, station.rx)) << refused.out;  // no file taken
  EXPECT_NE(refused.err.find(wrong + ":1: -r takes no value"), std::string::npos) << refused.err;
}

#ifndef _WIN32
TEST(Settings, AWatchFromASettingsFileKeepsAFolderWithASpaceDecrypted) {
  SpacedStation station("--watch\n");
  RunningProgram run(TOVIMAR_PATH, {"--settings", station.settings});
  std::string output = station.out + "/a.lrit.dec";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both waits share this one deadline of 30 seconds. Running out of time fails nothing here; the
  // comparisons after the run do.
  while (!exists(output) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Written only once the first output exists or time is up, so the running watch has to notice
  // it. Its length and seed differ from the first file's, so swapped outputs would show.
  Bytes later = xrit::fixtures::jpegLikeData(5000, 2);
  write(station.dir, "receive A/b.lrit", xritFile(later));
  std::string laterOutput = station.out + "/b.lrit.dec";
  while (!exists(laterOutput) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A watch asked to stop by SIGTERM must still exit with 0.
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(output), station.clear);
  EXPECT_EQ(readFile(laterOutput), later);
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{"0\t" + station.rx + "/a.lrit\t" + output,
                                      "0\t" + station.rx + "/b.lrit\t" + laterOutput}));
}
#endif

}  // namespace
