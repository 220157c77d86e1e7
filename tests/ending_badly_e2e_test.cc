// Runs that end badly: limits, signals, slow inputs, a broken cipher
// library, a standard output that cannot be written. Each ends with the
// status and message of what went wrong, the outputs in place are whole and
// listed, and no temporary file is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_fixtures.h"
#include "fixtures.h"
#include "output_stress.h"
#include "program_messages.h"
#include "run_program.h"
#include "utils/common/os/console.h"

namespace {

using namespace xrit::e2e;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve far more address space than any limit
#else
constexpr bool kSanitized = false;
#endif

// Decrypting an 8 MiB field under a limit the run may or may not live
// within: it either succeeds whole, or fails cleanly (-2: no memory for the
// first chunk); it never dies of it, never prints half its lines and never
// leaves a temporary file or a partial output.
void expectSucceedsOrFailsCleanly(const TempDir& dir, const Bytes& clear, Limit limit) {
  const std::string input = dir.file("x.lrit"), output = input + ".dec";
  std::filesystem::remove(output);
  auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, {input, dir.file("keys.dec")},
                                              {applyLimit, &limit});
  if (result.status == 0) {
    EXPECT_EQ(result.out, tovimarDone(output));
    EXPECT_EQ(readFile(output), clear);
  } else {
    EXPECT_EQ(result.status, 254) << result.out << result.err;
    EXPECT_EQ(result.out.substr(result.out.size() - 40), kNoXritFile);
    EXPECT_FALSE(xrit::testing::exists(output));
  }
  EXPECT_TRUE(temporariesOf(output).empty());
}

TEST(EndingBadly, ARunThatCannotStartThreadsWorksOnFewer) {
  if (kSanitized) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  TempDir dir;
  Bytes clear = xrit::fixtures::jpegLikeData(8u << 20);
  ASSERT_TRUE(writeFile(dir.file("x.lrit"),
                        xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                                      xrit::fixtures::encrypt(clear, kKey),
                                                      {},
                                                      {}})));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  // Address space for the program, its buffers and some or none of its
  // threads' stacks (8 MiB each), as `ulimit -v` gives it.
  int succeeded = 0;
  for (rlim_t megabytes = 16; megabytes <= 160; megabytes += 4) {
    SCOPED_TRACE(testing::Message() << "ulimit -v " << megabytes * 1024);
    expectSucceedsOrFailsCleanly(dir, clear, {RLIMIT_AS, megabytes << 20});
    succeeded += xrit::testing::exists(dir.file("x.lrit.dec"));
  }
  EXPECT_GT(succeeded, 0);
  // A limit on this user's processes and threads, as `ulimit -u` gives it.
  // It binds only users without the right to pass it.
  if (!xrit::testing::runningAsRoot()) {
    for (rlim_t processes : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "ulimit -u " << processes);
      expectSucceedsOrFailsCleanly(dir, clear, {RLIMIT_NPROC, processes});
      EXPECT_TRUE(xrit::testing::exists(dir.file("x.lrit.dec")));
    }
  }
}

TEST(EndingBadly, AFileSizeLimitIsAWriteFailure) {
  TempDir dir;
  const std::string input = dir.file("x.lrit"), output = input + ".dec";
  ASSERT_TRUE(writeFile(input, largeXrit(8u << 20)));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  const Bytes earlier(100, 0x5E);
  ASSERT_TRUE(writeFile(output, earlier));
  Limit limit{RLIMIT_FSIZE, 1u << 20};  // ulimit -f 1024
  auto tovimar = xrit::testing::runProgramWith(TOVIMAR_PATH, {input, dir.file("keys.dec")},
                                               {applyLimit, &limit});
  EXPECT_EQ(tovimar.out, kWritingFailed);
  EXPECT_EQ(tovimar.status, 250);
  EXPECT_EQ(readFile(output), earlier);
  EXPECT_TRUE(temporariesOf(output).empty());

  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(
      writeFile(message, xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleEntries())));
  Limit small{RLIMIT_FSIZE, 100};
  auto ledrane =
      xrit::testing::runProgramWith(LEDRANE_PATH, {message, "7E3A61B8D0C2"}, {applyLimit, &small});
  EXPECT_EQ(ledrane.out, kLedraneCannotWrite);
  EXPECT_EQ(ledrane.status, 251);
  EXPECT_FALSE(xrit::testing::exists(table));
  EXPECT_TRUE(temporariesOf(table).empty());
}

