// The output path under stress: runs killed while they write, runs that
// share an output or a key table, a file system that fills up, and inputs
// that never end. The output path holds the earlier output or the complete
// new one at every moment, and only an uncatchable kill leaves a temporary
// file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_fixtures.h"
#include "fixtures.h"
#include "output_stress.h"
#include "program_messages.h"
#include "run_program.h"
#include "utils/common/os/files.h"

namespace {

using namespace xrit::e2e;

TEST(CrashSafety, AKillWhileWritingNeverLeavesAPartialOutput) {
  TempDir dir;
  const std::string input = dir.file("big.lrit"), output = input + ".dec";
  ASSERT_TRUE(writeFile(input, largeXrit(192u << 20)));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  const Bytes earlier(4321, 0x5E);
  struct Case {
    int signal;
    bool withEarlier;
  };
  // Every signal whose default is to end the process: the uncatchable kill,
  // and those that can be caught.
  std::vector<Case> cases = {{SIGKILL, false}, {SIGKILL, true}, {SIGTERM, false},
                             {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (int signal :
       {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN + 3}) {
    cases.push_back({signal, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << (c.withEarlier ? ", earlier" : ""));
    std::filesystem::remove(output);
    for (const std::string& name : temporariesOf(output)) std::filesystem::remove(dir.file(name));
    if (c.withEarlier) {
      ASSERT_TRUE(writeFile(output, earlier));
    }

    RunningProgram run(TOVIMAR_PATH, {input, dir.file("keys.dec")});
    Writing writing = waitForWriting(run.pid(), output);
    ASSERT_TRUE(writing.found);
    run.signal(c.signal);
    xrit::testing::RunResult result = run.wait();
    if (result.status == 0) {
      GTEST_SKIP() << "the run ended before the signal arrived; this machine is too fast for it";
    }
    EXPECT_EQ(result.status, 1000 + c.signal);  // ended as the signal ends a process
    if (c.withEarlier) {
      EXPECT_EQ(readFile(output), earlier);
    } else {
      EXPECT_FALSE(xrit::testing::exists(output));
    }
    // A signal that can be caught removes the temporary file; a file being
    // written without a name leaves nothing even after a kill.
    if (c.signal != SIGKILL || writing.unnamed) {
      EXPECT_TRUE(temporariesOf(output).empty());
    }
  }
}

TEST(CrashSafety, LedraneKilledAtAnyMomentLeavesTheEarlierOrTheNewTable) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(3);
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  const Bytes earlier(302, 0x11), complete = xrit::fixtures::makeKeyTable(records);
  int sawEarlier = 0, sawNew = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(writeFile(table, earlier));
    RunningProgram run(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
    std::this_thread::sleep_for(std::chrono::microseconds(40 * (i % 100)));
    run.signal(SIGKILL);
    run.wait();
    std::optional<Bytes> now = readFile(table);
    ASSERT_TRUE(now == earlier || now == complete) << "run " << i;
    (now == earlier ? sawEarlier : sawNew)++;
    for (const std::string& name : temporariesOf(table)) std::filesystem::remove(dir.file(name));
  }
  // How often the kill landed before and after the rename.
  std::printf("[   NOTE   ] earlier table kept %d times, new table %d times\n", sawEarlier, sawNew);
}

TEST(CrashSafety, RunsSharingAnOutputAlwaysLeaveItComplete) {
  TempDir dir;
  const std::string input = dir.file("shared.lrit"), output = input + ".dec";
  Bytes clear = xrit::fixtures::jpegLikeData(3u << 20);
  ASSERT_TRUE(
      writeFile(input, xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                                     xrit::fixtures::encrypt(clear, kKey),
                                                     {},
                                                     {}})));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<RunningProgram>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::make_unique<RunningProgram>(
          TOVIMAR_PATH, std::vector<std::string>{input, dir.file("keys.dec")}));
    }
    for (auto& run : runs) {
      EXPECT_EQ(run->wait().status, 0);
      // The moment one run has ended with 0, the output is complete.
      EXPECT_EQ(readFile(output), clear);
    }
  }
  EXPECT_TRUE(temporariesOf(output).empty());
}

