#include "utils/common/os/folder_watch.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <thread>

#include "fixtures.h"
#include "run_program.h"
#include "utils/common/os/files.h"

namespace xrit {

void PrintTo(const WatchEvent& event, std::ostream* out) {
  static const char* const kNames[] = {"written", "movedIn",          "changed",
                                       "created", "folderAppeared",   "folderGone",
                                       "rescan",  "attributesChanged"};
  *out << "{" << kNames[static_cast<int>(event.kind)] << ", \"" << event.folder << "\", \""
       << event.name << "\"}";
}

}  // namespace xrit

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xrit::FolderWatch;
using xrit::WatchEvent;
using xrit::fixtures::Bytes;
using xrit::fixtures::pathFromUtf8;
using xrit::testing::TempDir;
using Kind = xrit::WatchEventKind;
using Clock = std::chrono::steady_clock;
using Events = std::vector<WatchEvent>;

// What a finished file shows as: only Linux tells a close from a write.
#ifdef _WIN32
constexpr Kind kWritten = Kind::changed;
constexpr Kind kMovedIn = Kind::changed;
#else
constexpr Kind kWritten = Kind::written;
constexpr Kind kMovedIn = Kind::movedIn;
#endif

// Compares whole events, so kind, folder and name must all match.
bool has(const Events& events, const WatchEvent& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Everything that arrives until `wanted` has come, for at most 5 seconds.
Events waitFor(FolderWatch& watch, const WatchEvent& wanted) {
  // Running out of time is not reported: the caller has to look for `wanted` in the result. The
  // rest of the batch that brought it is returned too.
  Events seen;
  Clock::time_point end = Clock::now() + 5s;
  while (!has(seen, wanted) && Clock::now() < end) {
    for (WatchEvent& event : watch.wait(100ms)) seen.push_back(std::move(event));
  }
  return seen;
}

// Everything that arrives until nothing more has come for 300 ms.
Events settle(FolderWatch& watch) {
  Events seen;
  // An empty batch is taken for quiet. A wake-up gives an empty batch as well, so this is of no
  // use on a watch that is being woken.
  for (Events more = watch.wait(300ms); !more.empty(); more = watch.wait(300ms)) {
    seen.insert(seen.end(), more.begin(), more.end());
  }
  return seen;
}

// Wine tells nothing of a watched folder that is removed, where Windows
// ends the folder's change request with an error.
bool underWine() {
#ifdef _WIN32
  // Wine's ntdll exports this function and that of Windows does not, so its presence tells the two
  // apart.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Everything until `wanted` has come and then nothing more for a while.
Events allAround(FolderWatch& watch, const WatchEvent& wanted) {
  // Waiting for the event first allows a slow system its 5 seconds; settle alone would give up
  // after 300 ms. The quiet time afterwards catches duplicates and strays.
  Events seen = waitFor(watch, wanted);
  Events later = settle(watch);
  seen.insert(seen.end(), later.begin(), later.end());
  return seen;
}

// A failed ASSERT leaves only this helper, so the calling test is marked as failed but runs on.
void makeFile(const std::string& path) { ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes{1})); }

TEST(FolderWatch, AddGivesTheSystemsReasonAndRemoveEndsTheEvents) {
  TempDir dir;
  makeFile(dir.file("plain"));
  FolderWatch watch;
  ASSERT_TRUE(watch.opened().ok) << watch.opened().reason;
  struct Case {
    std::string path;
    int error;  // what the POSIX system reports
  };
  for (const Case& c : {Case{dir.file("missing"), ENOENT}, Case{dir.file("plain"), ENOTDIR}}) {
    SCOPED_TRACE(c.path);
    xrit::WatchStatus status = watch.add(c.path);
    EXPECT_FALSE(status.ok);
    if (xrit::testing::kPosix) {
      EXPECT_EQ(status.reason, std::strerror(c.error));
    } else {
      EXPECT_FALSE(status.reason.empty());
    }
  }
  ASSERT_TRUE(watch.add(dir.path()).ok);
  // Adding is not counted: one remove undoes both adds, and the second remove finds nothing.
  EXPECT_TRUE(watch.add(dir.path()).ok);  // twice is once
  EXPECT_TRUE(watch.remove(dir.path()));
  EXPECT_FALSE(watch.remove(dir.path()));
  makeFile(dir.file("late.lrit"));
  EXPECT_EQ(settle(watch), Events{});
}