// Feeds `bytes` into the FIFO `path` once `delay` has passed, as a producer
// started a moment after the program would.
std::thread lateWriter(const std::string& path, const Bytes& bytes,
                       std::chrono::milliseconds delay) {
  return std::thread([path, bytes, delay] {
    std::this_thread::sleep_for(delay);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
}

TEST(EndingBadly, AFifoInputWaitsForItsWriter) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(4);
  Bytes clear = xrit::fixtures::jpegLikeData(300000);
  Bytes xrit = xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}});
  const auto delay = std::chrono::milliseconds(200);

  // The key message from a FIFO.
  const std::string message = dir.file("km.bin");
  ASSERT_EQ(mkfifo(message.c_str(), 0600), 0);
  std::thread producer =
      lateWriter(message, xrit::fixtures::makeKeyMessage(station, records), delay);
  auto ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  producer.join();
  EXPECT_EQ(ledrane.status, 0) << ledrane.out;
  EXPECT_EQ(readFile(message + ".dec"), xrit::fixtures::makeKeyTable(records));

  // The XRIT file from a FIFO, then the key table from one.
  const std::string input = dir.file("x.lrit"), table = dir.file("keys.dec");
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(table, keyTable()));
  producer = lateWriter(input, xrit, delay);
  auto fromFifo = xrit::testing::runProgram(TOVIMAR_PATH, {input, table});
  producer.join();
  EXPECT_EQ(fromFifo.status, 0) << fromFifo.out;
  EXPECT_EQ(readFile(input + ".dec"), clear);

  const std::string file = dir.file("y.lrit"), tableFifo = dir.file("fifo-keys.dec");
  ASSERT_TRUE(writeFile(file, xrit));
  ASSERT_EQ(mkfifo(tableFifo.c_str(), 0600), 0);
  producer = lateWriter(tableFifo, keyTable(), delay);
  auto tableFromFifo = xrit::testing::runProgram(TOVIMAR_PATH, {file, tableFifo});
  producer.join();
  EXPECT_EQ(tableFromFifo.status, 0) << tableFromFifo.out;
  EXPECT_EQ(readFile(file + ".dec"), clear);
}

// The holder of a write lease lets go as soon as it is told of a reader.
int leasedFile = -1;
extern "C" void releaseLease(int) { fcntl(leasedFile, F_SETLEASE, F_UNLCK); }

TEST(EndingBadly, AFileUnderALeaseIsReadOnceTheHolderLetsGo) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP()
      << "ThreadSanitizer holds the holder's signal back until the kernel breaks the lease";
#endif
  TempDir dir;
  Bytes clear = xrit::fixtures::jpegLikeData(5000);
  const std::string input = dir.file("x.lrit");
  ASSERT_TRUE(
      writeFile(input, xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                                     xrit::fixtures::encrypt(clear, kKey),
                                                     {},
                                                     {}})));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(6);
  const std::string message = dir.file("km.bin");
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));

  struct sigaction action = {}, old = {};
  action.sa_handler = releaseLease;
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGIO, &action, &old), 0);
  for (const std::string& leased : {input, message}) {
    SCOPED_TRACE(leased);
    leasedFile = open(leased.c_str(), O_RDWR);
    ASSERT_GE(leasedFile, 0);
    if (fcntl(leasedFile, F_SETLEASE, F_WRLCK) != 0) {
      close(leasedFile);
      sigaction(SIGIO, &old, nullptr);
      GTEST_SKIP() << "this file system grants no leases";
    }
    auto result = leased == input
                      ? xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")})
                      : xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
    EXPECT_EQ(result.status, 0) << result.out;
    close(leasedFile);
  }
  sigaction(SIGIO, &old, nullptr);
  EXPECT_EQ(readFile(input + ".dec"), clear);
  EXPECT_EQ(readFile(message + ".dec"), xrit::fixtures::makeKeyTable(records));
}

void forceFipsMode(const void*) {
  static char setting[] = "LIBGCRYPT_FORCE_FIPS_MODE=1";
  putenv(setting);
}