TEST(CrashSafety, AKeyTableRefreshedWhileItIsInUseIsAlwaysSeenWhole) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(5);
  records[17] = {kKeyIndex, kKey};
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(records)));
  Bytes clear = xrit::fixtures::jpegLikeData(2000);
  ASSERT_TRUE(writeFile(dir.file("x.lrit"),
                        xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                                      xrit::fixtures::encrypt(clear, kKey),
                                                      {},
                                                      {}})));
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      EXPECT_EQ(xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"}).status, 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {dir.file("x.lrit"), table});
    EXPECT_EQ(result.status, 0) << result.out;
  }
  stop = true;
  refresher.join();
  EXPECT_TRUE(temporariesOf(table).empty());
}

TEST(CrashSafety, AFullFileSystemKeepsTheEarlierOutput) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to mount a small tmpfs; not run as this user";
  }
  TempDir dir;
  const std::string mountPoint = dir.file("small");
  ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "this machine does not let root mount a tmpfs";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};

  const std::string input = mountPoint + "/x.lrit", output = input + ".dec";
  const std::string message = mountPoint + "/km.bin", table = message + ".dec";
  const Bytes earlier(150 << 10, 0x5E), earlierTable(302, 0x11);
  ASSERT_TRUE(writeFile(input, largeXrit(200 << 10)));
  ASSERT_TRUE(writeFile(output, earlier));
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  ASSERT_TRUE(
      writeFile(message, xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleEntries())));
  ASSERT_TRUE(writeFile(table, earlierTable));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  // Fill what is left, so that neither program has room for its new output.
  std::ofstream filler(mountPoint + "/filler", std::ios::binary);
  Bytes block(4096, 0);
  while (filler.write(reinterpret_cast<const char*>(block.data()), block.size())) {
  }

  auto tovimar = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
  EXPECT_EQ(tovimar.out, kWritingFailed);
  EXPECT_EQ(tovimar.status, 250);
  EXPECT_EQ(readFile(output), earlier);
  auto ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_TRUE(ledrane.out == kLedraneCannotWrite || ledrane.out == kLedraneExists) << ledrane.out;
  EXPECT_EQ(readFile(table), earlierTable);
  EXPECT_TRUE(temporariesOf(output).empty());
  EXPECT_TRUE(temporariesOf(table).empty());
}

TEST(CrashSafety, AnotherUsersFileInASharedFolderIsReplacedNotWrittenInto) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to own files as another user; not run as this user";
  }
  TempDir dir;
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(std::filesystem::create_directory(shared));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries();
  const std::string message = shared + "/km.bin", table = message + ".dec";
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  ASSERT_TRUE(writeFile(table, Bytes(10, 0)));
  ASSERT_EQ(chmod(table.c_str(), 0666), 0);
  ASSERT_EQ(chown(table.c_str(), 65534, 65534), 0);  // nobody's
  int theirs = open(table.c_str(), O_RDONLY);        // what the other user keeps open
  ASSERT_GE(theirs, 0);

  auto result = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_EQ(result.status, 0);
  struct stat st;
  ASSERT_EQ(stat(table.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(table), xrit::fixtures::makeKeyTable(records));
  // The other user's file never received a key.
  uint8_t buffer[400];
  EXPECT_EQ(pread(theirs, buffer, sizeof buffer, 0), 10);
  close(theirs);
}

}  // namespace

namespace {

// Where temporary files have names from the start (file systems without
// unnamed files, or no /proc to name them through): the run is given a
// /proc of its own that is empty.
void hideProc(const void*) {
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  mount("none", "/proc", "tmpfs", 0, nullptr);
}

// Waits until the run has a named temporary file in `folder`.
bool waitForHiddenName(const std::string& folder, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (hiddenNamesIn(folder).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

// Worker threads keep creating named temporary files while a signal's
// handler removes them: none may be born after the removal. Many runs, each
// signalled at another moment.
TEST(CrashSafety, NoNamedTemporaryFileOutlivesASignalWhileWorkersCreateThem) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to give the run an empty /proc; not run as this user";
  }
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 200);
  const int signals[] = {SIGHUP, SIGINT, SIGTERM};
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    RunningProgram program(TOVIMAR_PATH, {"-k", batch.table, "-j", "8", batch.rx},
                           {hideProc, nullptr});
    if (!waitForHiddenName(batch.rx, std::chrono::seconds(30))) {
      program.signal(SIGKILL);
      program.wait();
      GTEST_SKIP()
          << "the run could not be given an empty /proc: its temporary files have no names";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (run % 7)));
    program.signal(signals[run % 3]);
    auto result = program.wait();
    EXPECT_EQ(hiddenNamesIn(batch.rx), std::vector<std::string>{}) << "status " << result.status;
    expectOutputsWholeAndListed(batch, nullptr);
  }
}