// Each way a file or a folder arrives, and what it shows as.
struct Arrival {
  const char* what;
  std::function<void(const std::string& watched, const std::string& outside)> make;
  Kind kind;
  const char* name;
};
const Arrival kArrivals[] = {
    {"a file copied in",
     [](const std::string& watched, const std::string& outside) {
       // Made outside first, so that only the copy touches the watched folder.
       makeFile(outside + "/a");
       fs::copy_file(pathFromUtf8(outside + "/a"), pathFromUtf8(watched + "/copied.lrit"));
     },
     kWritten, "copied.lrit"},
    {"a file moved in",
     [](const std::string& watched, const std::string& outside) {
       makeFile(outside + "/b");
       fs::rename(pathFromUtf8(outside + "/b"), pathFromUtf8(watched + "/moved.lrit"));
     },
     kMovedIn, "moved.lrit"},
    {"a file renamed from its temporary name",
     [](const std::string& watched, const std::string&) {
       // The temporary name brings events of its own, which the test lets pass; the wanted event
       // carries the final name.
       makeFile(watched + "/done.lrit.part");
       fs::rename(pathFromUtf8(watched + "/done.lrit.part"), pathFromUtf8(watched + "/done.lrit"));
     },
     kMovedIn, "done.lrit"},
    {"a subfolder made",
     [](const std::string& watched, const std::string&) {
       fs::create_directory(pathFromUtf8(watched + "/made"));
     },
     Kind::folderAppeared, "made"},
    {"a subfolder moved in",
     [](const std::string& watched, const std::string& outside) {
       fs::create_directory(pathFromUtf8(outside + "/d"));
       fs::rename(pathFromUtf8(outside + "/d"), pathFromUtf8(watched + "/d"));
     },
     Kind::folderAppeared, "d"},
#ifndef _WIN32
    {"a file hard-linked in",
     [](const std::string& watched, const std::string& outside) {
       makeFile(outside + "/e");
       fs::create_hard_link(pathFromUtf8(outside + "/e"), pathFromUtf8(watched + "/linked.lrit"));
     },
     Kind::created, "linked.lrit"},
    {"a file made unnamed and linked in",
     [](const std::string& watched, const std::string&) {
       int unnamed = ::open(watched.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
       ASSERT_GE(unnamed, 0) << std::strerror(errno);
       ASSERT_EQ(::write(unnamed, "x", 1), 1);
       std::string self = "/proc/self/fd/" + std::to_string(unnamed);
       ASSERT_EQ(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (watched + "/whole.lrit").c_str(),
                          AT_SYMLINK_FOLLOW),
                 0)
           << std::strerror(errno);
       ASSERT_EQ(::close(unnamed), 0);
     },
     Kind::created, "whole.lrit"},
#endif
};

TEST(FolderWatch, ReportsEachArrivalUnderTheFolderAsAdded) {
  for (const Arrival& c : kArrivals) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string watched = dir.file("in"), outside = dir.file("out");
    fs::create_directory(pathFromUtf8(watched));
    fs::create_directory(pathFromUtf8(outside));
    FolderWatch watch;
    ASSERT_TRUE(watch.add(watched).ok);
    c.make(watched, outside);
    // The folder in an event is the path in the very form given to add().
    WatchEvent wanted{c.kind, watched, c.name};
    Events seen = allAround(watch, wanted);
    EXPECT_TRUE(has(seen, wanted)) << testing::PrintToString(seen);
    // Nothing from the other folder, and on Linux no event twice.
    for (const WatchEvent& event : seen) EXPECT_EQ(event.folder, watched);
    if (xrit::testing::kPosix) {
      // Held to one event only on POSIX; elsewhere a single file may show as changed more than
      // once.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), wanted), 1);
    }
  }
}