TEST(EndingBadly, ACipherLibraryThatRefusesDesIsReportedAsSuch) {
  // In FIPS mode libgcrypt refuses DES: that is neither a wrong station key
  // nor a missing key, and no output is made.
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const std::string message = dir.file("km.bin"), input = dir.file("x.lrit");
  ASSERT_TRUE(
      writeFile(message, xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleEntries())));
  ASSERT_TRUE(writeFile(input, largeXrit(4096)));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  auto ledrane =
      xrit::testing::runProgramWith(LEDRANE_PATH, {message, "7E3A61B8D0C2"}, {forceFipsMode});
  auto tovimar =
      xrit::testing::runProgramWith(TOVIMAR_PATH, {input, dir.file("keys.dec")}, {forceFipsMode});
  if (ledrane.status == 0) GTEST_SKIP() << "this libgcrypt allows DES in FIPS mode";
  EXPECT_EQ(ledrane.out, "Can not set up the DES cipher.");
  EXPECT_EQ(ledrane.status, 248);
  EXPECT_NE(ledrane.err.find("libgcrypt"), std::string::npos) << ledrane.err;
  EXPECT_EQ(tovimar.out, "Can not set up the DES cipher\n");
  EXPECT_EQ(tovimar.status, 248);
  EXPECT_NE(tovimar.err.find("libgcrypt"), std::string::npos) << tovimar.err;
  // The report with a key table tells the same, not that no key fits.
  for (bool json : {false, true}) {
    std::vector<std::string> args = {"--info", "-k", dir.file("keys.dec"), input};
    if (json) args.insert(args.begin() + 1, "--json");
    auto info = xrit::testing::runProgramWith(TOVIMAR_PATH, args, {forceFipsMode});
    EXPECT_EQ(info.status, 248) << info.out;
    EXPECT_NE(info.out.find("Can not set up the DES cipher"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find(json ? "\"picture\":\"none\"" : "no key of the table"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.err.find("libgcrypt"), std::string::npos) << info.err;
  }
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"keys.dec", "km.bin", "x.lrit"}));
}

TEST(EndingBadly, TheOutputLandsInTheFolderItsTemporaryFileIsIn) {
  // A rotating link (current -> today) switched while a run writes: the
  // output lands in the folder the run began in, whole, with nothing left.
  TempDir dir;
  const std::string a = dir.file("A"), b = dir.file("B"), current = dir.file("cur");
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  Bytes file = largeXrit(64u << 20);
  ASSERT_TRUE(writeFile(a + "/big.lrit", file));
  ASSERT_TRUE(writeFile(b + "/big.lrit", file));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  ASSERT_EQ(symlink("A", current.c_str()), 0);
  RunningProgram run(TOVIMAR_PATH, {current + "/big.lrit", dir.file("keys.dec")});
  ASSERT_TRUE(waitForWriting(run.pid(), a + "/big.lrit.dec").found);
  ASSERT_EQ(symlink("B", dir.file("next").c_str()), 0);
  ASSERT_EQ(rename(dir.file("next").c_str(), current.c_str()), 0);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(namesIn(a), (std::vector<std::string>{"big.lrit", "big.lrit.dec"}));
  EXPECT_EQ(namesIn(b), std::vector<std::string>{"big.lrit"});
  std::optional<Bytes> output = readFile(a + "/big.lrit.dec");
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->size(), file.size() - 178);
}