// SIGKILL leaves named temporary files behind; the next batch over the
// folder removes them, and leaves alone those that a live run is writing.
TEST(CrashSafety, ALaterBatchRemovesTemporaryFilesThatAKilledRunLeft) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to give the run an empty /proc; not run as this user";
  }
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 200);
  RunningProgram killed(TOVIMAR_PATH, {"-k", batch.table, "-j", "8", batch.rx},
                        {hideProc, nullptr});
  if (!waitForHiddenName(batch.rx, std::chrono::seconds(30))) {
    killed.signal(SIGKILL);
    killed.wait();
    GTEST_SKIP() << "the run could not be given an empty /proc: its temporary files have no names";
  }
  killed.signal(SIGKILL);
  killed.wait();
  // A file changed in the clock tick in which a run starts may be one that a
  // live run has just made: the later run comes a few ticks after the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> left = hiddenNamesIn(batch.rx);
  // A file of the shape that a live process holds, as a run writing it does.
  const std::string live = batch.rx + "/.f1000.lrit.dec.AbC123";
  ASSERT_TRUE(writeFile(live, Bytes{1, 2, 3}));
  struct timespec past[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, live.c_str(), past, 0), 0);
  int holder[2];
  ASSERT_EQ(pipe(holder), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    xrit::FileHandle held = xrit::openForReading(live);
    char byte = xrit::holdWhileOpen(held) ? 1 : 0;
    static_cast<void>(::write(holder[1], &byte, 1));
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(holder[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  auto later = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", batch.table, batch.rx});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(holder[0]);
  close(holder[1]);
  EXPECT_EQ(later.status, 0) << later.out;
  EXPECT_EQ(hiddenNamesIn(batch.rx), std::vector<std::string>{".f1000.lrit.dec.AbC123"})
      << left.size() << " left by the killed run";
  expectOutputsWholeAndListed(batch, nullptr);
}

namespace {

void ageByAnHour(const std::string& path) {
  struct timespec hourAgo[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  utimensat(AT_FDCWD, path.c_str(), hourAgo, 0);
}

}  // namespace

// Only a temporary file of this program's shape whose output is that of an
// input in the same folder is removed: a user's hidden file that merely
// looks like one (a backup, another tool's temporary file) stays, with or
// without names by kind. The removed ones count as earlier outputs.
TEST(CrashSafety, ACleanupRemovesOnlyTemporaryFilesOfTheFoldersInputs) {
  const std::vector<std::string> users = {
      ".holiday.jpg.backup", ".notes.dec.backup",      ".scan.png.edited",
      ".page.jp2.000001",    ".rsync.lrit.dec.Xy12Ab", ".IMG.lrit.dec.backup.Ab12Cd",
      ".IMG.dec.Ab12Cd",     ".other.jpg.Ab12Cd",
  };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> ours;
  };
  const Case cases[] = {
      {"outputs named .dec", {}, {".IMG.lrit.dec.Ab12Cd"}},
      {"outputs named by kind", {"--picture-name"}, {".IMG.jpg.Ab12Cd", ".IMG.png.0a1B2c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallBatch batch = smallBatch(dir, 1);
    std::filesystem::rename(batch.inputs[0], batch.rx + "/IMG.lrit");
    ASSERT_TRUE(writeFile(batch.rx + "/notes", Bytes(40, 'n')));
    ASSERT_TRUE(writeFile(batch.rx + "/scan.txt", Bytes(40, 'n')));
    std::vector<std::string> hidden = users;
    hidden.insert(hidden.end(), c.ours.begin(), c.ours.end());
    for (const std::string& name : hidden) {
      ASSERT_TRUE(writeFile(batch.rx + "/" + name, Bytes{'x', '\n'}));
      ageByAnHour(batch.rx + "/" + name);
    }
    std::vector<std::string> args = {"-k", batch.table};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(batch.rx);
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    std::vector<std::string> kept = users;
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> left = hiddenNamesIn(batch.rx);
    EXPECT_EQ(left, kept);
    const std::string counted = std::to_string(users.size() + c.ours.size()) + " earlier outputs";
    EXPECT_NE(result.err.find(counted), std::string::npos) << result.err;
  }
}
