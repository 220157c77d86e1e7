// The watch's folders, driven by the events a folder watch gives, on a real
// watch of a temporary folder: a folder that appears, a root gone and back,
// events lost.
#include "utils/Tovimar/watch_folders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/common/os/folders.h"

namespace xrit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::pathFromUtf8;
using Kind = WatchNotice::Kind;
using Notices = std::vector<std::pair<Kind, std::string>>;
using Paths = std::vector<std::string>;

#ifdef _WIN32
// The kind of event tellsOfAFileIn waits for after a write; it depends on the platform, and a
// mismatch would make that check run into its timeout.
constexpr WatchEventKind kWritten = WatchEventKind::changed;
#else
constexpr WatchEventKind kWritten = WatchEventKind::written;
#endif

// A station's folder rx/ (with rx/sub/) watched, its outputs into out/.
struct Station {
  // An outputName such as "rx/sub/out" puts the output folder inside the watched root. The body
  // fills the request but starts nothing, so a test can still change the request before it calls
  // start().
  explicit Station(bool recursive, const std::string& outputName = "out") {
    fs::create_directories(pathFromUtf8(sub));
    output = dir.file(outputName);
    fs::create_directories(pathFromUtf8(output));
    request.paths = {rx};
    request.outputFolder = output;
    request.recursive = recursive;
  }

  // Whether the real watch tells of a file written in `folder` now.
  bool tellsOfAFileIn(const std::string& folder) {
    // The stream is a temporary, so the file is closed by the end of this statement, before the
    // first wait.
    std::ofstream(pathFromUtf8(joinPath(folder, "a.lrit"))) << "x";
    WatchEvent wanted{kWritten, folder, "a.lrit"};
    for (auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end;) {
      // Events that don't match, such as those left from earlier steps of a test, are dropped; an
      // empty result only means another wait of up to 100 ms until the 5 s are over.
      for (const WatchEvent& event : watch.wait(100ms)) {
        if (event == wanted) return true;
      }
    }
    return false;
  }

  // Declared first because the paths below are built from it; it is therefore also destroyed last,
  // after the watch.
  testing::TempDir dir;
  std::string rx = dir.file("rx");
  std::string sub = joinPath(rx, "sub");
  // This folder is never created here: the path only serves the comparison in the callback that
  // tells folders of key tables.
  std::string tables = dir.file("keys");
  std::string output;
  BatchRequest request;
  FolderWatch watch;
  Notices notices;
  // Must stay below the members it is given and those its callbacks use. The request is still
  // empty at this point and is filled in the constructor's body, so start() has to see the later
  // values.
  WatchedFolders folders{watch, request,
                         [this](const std::string& folder) { return folder == tables; },
                         [this](Kind kind, const std::string& path, const std::string&) {
                           notices.emplace_back(kind, path);
                         }};
};

TEST(WatchedFolders, AFolderThatAppearsIsWatchedAndWalkedOnceWithRecursiveOnly) {
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "recursive" : "not recursive");
    Station station(recursive);
    ASSERT_EQ(station.folders.start(), std::nullopt);
    std::string fresh = joinPath(station.sub, "fresh");
    fs::create_directory(pathFromUtf8(fresh));
    WatchBurst burst;
    // The tests hand the events over themselves instead of taking them from the real watch, which
    // fixes their order and number.
    station.folders.appeared({station.sub, "fresh"}, burst);
    station.folders.appeared({station.sub, "fresh"}, burst);  // told twice: walked once
    EXPECT_EQ(burst.walks, recursive ? Paths{fresh} : Paths{});
    EXPECT_EQ(station.folders.watches(fresh), recursive);
    EXPECT_EQ(station.folders.watches(station.sub), recursive);
    if (!recursive) continue;
    // Joined as every path the programs make: with backslashes on Windows.
    EXPECT_EQ(station.folders.outputFolderOf(fresh),
              joinPath(station.output, xrit::testing::nativePath("sub/fresh/")));
    // The root itself maps to the output folder with a closing separator, just as rx/sub/fresh
    // maps to out/sub/fresh/ above.
    EXPECT_EQ(station.folders.outputFolderOf(station.rx), joinPath(station.output, ""));
    // Shows that the real watch was extended to the new folder, which watches() alone would not
    // prove.
    EXPECT_TRUE(station.tellsOfAFileIn(fresh));
    EXPECT_TRUE(station.notices.empty());
  }
}