TEST(EndingBadly, AFullDiskEndsTheRunWithoutWaitingForAStalledInput) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to mount a small tmpfs; not run as this user";
  }
  TempDir dir;
  const std::string mountPoint = dir.file("small");
  ASSERT_TRUE(std::filesystem::create_directory(mountPoint));
  // Room for less than the 4 MiB that arrive before the stall.
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=3m") != 0) {
    GTEST_SKIP() << "this machine does not let root mount a tmpfs";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string input = mountPoint + "/feed.lrit";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  Bytes file = largeXrit(8u << 20);
  // The producer sends 6 of 8 MiB, then stalls for a long while. It may find
  // the FIFO closed once the run has ended.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  std::atomic<bool> runEnded{false}, stallOver{false};
  std::thread producer([&] {
    int fd = open(input.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t done = 0, part = 6u << 20;
    while (done < part) {
      ssize_t n = write(fd, file.data() + done, part - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    for (int i = 0; i < 200 && !runEnded; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stallOver = true;
    close(fd);
  });
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
  bool endedDuringTheStall = !stallOver;
  runEnded = true;
  producer.join();
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(result.out, kWritingFailed);
  EXPECT_EQ(result.status, 250);
  EXPECT_TRUE(endedDuringTheStall);
  EXPECT_EQ(namesIn(mountPoint), std::vector<std::string>{"feed.lrit"});
}

void stdoutToFullDevice(const void*) {
  int full = open("/dev/full", O_WRONLY);
  if (full >= 0) dup2(full, STDOUT_FILENO);
}

TEST(EndingBadly, AStandardOutputThatCannotBeWrittenIsNoSuccess) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(8);
  const std::string message = dir.file("km.bin"), input = dir.file("x.lrit");
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  Bytes clear = xrit::fixtures::jpegLikeData(5000);
  ASSERT_TRUE(
      writeFile(input, xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                                     xrit::fixtures::encrypt(clear, kKey),
                                                     {},
                                                     {}})));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  auto ledrane =
      xrit::testing::runProgramWith(LEDRANE_PATH, {message, "7E3A61B8D0C2"}, {stdoutToFullDevice});
  EXPECT_EQ(ledrane.status, 247);
  EXPECT_NE(ledrane.err.find("standard output"), std::string::npos) << ledrane.err;
  auto tovimar = xrit::testing::runProgramWith(TOVIMAR_PATH, {input, dir.file("keys.dec")},
                                               {stdoutToFullDevice});
  EXPECT_EQ(tovimar.status, 247);
  EXPECT_NE(tovimar.err.find("standard output"), std::string::npos) << tovimar.err;
  // The outputs themselves are whole.
  EXPECT_EQ(readFile(message + ".dec"), xrit::fixtures::makeKeyTable(records));
  EXPECT_EQ(readFile(input + ".dec"), clear);
}

}  // namespace

namespace {

bool waitForPath(const std::string& path, std::chrono::seconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!xrit::testing::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void closeStandardOutput(const void*) { close(STDOUT_FILENO); }

}  // namespace

// A run started with standard output closed (a service, a cron wrapper)
// never writes its lines into a file it opened: the outputs hold their own
// bytes only, and the lines that could not be written make it a failure.
TEST(EndingBadly, AClosedStandardOutputNeverPutsLinesIntoAnOutput) {
  TempDir dir;
  // More than a group of outputs: lines are written while later outputs are open.
  SmallBatch batch = smallBatch(dir, 700);
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(8);
  const std::string message = dir.file("km.bin");
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"Ledrane", LEDRANE_PATH, {message, "7E3A61B8D0C2"}},
      {"Tovimar, one file", TOVIMAR_PATH, {batch.inputs[0], batch.table}},
      {"Tovimar, a batch", TOVIMAR_PATH, {"-k", batch.table, "-j", "4", batch.rx}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    auto result = xrit::testing::runProgramWith(c.program, c.args, {closeStandardOutput, nullptr});
    EXPECT_EQ(result.status, 247) << result.err;
  }
  EXPECT_EQ(readFile(message + ".dec"), xrit::fixtures::makeKeyTable(records));
  for (size_t i = 0; i < batch.inputs.size(); ++i) {
    EXPECT_EQ(readFile(batch.inputs[i] + ".dec"), batch.clear[i]) << batch.inputs[i];
  }
}

namespace {

// Standard output: a pipe of one page that nobody reads.
void stdoutToStalledPipe(const void* writeEnd) {
  int end = *static_cast<const int*>(writeEnd);
  fcntl(end, F_SETPIPE_SZ, 4096);
  dup2(end, STDOUT_FILENO);
}

}  // namespace

