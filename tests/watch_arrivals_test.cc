// The watch's files between their events and their pass: taken once per
// burst, a file that changed only once quiet, a file left waiting once its
// settle time is up or at its next event.
#include "utils/Tovimar/watch_arrivals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "utils/common/os/folders.h"

namespace xrit {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<FolderFile>;

const Arrivals::Clock::time_point kStart{};
const FolderFile kA{"in", "a.lrit"};
const FolderFile kB{"in", "b.lrit"};
const FolderFile kOther{"in/sub", "a.lrit"};

TEST(Arrivals, ABurstOfEventsForOneFileTakesItOnceInTheOrderTheyCame) {
  Arrivals arrivals(1000ms, 60000ms);
  arrivals.complete(kB);
  arrivals.complete(kA);
  arrivals.complete(kB);
  arrivals.complete(kOther);
  arrivals.complete(kA);
  EXPECT_EQ(arrivals.take(kStart), (Files{kB, kA, kOther}));
  EXPECT_EQ(arrivals.take(kStart), Files{});  // and not again at the next burst
}

TEST(Arrivals, AFileThatChangedWaitsUntilItHasBeenQuiet) {
  Arrivals arrivals(1000ms, 60000ms);
  EXPECT_EQ(arrivals.timeout(kStart), std::nullopt);  // nothing due: no timeout
  arrivals.changed(kA, kStart);
  arrivals.changed(kA, kStart + 600ms);  // changed again: quiet from here
  EXPECT_EQ(arrivals.take(kStart + 1000ms), Files{});
  EXPECT_EQ(arrivals.timeout(kStart + 1000ms), 600ms);
  EXPECT_EQ(arrivals.take(kStart + 1600ms), Files{kA});
  EXPECT_EQ(arrivals.timeout(kStart + 1600ms), std::nullopt);
  EXPECT_EQ(arrivals.take(kStart + 5000ms), Files{});
}

TEST(Arrivals, AFileLeftWaitingIsTakenOnceItsSettleTimeIsUpOrAtItsNextEvent) {
  Arrivals arrivals(1000ms, 5000ms);
  arrivals.waiting(kA, kStart);
  arrivals.waiting(kA, kStart + 4000ms);  // still waiting: the first time stands
  arrivals.waiting(kB, kStart);
  EXPECT_EQ(arrivals.take(kStart + 4999ms), Files{});
  EXPECT_EQ(arrivals.timeout(kStart + 4999ms), 1ms);
  EXPECT_EQ(arrivals.timeout(kStart + 6000ms), 0ms);  // overdue: at once
  arrivals.complete(kB);                              // its close comes first
  EXPECT_EQ(arrivals.take(kStart + 1000ms), Files{kB});
  EXPECT_EQ(arrivals.take(kStart + 5000ms), Files{kA});
  EXPECT_EQ(arrivals.take(kStart + 20000ms), Files{});  // kB was not left due
}

TEST(Arrivals, AFileCompleteComesBeforeTheFilesWhoseTimeHasCome) {
  Arrivals arrivals(1000ms, 5000ms);
  arrivals.changed(kA, kStart);
  arrivals.complete(kB);
  EXPECT_EQ(arrivals.take(kStart + 2000ms), (Files{kB, kA}));
}

TEST(FolderFile, APathIsItsFolderAsWatchedAndItsLastPart) {
  struct Case {
    const char* path;
    FolderFile file;
  };
  for (const Case& c : {Case{"in/a.lrit", {"in", "a.lrit"}}, Case{"a.lrit", {".", "a.lrit"}},
                        Case{"in//sub/", {"in", "sub"}}, Case{"/a.lrit", {"/", "a.lrit"}},
                        Case{"in/sub/a.lrit", {"in/sub", "a.lrit"}}}) {
    EXPECT_EQ(FolderFile::of(c.path), c.file) << c.path;
  }
  EXPECT_EQ((FolderFile{"in", "a.lrit"}.path()), "in" + std::string(1, kPathSeparator) + "a.lrit");
}

// A name made for a file: one being written is taken at its close, once;
// one that arrived whole (no close follows) once the wait for a close is up.
TEST(Arrivals, ANameMadeIsTakenAtItsCloseOrOnceNoCloseHasCome) {
  Arrivals arrivals(0ms, 30000ms, 1000ms);  // --settle 0: no quiet time
  arrivals.created(kA, kStart);
  arrivals.created(kB, kStart);
  EXPECT_EQ(arrivals.take(kStart), Files{});  // not at once, even with no quiet time
  EXPECT_EQ(arrivals.timeout(kStart), 1000ms);
  arrivals.complete(kA);
  EXPECT_EQ(arrivals.take(kStart + 10ms), Files{kA});
  EXPECT_EQ(arrivals.take(kStart + 1000ms), Files{kB});  // kA is not taken twice
  EXPECT_EQ(arrivals.timeout(kStart + 1000ms), std::nullopt);
}

}  // namespace
}  // namespace xrit
