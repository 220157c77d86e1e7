// One watch per output folder: a second watch into the -o folder of a
// running one is refused and names it, the first goes on, a batch runs
// beside it, and a watch killed leaves no lock that blocks the next.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;

constexpr char kLockName[] = ".tovimar-watch.lock";

std::string textOf(const std::string& path) {
  std::optional<Bytes> bytes = readFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A watch started in the background, as a service manager starts it.
#ifdef _WIN32
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& args) {
    std::wstring command = L"\"" + std::filesystem::path(TOVIMAR_PATH).wstring() + L"\"";
    for (const std::string& arg : args) {
      command +=
          L" \"" + std::filesystem::path(xrit::fixtures::pathFromUtf8(arg)).wstring() + L"\"";
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    null_ = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = null_;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &start, &info_)) {
      ADD_FAILURE() << "cannot start " << TOVIMAR_PATH;
    }
  }
  ~Watch() {
    kill();
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
    CloseHandle(null_);
  }
  uint64_t pid() const { return info_.dwProcessId; }
  // Ends it at once, as taskkill /f does: no handler runs.
  void kill() {
    if (info_.hProcess == nullptr || killed_) return;
    killed_ = true;
    TerminateProcess(info_.hProcess, 1);
    WaitForSingleObject(info_.hProcess, 30000);
  }
  void stop() { kill(); }

 private:
  PROCESS_INFORMATION info_{};
  HANDLE null_ = INVALID_HANDLE_VALUE;
  bool killed_ = false;
};
#else
class Watch {
 public:
  explicit Watch(const std::vector<std::string>& args) : run_(TOVIMAR_PATH, args) {}
  ~Watch() {
    if (!ended_) kill();
  }
  uint64_t pid() const { return static_cast<uint64_t>(run_.pid()); }
  // SIGKILL: no handler runs.
  void kill() {
    ended_ = true;
    run_.signal(SIGKILL);
    EXPECT_EQ(run_.wait().status, 1000 + SIGKILL);
  }
  // A service manager's stop: it ends with 0.
  void stop() {
    ended_ = true;
    run_.signal(SIGTERM);
    auto result = run_.wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }

 private:
  RunningProgram run_;
  bool ended_ = false;
};
#endif

struct Station {
  TempDir dir;
  std::string table = write(dir, "keys/keys.dec", keyTable());
  std::string rx = dir.file("rx");
  std::string out = dir.file("out");
  std::string lock = out + kSeparator + kLockName;
  Bytes clear = xrit::fixtures::jpegLikeData(30000, 1);

  Station() { write(dir, "rx/first.lrit", xritFile(clear)); }

  std::vector<std::string> watchArgs() const { return {"-k", table, "--watch", "-o", out, rx}; }

  // A watch that has made its first pass and holds the lock.
  std::unique_ptr<Watch> start() {
    auto watch = std::make_unique<Watch>(watchArgs());
    const std::string holder = std::to_string(watch->pid()) + "\n";
    EXPECT_TRUE(eventually([&] { return textOf(lock) == holder; })) << textOf(lock);
    EXPECT_TRUE(eventually([&] { return readFile(out + kSeparator + "first.lrit.dec") == clear; }));
    return watch;
  }
};

TEST(WatchLock, ASecondWatchIntoTheSameOutputFolderIsRefusedAndNamesTheFirst) {
  Station station;
  auto first = station.start();
  write(station.dir, "rx/second.lrit", xritFile(station.clear));
  EXPECT_TRUE(eventually(
      [&] { return readFile(station.out + kSeparator + "second.lrit.dec") == station.clear; }));

  // The same command line again, and one that names the folder with a
  // separator at its end: refused before anything is read or written.
  for (const std::string& out : {station.out, station.out + kSeparator}) {
    SCOPED_TRACE(out);
    auto second = xrit::testing::runProgram(
        TOVIMAR_PATH, {"-k", station.table, "--watch", "-o", out, station.rx});
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out, "");  // no result line: nothing decrypted twice
    EXPECT_EQ(second.err, ownLines("Tovimar: " + station.out +
                                   ": another watch writes its outputs here: process " +
                                   std::to_string(first->pid()) + "\n"));
  }
  EXPECT_EQ(textOf(station.lock), std::to_string(first->pid()) + "\n");

  // The first watch goes on.
  Bytes later = xrit::fixtures::jpegLikeData(9000, 4);
  write(station.dir, "rx/later.lrit", xritFile(later));
  EXPECT_TRUE(
      eventually([&] { return readFile(station.out + kSeparator + "later.lrit.dec") == later; }));
  first->stop();
}

TEST(WatchLock, ABatchRunsBesideAWatchAndPassesTheLockFileOver) {
  Station station;
  auto watch = station.start();
  // Into the watch's output folder: allowed.
  auto batch = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", station.table, "--new", "-o", station.out, station.rx});
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_TRUE(contains(batch.err, "skipped 1 up to date")) << batch.err;
  // The output folder as an input: the lock file is neither an input nor
  // an earlier output.
  auto walk = xrit::testing::runProgram(
      TOVIMAR_PATH, {"-k", station.table, "-o", station.dir.file("elsewhere"), station.out});
  EXPECT_EQ(walk.status, 0) << walk.err;
  EXPECT_EQ(walk.out, "");
  EXPECT_TRUE(contains(walk.err, "0 not XRIT, 1 earlier outputs")) << walk.err;
  EXPECT_TRUE(exists(station.lock));
  watch->stop();
}

TEST(WatchLock, AWatchKilledLeavesNoLockThatBlocksTheNext) {
  Station station;
  auto killed = station.start();
  killed->kill();
  // The file stays, with the dead watch's process id; its lock went with it.
  EXPECT_EQ(textOf(station.lock), std::to_string(killed->pid()) + "\n");
  Watch next(station.watchArgs());
  const std::string holder = std::to_string(next.pid()) + "\n";
  EXPECT_TRUE(eventually([&] { return textOf(station.lock) == holder; })) << textOf(station.lock);
  Bytes later = xrit::fixtures::jpegLikeData(9000, 5);
  write(station.dir, "rx/later.lrit", xritFile(later));
  EXPECT_TRUE(
      eventually([&] { return readFile(station.out + kSeparator + "later.lrit.dec") == later; }));
  next.stop();
}

}  // namespace
