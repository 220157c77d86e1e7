// The output path under stress: runs killed while they write, runs that
// share an output or a key table, a file system that fills up, and inputs
// that never end. The output path holds the earlier output or the complete
// new one at every moment, and only an uncatchable kill leaves a temporary
// file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::namesIn;
using xrit::testing::RunningProgram;
using xrit::testing::TempDir;

constexpr uint64_t kKey = 0x0123456789ABCDEFull;
constexpr uint16_t kKeyIndex = 9;

// A large data field that is cheap to make: only its first block needs to
// decrypt to a JPEG marker for the key to be accepted; the rest is taken as
// it comes.
Bytes largeXrit(size_t fieldBytes) {
  Bytes field(fieldBytes, 0x42);
  Bytes head = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(8), kKey);
  std::copy(head.begin(), head.end(), field.begin());
  return xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex), field, {}, {}});
}

Bytes keyTable() {
  return xrit::fixtures::makeKeyTable(std::vector<xrit::fixtures::KeyRecord>{{kKeyIndex, kKey}});
}

// The temporary files beside `output`.
std::vector<std::string> temporariesOf(const std::string& output) {
  std::filesystem::path path(output);
  std::string stem(1, '.');
  stem.append(path.filename().string()).append(1, '.');
  std::vector<std::string> found;
  for (const std::string& name : namesIn(path.parent_path().string())) {
    if (name.rfind(stem, 0) == 0) found.push_back(name);
  }
  return found;
}

// Waits until a temporary file beside `output` holds at least one byte.
bool waitForWriting(const std::string& output) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : temporariesOf(output)) {
      struct stat st;
      std::string path = std::filesystem::path(output).parent_path() / name;
      if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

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
  const Case cases[] = {{SIGKILL, false}, {SIGKILL, true}, {SIGTERM, false},
                        {SIGTERM, true},  {SIGINT, true},  {SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << (c.withEarlier ? ", earlier" : ""));
    std::filesystem::remove(output);
    for (const std::string& name : temporariesOf(output)) std::filesystem::remove(dir.file(name));
    if (c.withEarlier) {
      ASSERT_TRUE(writeFile(output, earlier));
    }

    RunningProgram run(TOVIMAR_PATH, {input, dir.file("keys.dec")});
    ASSERT_TRUE(waitForWriting(output));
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
    // A signal that can be caught removes the temporary file.
    if (c.signal != SIGKILL) {
      EXPECT_TRUE(temporariesOf(output).empty());
    }
  }
}

TEST(CrashSafety, LedraneKilledAtAnyMomentLeavesTheEarlierOrTheNewTable) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyRecords records = xrit::fixtures::sampleRecords(3);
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
  xrit::fixtures::KeyRecords records = xrit::fixtures::sampleRecords(5);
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
      writeFile(message, xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleRecords())));
  ASSERT_TRUE(writeFile(table, earlierTable));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  // Fill what is left, so that neither program has room for its new output.
  std::ofstream filler(mountPoint + "/filler", std::ios::binary);
  Bytes block(4096, 0);
  while (filler.write(reinterpret_cast<const char*>(block.data()), block.size())) {
  }

  auto tovimar = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
  EXPECT_EQ(tovimar.out, "Decryption Successful!\nWriting File Error!\n");
  EXPECT_EQ(tovimar.status, 250);
  EXPECT_EQ(readFile(output), earlier);
  auto ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_TRUE(ledrane.out == "Can not write output file." ||
              ledrane.out == "Output file exists already.")
      << ledrane.out;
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
  xrit::fixtures::KeyRecords records = xrit::fixtures::sampleRecords();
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

TEST(BoundedReads, ADeviceThatNeverEndsIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    auto start = std::chrono::steady_clock::now();
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {device, dir.file("keys.dec")});
    EXPECT_EQ(result.status, 253) << result.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

TEST(BoundedReads, APipeIsReadOnlyToTheDeclaredEnd) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  Bytes clear = xrit::fixtures::jpegLikeData(5000);
  Bytes file = xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}});
  const std::string fifo = dir.file("feed.lrit");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (bool wholeFile : {true, false}) {
    SCOPED_TRACE(wholeFile ? "whole file, kept open" : "cut short, then closed");
    RunningProgram run(TOVIMAR_PATH, {fifo, dir.file("keys.dec")});
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    size_t size = wholeFile ? file.size() : file.size() - 100;
    ASSERT_EQ(write(feed, file.data(), size), static_cast<ssize_t>(size));
    if (wholeFile) {
      // The writer keeps the pipe open: the run must end all the same.
      auto result = run.wait();
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_EQ(readFile(fifo + ".dec"), clear);
      close(feed);
    } else {
      close(feed);
      auto result = run.wait();
      EXPECT_EQ(result.out, "Invalid XRIT file: data field exceeds the file\n");
      EXPECT_EQ(result.status, 253);
    }
  }
}

}  // namespace