TEST(WatchedFolders, TheOutputFolderBelowARootIsNeitherWatchedNorWalked) {
  Station station(true, "rx/sub/out");
  ASSERT_EQ(station.folders.start(), std::nullopt);
  EXPECT_FALSE(station.folders.watches(station.output));
  std::string other = joinPath(station.sub, "other");
  fs::create_directory(pathFromUtf8(other));
  WatchBurst burst;
  // Both events go into one burst, so the single walk expected below shows that the output folder
  // added none.
  station.folders.appeared({station.sub, "out"}, burst);
  station.folders.appeared({station.sub, "other"}, burst);
  EXPECT_EQ(burst.walks, Paths{other});
  EXPECT_FALSE(station.folders.watches(station.output));
}

TEST(WatchedFolders, EventsLostAreMadeGoodByAWalkAndOfAllOrOfKeyTablesByReadingTheKeys) {
  Station station(true);
  ASSERT_EQ(station.folders.start(), std::nullopt);
  struct Case {
    std::string folder;  // whose events were lost
    Paths walks;
    bool keys;
  };
  // An empty folder name stands for events lost everywhere: the root is walked and the keys are
  // read. The folder of key tables lies outside the root, so losing its events asks for the keys
  // but no walk.
  for (const Case& c : {Case{station.sub, {station.sub}, false}, Case{"", {station.rx}, true},
                        Case{station.tables, {}, true}}) {
    SCOPED_TRACE(c.folder);
    WatchBurst burst;
    // Notices pile up over the station's life; without this the second case would also see the
    // first one's.
    station.notices.clear();
    station.folders.lost(c.folder, burst);
    EXPECT_EQ(burst.walks, c.walks);
    EXPECT_EQ(burst.keys, c.keys);
    EXPECT_EQ(station.notices, (Notices{{Kind::eventsLost, c.folder}}));
  }
  EXPECT_TRUE(station.tellsOfAFileIn(station.sub));
}

TEST(WatchedFolders, ARootGoneIsWatchedForInItsParentAndWalkedOnceItIsBack) {
  Station station(true);
  ASSERT_EQ(station.folders.start(), std::nullopt);
  std::string away = station.dir.file("away");
  // A rename keeps the folder and its sub alive under another name, so both must be dropped from
  // the watch although neither was deleted.
  fs::rename(pathFromUtf8(station.rx), pathFromUtf8(away));
  WatchBurst burst;
  station.folders.gone(station.rx, burst);
  EXPECT_TRUE(burst.walks.empty());
  EXPECT_FALSE(station.folders.watches(station.rx));
  EXPECT_FALSE(station.folders.watches(station.sub));
  EXPECT_EQ(station.folders.roots(), Paths{});
  EXPECT_EQ(station.notices, (Notices{{Kind::folderGone, station.rx}}));
  // Another folder appearing in the parent is no news.
  fs::create_directory(pathFromUtf8(station.dir.file("other")));
  station.folders.appeared({station.dir.path(), "other"}, burst);
  EXPECT_TRUE(burst.walks.empty());
  // The subfolder is there before the root's return is told and gets no event of its own, so the
  // handling of the root must find it.
  fs::create_directories(pathFromUtf8(joinPath(station.rx, "sub")));
  station.folders.appeared(FolderFile::of(station.rx), burst);
  EXPECT_EQ(burst.walks, Paths{station.rx});
  EXPECT_EQ(station.folders.roots(), Paths{station.rx});
  EXPECT_TRUE(station.folders.watches(station.sub));
  EXPECT_EQ(station.notices,
            (Notices{{Kind::folderGone, station.rx}, {Kind::folderBack, station.rx}}));
  EXPECT_TRUE(station.tellsOfAFileIn(station.rx));
}

TEST(WatchedFolders, ARootThatIsNoFolderCannotBeWatched) {
  Station station(false);
  std::string plain = station.dir.file("plain");
  std::ofstream(pathFromUtf8(plain)) << "x";
  // The good root comes first, so the failure must name the second path and not simply the first
  // one tried.
  station.request.paths = {station.rx, plain};
  std::optional<WatchedFolders::Failure> failed = station.folders.start();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->path, plain);
  EXPECT_EQ(failed->reason, "no folder there");
}

}  // namespace
}  // namespace xrit