// A stop while the reader of standard output has stalled (`| (sleep 15;
// cat)`) ends the run within the bound, not when the reader wakes: the lines
// that could not be delivered are lost, the outputs in place stay whole, and
// no temporary file is left.
TEST(EndingBadly, AStopEndsInBoundedTimeWhileTheReaderOfTheLinesStalls) {
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 400);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    int lines[2];
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    RunningProgram run(TOVIMAR_PATH, {"-k", batch.table, "-j", "2", batch.rx},
                       {stdoutToStalledPipe, &lines[1]});
    close(lines[1]);
    // Well past the page of lines the pipe takes.
    ASSERT_TRUE(waitForPath(batch.inputs[150] + ".dec", std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = std::chrono::steady_clock::now();
    run.signal(signal);
    // A run that waits for the reader regardless is let go, late, to fail.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      auto late = stopped + std::chrono::milliseconds(xrit::kStopBoundMilliseconds + 8000);
      while (!ended.load() && std::chrono::steady_clock::now() < late) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      close(lines[0]);
    });
    auto result = run.wait();
    auto took = std::chrono::steady_clock::now() - stopped;
    ended.store(true);
    reader.join();
    EXPECT_EQ(result.status, 1000 + signal);
    EXPECT_LT(took, std::chrono::milliseconds(xrit::kStopBoundMilliseconds + 2000));
    expectOutputsWholeAndListed(batch, nullptr);
    EXPECT_EQ(hiddenNamesIn(batch.rx), std::vector<std::string>{});
  }
}

namespace {

// As stdoutToStalledPipe, the pipe already full, in a run that ignores the
// hang-up, interrupt and terminate signals (nohup, `trap '' HUP`).
void stdoutToFullPipeIgnoringStops(const void* writeEnd) {
  for (int signal : {SIGHUP, SIGINT, SIGTERM}) ::signal(signal, SIG_IGN);
  stdoutToStalledPipe(writeEnd);
  static const char page[4096] = {};
  static_cast<void>(::write(STDOUT_FILENO, page, sizeof page));
}

}  // namespace

// An ignored signal is no stop: while the reader stalls past the bound, the
// run waits for it, and then delivers every line and ends 0.
TEST(EndingBadly, AnIgnoredStopSignalDoesNotBoundTheRun) {
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 400);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> inputs;
  };
  const Case cases[] = {
      {"a batch", {"-k", batch.table, "-j", "2", batch.rx}, batch.inputs},
      {"one file", {"-k", batch.table, batch.inputs[0]}, {batch.inputs[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    int lines[2];
    ASSERT_EQ(pipe2(lines, O_CLOEXEC), 0);
    RunningProgram run(TOVIMAR_PATH, c.args, {stdoutToFullPipeIgnoringStops, &lines[1]});
    close(lines[1]);
    const std::string& someDone = c.inputs[std::min<size_t>(150, c.inputs.size() - 1)];
    ASSERT_TRUE(waitForPath(someDone + ".dec", std::chrono::seconds(30)));
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) run.signal(signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(xrit::kStopBoundMilliseconds + 700));
    std::string out;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(lines[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    });
    auto result = run.wait();
    reader.join();
    close(lines[0]);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& input : c.inputs) {
      EXPECT_NE(out.find("0\t" + input + "\t" + input + ".dec\n"), std::string::npos)
          << input << " has no line";
    }
    expectOutputsWholeAndListed(batch, &out);
  }
}

// A fault signal that another process sends (a watchdog's SIGABRT, a
// `kill -SEGV`) stops the batch as SIGTERM does: every output it put in
// place has its line, and it ends as the signal ends a process.
TEST(EndingBadly, AFaultSignalSentFromOutsideIsAStopThatListsEveryOutput) {
  TempDir dir;
  // More files than one group holds: the first outputs are in place while
  // the next group is still under way, where the signal comes.
  SmallBatch batch = smallBatch(dir, 1500);
  static const Limit noCore{RLIMIT_CORE, 0};
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    RunningProgram run(TOVIMAR_PATH, {"-k", batch.table, "-j", "2", batch.rx},
                       {applyLimit, &noCore});
    ASSERT_TRUE(waitForPath(batch.inputs[20] + ".dec", std::chrono::seconds(30)));
    run.signal(signal);
    auto result = run.wait();
    EXPECT_EQ(result.status, 1000 + signal);
    EXPECT_TRUE(result.out.empty() || result.out.back() == '\n') << "a result line cut short";
    expectOutputsWholeAndListed(batch, &result.out);
    EXPECT_EQ(hiddenNamesIn(batch.rx), std::vector<std::string>{});
  }
}

namespace {

// Told that the walk has come to the leased file, the holder swaps a folder
// that the walk has listed but not entered yet for a link to a private
// folder, then lets go.
std::string swappedFolder, swappedAside, privateFolder;
extern "C" void swapFolderAndRelease(int) {
  rename(swappedFolder.c_str(), swappedAside.c_str());
  symlink(privateFolder.c_str(), swappedFolder.c_str());
  fcntl(leasedFile, F_SETLEASE, F_UNLCK);
}

}  // namespace