TEST(FolderWatch, AFolderRemovedOrMovedAwayIsGoneAndCanBeAddedAgain) {
  struct Case {
    const char* what;
    std::function<void(const std::string& watched, const std::string& elsewhere)> take;
    // False where the system reports nothing of the change, and the case is then left out.
    bool told = true;
  };
  const Case cases[] = {
      {"removed",
       [](const std::string& watched, const std::string&) { fs::remove(pathFromUtf8(watched)); },
       !underWine()},
      {"moved away",
       [](const std::string& watched, const std::string& elsewhere) {
         fs::rename(pathFromUtf8(watched), pathFromUtf8(elsewhere));
         // Windows notices at the folder's next change.
         makeFile(elsewhere + "/after-the-move.lrit");
       }},
  };
  for (const Case& c : cases) {
    if (!c.told) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string watched = dir.file("in");
    fs::create_directory(pathFromUtf8(watched));
    FolderWatch watch;
    ASSERT_TRUE(watch.add(watched).ok);
    c.take(watched, dir.file("elsewhere"));
    WatchEvent gone{Kind::folderGone, watched, ""};
    Events seen = allAround(watch, gone);
    // Exactly one event. On Linux a watch follows the folder itself and not its path, so the file
    // made after the move must not show up under the old path.
    EXPECT_EQ(seen, Events{gone});

    // A folder made again at the path is not watched until it is added.
    fs::create_directory(pathFromUtf8(watched));
    makeFile(watched + "/before.lrit");
    EXPECT_EQ(settle(watch), Events{});
    // Succeeds only if the watch has let go of the folder that went; a leftover entry for this
    // path would pass for one already added.
    ASSERT_TRUE(watch.add(watched).ok);
    makeFile(watched + "/after.lrit");
    EXPECT_TRUE(
        has(waitFor(watch, {kWritten, watched, "after.lrit"}), {kWritten, watched, "after.lrit"}));
  }
}

TEST(FolderWatch, OneFolderUnderTwoPathsIsReportedUnderBoth) {
  if (!xrit::testing::kPosix) GTEST_SKIP() << "needs a symbolic link";
  TempDir dir;
  std::string real = dir.file("real"), link = dir.file("link");
  fs::create_directory(pathFromUtf8(real));
  fs::create_directory_symlink(pathFromUtf8(real), pathFromUtf8(link));
  FolderWatch watch;
  ASSERT_TRUE(watch.add(real).ok);
  ASSERT_TRUE(watch.add(link).ok);
  makeFile(real + "/one.lrit");
  Events seen = waitFor(watch, {kWritten, link, "one.lrit"});
  EXPECT_TRUE(has(seen, {kWritten, real, "one.lrit"}));
  // Letting go of one path keeps the other.
  EXPECT_TRUE(watch.remove(real));
  makeFile(real + "/two.lrit");
  EXPECT_EQ(waitFor(watch, {kWritten, link, "two.lrit"}),
            (Events{{Kind::created, link, "two.lrit"}, {kWritten, link, "two.lrit"}}));
}

#ifndef _WIN32
// A folder of files that must be read again however they change (key
// tables) is told of a change of mode; the same folder under another path,
// added plainly, is not. A file linked in whole, which no close follows, is
// told to both, as every name made is.
TEST(FolderWatch, AFolderAddedForEveryChangeIsToldOfLinksAndModesAndOnlyIt) {
  TempDir dir;
  std::string plain = dir.file("plain");
  fs::create_directory_symlink(pathFromUtf8(dir.path()), pathFromUtf8(plain));
  FolderWatch watch;
  ASSERT_TRUE(watch.add(plain).ok);
  ASSERT_TRUE(watch.add(dir.path(), xrit::WatchFiles::everyChange).ok);
  makeFile(dir.file("table.dec"));
  settle(watch);
  ASSERT_EQ(::chmod(dir.file("table.dec").c_str(), 0600), 0);
  WatchEvent modeChanged{Kind::attributesChanged, dir.path(), "table.dec"};
  EXPECT_EQ(allAround(watch, modeChanged), Events{modeChanged});
  int unnamed = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (unnamed < 0) GTEST_SKIP() << "this file system has no unnamed files";
  std::string self = "/proc/self/fd/" + std::to_string(unnamed);
  ASSERT_EQ(
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, dir.file("new.dec").c_str(), AT_SYMLINK_FOLLOW),
      0);
  ::close(unnamed);  // closed without a write: no close event follows
  WatchEvent linked{Kind::created, dir.path(), "new.dec"};
  EXPECT_EQ(allAround(watch, linked), (Events{{Kind::created, plain, "new.dec"}, linked}));
}

TEST(FolderWatch, AFileWrittenSlowlyIsReportedOnlyOnceClosed) {
  TempDir dir;
  FolderWatch watch;
  ASSERT_TRUE(watch.add(dir.path()).ok);
  int out = ::open(dir.file("slow.lrit").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // Its name is told as made, and then nothing until its close.
  WatchEvent created{Kind::created, dir.path(), "slow.lrit"};
  EXPECT_EQ(waitFor(watch, created), Events{created});
  Bytes part(4096, 0x5A);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(out, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    EXPECT_EQ(watch.wait(150ms), Events{}) << "while the writer still holds it open";
  }
  ASSERT_EQ(::close(out), 0);
  WatchEvent closed{Kind::written, dir.path(), "slow.lrit"};
  Events seen = allAround(watch, closed);
  EXPECT_EQ(seen, Events{closed});
}

#endif

// More changes than the system holds for a reader that is busy elsewhere:
// the overflow asks for a rescan (Linux: of everything, as its queue is
// shared; Windows: of the folder).
TEST(FolderWatch, AnOverflowAsksForARescan) {
  // Each name has at least 29 characters of two bytes, so 5000 of them take 290,000 bytes or more,
  // well over 64 KiB.
  int files = 5000;  // Windows holds 64 KiB of names per folder
  WatchEvent rescan{Kind::rescan, "", ""};
#ifndef _WIN32
  int limit = 0;
  // If the file cannot be read the limit stays 0 or less and the test is skipped, as it is for
  // limits that would take too many files.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "queue limit " << limit;
  // For a limit of 16384 this makes 8202 files and so 16404 events, 20 more than fit.
  files = limit / 2 + 10;  // each file queues two events: made, closed
#endif
  TempDir dir;
  if (!xrit::testing::kPosix) rescan.folder = dir.path();
  FolderWatch watch;
  ASSERT_TRUE(watch.add(dir.path()).ok);
  // Nothing calls wait() during this loop, so the events pile up until the system drops some.
  for (int i = 0; i < files; ++i)
    makeFile(dir.file("a-longer-name-for-each-file-") + std::to_string(i));
  Events seen = waitFor(watch, rescan);
  EXPECT_TRUE(has(seen, rescan)) << seen.size() << " events";
}

#ifndef _WIN32
// A signal handler is given only the signal's number, so the handle has to reach it through a
// global.
intptr_t signalWakeHandle = -1;
void wakeOnSignal(int) { FolderWatch::wakeFromSignal(signalWakeHandle); }
#endif

TEST(FolderWatch, AWakeEndsTheWaitAtOnce) {
  // Each case sets one of the two functions. A wake during the wait has to break it off; one
  // before the wait has to be remembered until it starts.
  struct Case {
    const char* what;
    std::function<void(FolderWatch&)> wakeDuringWait;
    std::function<void(FolderWatch&)> wakeBeforeWait;
  };
  const Case cases[] = {
      {"wake()", [](FolderWatch& watch) { watch.wake(); }, nullptr},
      {"the handle from another thread",
       [](FolderWatch& watch) { FolderWatch::wakeFromSignal(watch.wakeHandle()); }, nullptr},
      {"wake() before the wait", nullptr, [](FolderWatch& watch) { watch.wake(); }},
#ifndef _WIN32
      {"a signal handler", nullptr,
       [](FolderWatch& watch) {
         // Stored before the handler is installed, so the handler never sees the -1.
         signalWakeHandle = watch.wakeHandle();
         struct sigaction action = {}, previous = {};
         action.sa_handler = wakeOnSignal;
         ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
         ::raise(SIGUSR1);
         ::sigaction(SIGUSR1, &previous, nullptr);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FolderWatch watch;
    ASSERT_TRUE(watch.add(dir.path()).ok);
    if (c.wakeBeforeWait) c.wakeBeforeWait(watch);
    std::thread waker;
    if (c.wakeDuringWait) {
      waker = std::thread([&] {
        // Gives the main thread time to enter its wait.
        std::this_thread::sleep_for(100ms);
        c.wakeDuringWait(watch);
      });
    }
    Clock::time_point start = Clock::now();
    // With no time limit only the wake-up can end the wait. Where the wake-up came before, 20 s is
    // the limit, and a lost one shows as a wait far over the 3 s allowed.
    EXPECT_EQ(watch.wait(c.wakeDuringWait ? std::nullopt : std::optional(20s)), Events{});
    EXPECT_LT(Clock::now() - start, 3s);
    if (waker.joinable()) waker.join();
    // The wake-up is used up: the next wait lasts its time.
    start = Clock::now();
    EXPECT_EQ(watch.wait(200ms), Events{});
    // Less than the 200 ms asked for, to leave room for coarse timers.
    EXPECT_GE(Clock::now() - start, 150ms);
  }
}

// The CPU time this thread has used so far, and how often it was put to sleep.
struct ThreadUse {
  std::chrono::microseconds cpu{0};
  long sleeps = 0;
};

ThreadUse threadUse() {
#ifdef _WIN32
  FILETIME created, ended, kernel, user;
  EXPECT_TRUE(GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user));
  auto ticks = [](const FILETIME& time) {
    return (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  // Windows counts in ticks of 100 ns, so ten make a microsecond. It gives no number of sleeps
  // here, and the 0 lets the check on sleeps pass.
  return {std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10), 0};
#else
  struct rusage use;
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &use), 0);
  auto micro = [](const timeval& time) {
    return std::chrono::microseconds(time.tv_sec * 1000000LL + time.tv_usec);
  };
  // Adds up the times the thread gave up the CPU and the times it was taken from it, so a busy
  // machine can raise the figure too.
  return {micro(use.ru_utime) + micro(use.ru_stime), use.ru_nvcsw + use.ru_nivcsw};
#endif
}

TEST(FolderWatch, AnIdleWaitReturnsNothingWhenItsTimeIsUpAndUsesNoCpu) {
  TempDir dir;
  FolderWatch watch;
  ASSERT_TRUE(watch.add(dir.path()).ok);
  ThreadUse before = threadUse();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(watch.wait(500ms), Events{});
  EXPECT_GE(Clock::now() - start, 450ms);
  ThreadUse after = threadUse();
  // A loop that polled without sleeping would use close to the whole 500 ms.
  EXPECT_LT(after.cpu - before.cpu, 20ms);
  // One sleep, not one per turn of a loop (Linux counts them).
  EXPECT_LE(after.sleeps - before.sleeps, 3);
}

// Where the file system is said to stamp each change after a look with a
// time of its own, it does: a write right after a look, however soon, is
// stamped later than the time looked at. Nowhere to look is no such file
// system.
TEST(FileSystemStamps, AChangeAfterALookIsStampedLaterWhereSaid) {
  TempDir dir;
  EXPECT_FALSE(xrit::fileSystemStampsChangesAfterLook(dir.file("missing")));
  if (!xrit::fileSystemStampsChangesAfterLook(dir.path())) {
    GTEST_SKIP() << "this file system stamps changes with its coarse clock";
  }
  const std::string path = dir.file("f");
  ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes{1}));
  for (uint8_t i = 0; i < 50; ++i) {
    std::optional<xrit::FileState> looked = xrit::fileState(path);
    ASSERT_TRUE(looked.has_value());
    ASSERT_TRUE(xrit::fixtures::writeFile(path, Bytes{i, i}));
    std::optional<xrit::FileState> after = xrit::fileState(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->changed, looked->changed) << "write " << int{i};
  }
}

}  // namespace