// A subfolder swapped for a link after its parent was listed is not walked:
// it fails with the reason, and nothing of the folder the link leads to is
// read.
TEST(EndingBadly, ASubfolderSwappedForALinkDuringTheWalkIsNotWalked) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP()
      << "ThreadSanitizer holds the holder's signal back until the kernel breaks the lease";
#endif
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 2);
  const std::string walked = dir.file("L"), out = dir.file("out");
  std::filesystem::create_directories(walked + "/a");
  std::filesystem::create_directories(walked + "/z");
  std::filesystem::create_directories(dir.file("victim"));
  chmod(dir.file("victim").c_str(), 0700);
  std::filesystem::rename(batch.inputs[0], walked + "/a/IMG_a.lrit");
  std::filesystem::copy_file(batch.inputs[1], walked + "/z/IMG_z.lrit");
  std::filesystem::rename(batch.inputs[1], dir.file("victim/IMG_secret.lrit"));
  swappedFolder = walked + "/z";
  swappedAside = walked + "/z.old";
  privateFolder = dir.file("victim");

  struct sigaction action = {}, old = {};
  action.sa_handler = swapFolderAndRelease;
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGIO, &action, &old), 0);
  leasedFile = open((walked + "/a/IMG_a.lrit").c_str(), O_RDWR);
  ASSERT_GE(leasedFile, 0);
  if (fcntl(leasedFile, F_SETLEASE, F_WRLCK) != 0) {
    close(leasedFile);
    sigaction(SIGIO, &old, nullptr);
    GTEST_SKIP() << "this file system grants no leases";
  }
  auto result =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", batch.table, "-r", "-o", out, walked});
  close(leasedFile);
  sigaction(SIGIO, &old, nullptr);
  ASSERT_TRUE(std::filesystem::is_symlink(swappedFolder)) << "the folder was never swapped";
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{
                "0\t" + walked + "/a/IMG_a.lrit\t" + out + "/a/IMG_a.lrit.dec",
                "-2\t" + swappedFolder +
                    "\tCan not found XRIT data input file path\ta symbolic link stands there now",
            }));
  EXPECT_EQ(result.status, 246);  // some files failed
  EXPECT_FALSE(exists(out + "/z/IMG_secret.lrit.dec"));
}

// A batch under a memory limit: each file is decrypted, or fails -2 with
// the reason "out of memory"; never as a cipher failure, never without a
// reason, and the run ends with its summary status.
TEST(EndingBadly, MemoryThatCannotBeHadFailsAFileWithTheReason) {
  if (kSanitized) GTEST_SKIP() << "address space limits do not work under the sanitizers";
  TempDir dir;
  SmallBatch batch = smallBatch(dir, 600);
  size_t failed = 0;
  for (rlim_t megabytes = 14; megabytes <= 40; megabytes += 2) {
    SCOPED_TRACE(testing::Message() << "ulimit -v " << megabytes * 1024);
    for (const std::string& input : batch.inputs) std::filesystem::remove(input + ".dec");
    const Limit limit{RLIMIT_AS, megabytes << 20};
    auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", batch.table, batch.rx},
                                                {applyLimit, &limit});
    if (result.status != 0 && result.status != 246) {
      // Too little to start (no line), or memory ran out on the way and the
      // run stopped: every output in place is listed all the same.
      EXPECT_EQ(result.status, 254) << result.out;
      expectOutputsWholeAndListed(batch, &result.out);
      continue;
    }
    for (const std::string& line : linesOf(result.out)) {
      if (line.rfind("0\t", 0) == 0) continue;
      ++failed;
      EXPECT_NE(line.rfind("-8\t", 0), 0u) << line;
      size_t reason = line.rfind('\t');
      EXPECT_TRUE(reason != std::string::npos && reason + 1 < line.size()) << line;
      if (line.rfind("-2\t", 0) == 0) {
        EXPECT_EQ(line.substr(reason + 1), "out of memory") << line;
      }
    }
    expectOutputsWholeAndListed(batch, &result.out);
  }
  EXPECT_GT(failed, 0u) << "no limit made a file fail";
}
