// The batch form as a hostile operator and a busy machine meet it: inputs
// named in ways that lead to one output, folders and files that cannot be
// read, a low limit on open files, a batch stalled on an input and then
// interrupted, and a file system on which temporary files have names from
// the start. A FIFO named as the last input holds a batch at a known point:
// the run waits there for its writer, as a single run does.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_fixtures.h"
#include "utils/common/text/json.h"

namespace {

using namespace xrit::e2e;

constexpr uid_t kNobody = 65534;

// A file whose primary header declares more headers than it holds: -3.
Bytes damagedXritFile() {
  Bytes file = xritFile(xrit::fixtures::jpegLikeData(1000));
  file.resize(100);
  return file;
}

// Result lines against those expected, naming the first that differs
// rather than printing hundreds.
void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return;
  ADD_FAILURE() << got.size() << " lines where " << want.size() << " were expected; line " << i + 1
                << " is \"" << (i < got.size() ? got[i] : "(none)") << "\", expected \""
                << (i < want.size() ? want[i] : "(none)") << "\"";
}

std::vector<std::string> hiddenNamesIn(const std::string& folder) {
  std::vector<std::string> hidden;
  for (const std::string& name : namesIn(folder)) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// Opens `fifo` for writing once a program has opened it for reading; -1
// when none does within ten seconds. From then on that program waits at
// this input for as long as the descriptor stays open without data.
int writerOnceRead(const std::string& fifo) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) return writer;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Root runs the program as nobody, so that a mode of 000 keeps it out.
void becomeNobody(const void*) {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
}

// Whether nobody can start the programs at all: not from a checkout in a
// private folder, where the suite's own run as nobody covers these tests.
bool nobodyReachesThePrograms() {
  if (!xrit::testing::runningAsRoot()) return true;
  return std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                      std::string(TOVIMAR_PATH) + " 2>/dev/null")
                         .c_str()) == 0;
}

// A tree the program, run as nobody by root, can read and write in.
void handOverToNobody(const TempDir& dir) {
  if (!xrit::testing::runningAsRoot()) return;
  ASSERT_EQ(lchown(dir.path().c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

// Two inputs whose outputs are one file under two spellings of its path: the
// second is refused, as when the spellings are the same, and the output is
// the first input's. With names by picture, a.lrit and a.hrit both lead to
// a.jpg.
TEST(HostileBatch, InputsWhoseOutputsAreOneFileUnderTwoSpellingsAreRefused) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clearA = xrit::fixtures::jpegLikeData(3000, 1);
  const Bytes clearB = xrit::fixtures::jpegLikeData(4000, 2);
  write(dir, "rx/a.lrit", xritFile(clearA));
  write(dir, "rx/a.hrit", xritFile(clearB));
  ASSERT_EQ(symlink("rx", dir.file("rx-link").c_str()), 0);
  struct Case {
    std::vector<std::string> options;
    std::string first, second, output;
  };
  const Case cases[] = {
      {{"--picture-name"}, "rx/a.lrit", "./rx/a.hrit", "rx/a.jpg"},
      {{"--picture-name"}, "rx/a.lrit", "rx-link/a.hrit", "rx/a.jpg"},
      {{"--picture-name"}, "rx/a.lrit", dir.file("rx/a.hrit"), "rx/a.jpg"},
      {{}, "rx/a.lrit", "rx/./a.lrit", "rx/a.lrit.dec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " and " + c.second);
    std::filesystem::remove(dir.file(c.output));
    std::vector<std::string> args = {"-k", table};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.first);
    args.push_back(c.second);
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, args, dir.path());
    std::vector<std::string> lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], "0\t" + c.first + "\t" + c.output);
    EXPECT_EQ(lines[1].rfind("-1\t" + c.second + "\tOutput path refused\t", 0), 0u) << lines[1];
    EXPECT_EQ(result.status, 246);
    // What the first line says the output holds.
    EXPECT_EQ(readFile(dir.file(c.output)), clearA);
  }
}

// A folder that cannot be read, named or met in the walk, has its result
// line where it stands among the inputs, not ahead of them.
TEST(HostileBatch, AFolderThatCannotBeReadKeepsItsPlaceInTheResultLines) {
  if (!nobodyReachesThePrograms()) GTEST_SKIP() << "nobody cannot reach the programs here";
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string rx = dir.file("rx");
  write(dir, "rx/a/x.lrit", xritFile(xrit::fixtures::jpegLikeData(1000, 1)));
  write(dir, "rx/b/y.lrit", xritFile(xrit::fixtures::jpegLikeData(1000, 2)));
  write(dir, "rx/c/z.lrit", xritFile(xrit::fixtures::jpegLikeData(1000, 3)));
  handOverToNobody(dir);
  ASSERT_EQ(chmod((rx + "/b").c_str(), 0), 0);
  struct Unlock {  // so that the folder can be removed, whatever happens
    std::string path;
    ~Unlock() { chmod(path.c_str(), 0755); }
  } unlock{rx + "/b"};
  const std::string locked = "\tCan not found XRIT data input file path\tPermission denied";
  struct Case {
    std::vector<std::string> paths;
  };
  const Case cases[] = {{{"-r", rx}}, {{rx + "/a/x.lrit", rx + "/b", rx + "/c"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    std::vector<std::string> args = {"-k", table};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, args, {becomeNobody, nullptr});
    EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{
                                       "0\t" + rx + "/a/x.lrit\t" + rx + "/a/x.lrit.dec",
                                       "-2\t" + rx + "/b" + locked,
                                       "0\t" + rx + "/c/z.lrit\t" + rx + "/c/z.lrit.dec",
                                   }))
        << result.err;
    EXPECT_EQ(result.status, 246);
  }
}

// An XRIT file in a folder that the run cannot read is a file that failed
// (-2), as a folder that cannot be read is: counted as "not XRIT", it would
// stay undecrypted behind a run that ends with 0.
TEST(HostileBatch, AFileInAFolderThatCannotBeReadIsAFailureNotASkip) {
  if (!nobodyReachesThePrograms()) GTEST_SKIP() << "nobody cannot reach the programs here";
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string rx = dir.file("rx");
  write(dir, "rx/a.lrit", xritFile(xrit::fixtures::jpegLikeData(1000, 1)));
  write(dir, "rx/b.lrit", xritFile(xrit::fixtures::jpegLikeData(1000, 2)));
  handOverToNobody(dir);
  ASSERT_EQ(chmod((rx + "/b.lrit").c_str(), 0), 0);
  auto result =
      xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", table, rx}, {becomeNobody, nullptr});
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{
                "0\t" + rx + "/a.lrit\t" + rx + "/a.lrit.dec",
                "-2\t" + rx + "/b.lrit\tCan not found XRIT data input file path\tPermission denied",
            }))
      << result.err;
  EXPECT_EQ(result.status, 246);
  EXPECT_EQ(result.err.find("1 not XRIT"), std::string::npos) << result.err;
}

// `ulimit -n 256` (the default of some systems and services): every file
// of a batch is decrypted, as a single run of it would be; the batch keeps
// no more files open than the limit allows.
TEST(HostileBatch, ALowLimitOnOpenFilesFailsNoFile) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string rx = dir.file("rx");
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = "rx/f" + std::to_string(1000 + i) + ".lrit";
    write(dir, name, xritFile(xrit::fixtures::jpegLikeData(1000, i + 1)));
    expected.push_back("0\t" + dir.file(name) + "\t" + dir.file(name) + ".dec");
  }
  Limit limit{RLIMIT_NOFILE, 256};
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(testing::Message() << "-j " << jobs);
    for (const std::string& name : namesIn(rx)) {
      if (name.ends_with(".dec")) std::filesystem::remove(rx + "/" + name);
    }
    auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", table, "-j", jobs, rx},
                                                {applyLimit, &limit});
    expectLines(linesOf(result.out), expected);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// `>>decrypt.log 2>&1`, as a cron job keeps its log: the log holds every
// result line whole, in input order, and the summary after them.
void standardErrorToOutput(const void*) { dup2(STDOUT_FILENO, STDERR_FILENO); }

TEST(HostileBatch, ALogThatTakesBothStreamsHoldsWholeLinesAndTheSummaryLast) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    std::string input = write(dir, "rx/f" + std::to_string(1000 + i) + ".lrit",
                              xritFile(xrit::fixtures::jpegLikeData(500, i + 1)));
    expected.push_back("0\t" + input + "\t" + input + ".dec");
  }
  auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", table, dir.file("rx")},
                                              {standardErrorToOutput, nullptr});
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Tovimar: 200 decrypted, 0 failed", 0), 0u) << lines.back();
  lines.pop_back();
  expectLines(lines, expected);
}

// Interrupted while it waits at an input, a batch has listed every output
// it has put in place: a script that reads the lines finds every output the
// batch made, even when standard output is a pipe or a file.
TEST(HostileBatch, AnInterruptedBatchHasListedEveryOutputItPutInPlace) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string fifo = dir.file("stall.lrit");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> inputs;
  std::vector<Bytes> clear;
  for (int i = 0; i < 300; ++i) {
    clear.push_back(xrit::fixtures::jpegLikeData(1000, i + 1));
    inputs.push_back(write(dir, "rx/f" + std::to_string(1000 + i) + ".lrit", xritFile(clear[i])));
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(testing::Message() << "signal " << signal);
    for (const std::string& input : inputs) std::filesystem::remove(input + ".dec");
    RunningProgram run(TOVIMAR_PATH, {"-k", table, "-j", "1", dir.file("rx"), fifo});
    int writer = writerOnceRead(fifo);
    ASSERT_GE(writer, 0) << "the batch never reached its last input";
    run.signal(signal);
    auto result = run.wait();
    close(writer);
    EXPECT_EQ(result.status, 1000 + signal);
    EXPECT_TRUE(result.out.empty() || result.out.back() == '\n') << "a result line cut short";
    // The outputs in place come first in input order; each is whole and
    // has its line.
    size_t inPlace = 0;
    while (inPlace < inputs.size() && exists(inputs[inPlace] + ".dec")) ++inPlace;
    std::vector<std::string> expected;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i < inPlace) {
        EXPECT_EQ(readFile(inputs[i] + ".dec"), clear[i]) << i;
        expected.push_back("0\t" + inputs[i] + "\t" + inputs[i] + ".dec");
      } else {
        EXPECT_FALSE(exists(inputs[i] + ".dec")) << i;
      }
    }
    expectLines(linesOf(result.out), expected);
  }
}

// Where temporary files have names from the start (file systems without
// unnamed files, or no /proc to name them through), a signal removes
// every one of them, however many files a group holds. The run is given a
// /proc of its own that is empty, and a first group of files that all
// fail, then many that are written and wait for the stalled last input.
void hideProc(const void*) {
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  mount("none", "/proc", "tmpfs", 0, nullptr);
}

TEST(HostileBatch, ASignalRemovesEveryNamedTemporaryFileOfABatch) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to give the run an empty /proc; not run as this user";
  }
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string rx = dir.file("rx"), fifo = dir.file("stall.lrit");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int i = 0; i < 32; ++i)
    write(dir, "rx/a" + std::to_string(10 + i) + ".lrit", damagedXritFile());
  for (int i = 0; i < 100; ++i) {
    write(dir, "rx/b" + std::to_string(100 + i) + ".lrit",
          xritFile(xrit::fixtures::jpegLikeData(1000, i + 1)));
  }
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "-j", "1", rx, fifo}, {hideProc, nullptr});
  int writer = writerOnceRead(fifo);
  ASSERT_GE(writer, 0) << "the batch never reached its last input";
  size_t named = hiddenNamesIn(rx).size();
  if (named == 0) {
    run.signal(SIGKILL);
    close(writer);
    GTEST_SKIP() << "the run could not be given an empty /proc: its temporary files have no names";
  }
  run.signal(SIGTERM);
  auto result = run.wait();
  close(writer);
  EXPECT_EQ(result.status, 1000 + SIGTERM);
  EXPECT_EQ(hiddenNamesIn(rx), std::vector<std::string>{})
      << named << " named temporary files before the signal";
}

// -j takes a number of files from 1 on: no negative number, however the
// conversion of a large one wraps.
TEST(HostileBatch, JobsRefuseNegativeNumbers) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const std::string input = write(dir, "x.lrit", xritFile(xrit::fixtures::jpegLikeData(1000)));
  for (const char* jobs : {"-18446744073709551615", "-18446744073709551614", "-1"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::remove(input + ".dec");
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "-j", jobs, input});
    EXPECT_EQ(result.status, 255) << result.out;
    EXPECT_FALSE(exists(input + ".dec"));
  }
}

// A folder entry replaced after the walk, while the batch waits at a FIFO
// named before the folder: the batch reads only the regular file the walk
// saw there. A link is not followed (to a private file or to a FIFO, which
// would hold the batch for ever), and neither a FIFO nor another file put
// in its place is read.
TEST(HostileBatch, AFileReplacedAfterTheWalkIsNotRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& victim, const std::string& secret)> swap;
  };
  const Case cases[] = {
      {"a link to a private file",
       [](const std::string& victim, const std::string& secret) {
         std::filesystem::remove(victim);
         std::filesystem::create_symlink(secret, victim);
       }},
      {"a link to a FIFO",
       [](const std::string& victim, const std::string& secret) {
         std::string fifo = secret + ".fifo";
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::remove(victim);
         std::filesystem::create_symlink(fifo, victim);
       }},
      {"a FIFO",
       [](const std::string& victim, const std::string&) {
         std::filesystem::remove(victim);
         ASSERT_EQ(mkfifo(victim.c_str(), 0600), 0);
       }},
      {"another file",
       [](const std::string& victim, const std::string& secret) {
         // Made before the old one goes, so that it cannot get its number.
         std::filesystem::copy_file(secret, victim + ".new");
         std::filesystem::rename(victim + ".new", victim);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string table = write(dir, "keys.dec", keyTable());
    const Bytes clear = xrit::fixtures::jpegLikeData(1000, 5);
    const std::string a = write(dir, "rx/a.lrit", xritFile(clear));
    const std::string victim = write(dir, "rx/b.lrit", xritFile(clear));
    const std::string secret = write(dir, "private/secret.lrit", xritFile(Bytes(1000, 0x5A)));
    std::filesystem::permissions(dir.file("private"), std::filesystem::perms::owner_all);
    const std::string gate = dir.file("gate.lrit");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    RunningProgram run(TOVIMAR_PATH, {"-k", table, "-j", "1", gate, dir.file("rx")});
    int writer = writerOnceRead(gate);
    ASSERT_GE(writer, 0) << "the batch never reached its first input";
    c.swap(victim, secret);
    Bytes gated = xritFile(clear);
    ASSERT_EQ(::write(writer, gated.data(), gated.size()), static_cast<ssize_t>(gated.size()));
    close(writer);
    // A batch held by a FIFO would never end: it is killed after a while,
    // and the lines then tell.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && !ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!ended) run.signal(SIGKILL);
    });
    auto result = run.wait();
    ended = true;
    watchdog.join();
    std::vector<std::string> lines = linesOf(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out << result.err;
    EXPECT_EQ(lines[0], "0\t" + gate + "\t" + gate + ".dec");
    EXPECT_EQ(lines[1], "0\t" + a + "\t" + a + ".dec");
    EXPECT_EQ(lines[2].rfind("-2\t" + victim + "\tCan not found XRIT data input file path\t", 0),
              0u)
        << lines[2];
    EXPECT_FALSE(exists(victim + ".dec"));
    EXPECT_EQ(result.status, 246);
  }
}

// A walked file is read from the look that took it to the end of its
// decryption: one rewritten in place after the walk looked at it (while the
// batch waits at a FIFO named before the folder) is a file changed while
// read. It waits for the next pass, and no output mixes its old first bytes
// with its new content; the next pass decrypts what it holds then.
TEST(HostileBatch, AFileRewrittenInPlaceAfterItsLookWaits) {
  // Kept open from its look; and past the share of the open-file limit that
  // walked files may keep open (with 16 allowed, two: a and b), opened again
  // for its decryption, where a change since the look is still a change
  // while it is read.
  const std::optional<rlim_t> openFiles[] = {std::nullopt, 16};
  for (const std::optional<rlim_t>& openFileLimit : openFiles) {
    SCOPED_TRACE(openFileLimit ? "opened again" : "kept open");
    TempDir dir;
    const std::string table = write(dir, "keys.dec", keyTable());
    const Bytes before = xrit::fixtures::jpegLikeData(1000, 5);
    const Bytes after = xrit::fixtures::jpegLikeData(1000, 9);
    const std::string a = write(dir, "rx/a.lrit", xritFile(before));
    const std::string b = write(dir, "rx/b.lrit", xritFile(before));
    const std::string input = write(dir, "rx/c.lrit", xritFile(before));
    const std::string gate = dir.file("gate.lrit");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    Limit limit{RLIMIT_NOFILE, openFileLimit.value_or(0)};
    RunningProgram run(
        TOVIMAR_PATH, {"-k", table, "-j", "1", gate, dir.file("rx")},
        openFileLimit ? xrit::testing::InChild{applyLimit, &limit} : xrit::testing::InChild{});
    int writer = writerOnceRead(gate);
    ASSERT_GE(writer, 0) << "the batch never reached its first input";
    // File times come from a clock as coarse as the system's tick: the
    // rewrite comes a few ticks after the look, so that its time tells.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      // In place, as a receiver that rewrites a segment does.
      std::fstream file(input, std::ios::in | std::ios::out | std::ios::binary);
      Bytes rewritten = xritFile(after);
      file.write(reinterpret_cast<const char*>(rewritten.data()),
                 static_cast<std::streamsize>(rewritten.size()));
    }
    Bytes gated = xritFile(before);
    ASSERT_EQ(::write(writer, gated.data(), gated.size()), static_cast<ssize_t>(gated.size()));
    close(writer);
    auto result = run.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(linesOf(result.out), (std::vector<std::string>{"0\t" + gate + "\t" + gate + ".dec",
                                                             "0\t" + a + "\t" + a + ".dec",
                                                             "0\t" + b + "\t" + b + ".dec"}));
    EXPECT_NE(result.err.find("1 waiting"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(input + ".dec"));
    auto again = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, dir.file("rx")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(readFile(input + ".dec"), after);
  }
}

// The holder of a write lease keeps it when told of a reader: the reader's
// open waits until the holder lets go (or the kernel breaks the lease).
extern "C" void keepLease(int) {}

// An output folder that does not exist when the walk begins, inside the
// tree walked, is made by the run while the walk goes on: the walk must
// still pass it over when it gets there, or it takes the run's own outputs
// for inputs. A write lease on a file of a folder walked before it holds
// the walk at that file's look until the first outputs are in place; with
// --xrit and names by picture the outputs are XRIT files under the inputs'
// own names, which a walk would copy once more.
TEST(HostileBatch, AnOutputFolderMadeWhileTheWalkGoesOnIsNotWalked) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP()
      << "ThreadSanitizer holds the holder's signal back until the kernel breaks the lease";
#endif
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(700, 3);
  // More than two groups' worth before the held file, with few open files
  // allowed: the first group is put in place while the walk is held. Two
  // jobs, so that one decrypts while the other may be the one that waits
  // at the held file's look.
  constexpr int kFirst = 100;
  for (int i = 0; i < kFirst; ++i)
    write(dir, "rx/a/f" + std::to_string(100 + i) + ".lrit", xritFile(clear));
  const std::string held = write(dir, "rx/b/held.lrit", xritFile(clear));
  std::filesystem::create_directories(dir.file("rx/z"));
  const std::string out = dir.file("rx/z/sub");
  struct sigaction action = {}, old = {};
  action.sa_handler = keepLease;
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGIO, &action, &old), 0);
  int lease = open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  if (fcntl(lease, F_SETLEASE, F_WRLCK) != 0) {
    close(lease);
    sigaction(SIGIO, &old, nullptr);
    GTEST_SKIP() << "this file system grants no leases";
  }
  Limit limit{RLIMIT_NOFILE, 256};
  RunningProgram run(
      TOVIMAR_PATH,
      {"-k", table, "-j", "2", "-r", "--xrit", "--picture-name", "-o", out, dir.file("rx")},
      {applyLimit, &limit});
  const std::string firstOutput = out + "/a/f100.lrit";
  for (int i = 0; i < 3000 && !exists(firstOutput); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool placedWhileHeld = exists(firstOutput);
  fcntl(lease, F_SETLEASE, F_UNLCK);
  close(lease);
  auto result = run.wait();
  sigaction(SIGIO, &old, nullptr);
  ASSERT_TRUE(placedWhileHeld) << "no output was put in place while the walk was held";
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines = linesOf(result.out);
  EXPECT_EQ(lines.size(), size_t{kFirst + 1}) << result.err;
  for (const std::string& line : lines) {
    const size_t input = line.find('\t') + 1;
    EXPECT_NE(line.compare(input, out.size(), out), 0) << "an output taken for an input: " << line;
  }
  EXPECT_FALSE(exists(out + "/z")) << "the run's outputs were copied into the output folder";
  EXPECT_NE(result.err.find(" 0 not encrypted (0 copied)"), std::string::npos) << result.err;
}

// An output folder moved away while a batch runs, and a new one made at
// its path: the outputs begun after that go into the folder at the path
// (or fail), and every line names the path where its output is.
TEST(HostileBatch, AnOutputFolderReplacedWhileTheBatchRunsGetsTheOutputsBegunAfter) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(1000, 5);
  const std::string a = write(dir, "rx/a.lrit", xritFile(clear));
  const std::string b = write(dir, "rx/b.lrit", xritFile(clear));
  const std::string out = dir.file("out");
  std::filesystem::create_directories(out);
  const std::string gate = dir.file("gate.lrit");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "-j", "1", "-o", out, gate, dir.file("rx")});
  int writer = writerOnceRead(gate);
  ASSERT_GE(writer, 0) << "the batch never reached its first input";
  std::filesystem::rename(out, out + ".old");
  std::filesystem::create_directories(out);
  Bytes gated = xritFile(clear);
  ASSERT_EQ(::write(writer, gated.data(), gated.size()), static_cast<ssize_t>(gated.size()));
  close(writer);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 3u) << result.out;
  // Each output is where its line says, or it failed and is nowhere.
  for (const std::string& input : {a, b}) {
    const std::string name = input.substr(input.rfind('/') + 1) + ".dec";
    const std::string line = lines[input == a ? 1 : 2];
    if (line == "0\t" + input + "\t" + out + "/" + name) {
      EXPECT_EQ(readFile(out + "/" + name), clear) << line;
    } else {
      EXPECT_EQ(line.rfind("-6\t" + input + "\t", 0), 0u) << line;
    }
    EXPECT_FALSE(exists(out + ".old/" + name)) << "an output that no line names: " << line;
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under a limit on address space, memory that cannot be had fails a file
// (-2, "out of memory") or the run, never ends the process with a signal;
// every output in place has its line and is whole. (The sanitizers reserve
// far more address space than any such limit: they are left out.)
TEST(HostileBatch, AMemoryLimitFailsFilesNotTheProcess) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  std::vector<std::string> inputs;
  std::vector<Bytes> clear;
  for (int i = 0; i < 400; ++i) {
    clear.push_back(xrit::fixtures::jpegLikeData(20000 + 37 * i, i + 1));
    inputs.push_back(write(dir, "rx/f" + std::to_string(1000 + i) + ".lrit", xritFile(clear[i])));
  }
  for (unsigned long long megabytes : {30, 60, 100, 200}) {
    SCOPED_TRACE(testing::Message() << megabytes << " MB");
    for (const std::string& input : inputs) std::filesystem::remove(input + ".dec");
    Limit limit{RLIMIT_AS, megabytes << 20};
    auto result = xrit::testing::runProgramWith(TOVIMAR_PATH, {"-k", table, dir.file("rx")},
                                                {applyLimit, &limit});
    EXPECT_TRUE(result.status == 0 || result.status == 246 || result.status == 254)
        << result.status << "\n"
        << result.err;
    // A file that got no memory fails on its own: -2 (its reason says so)
    // or -8 (the cipher library had none to set up DES).
    size_t listed = 0;
    for (const std::string& line : linesOf(result.out)) {
      const std::string status = line.substr(0, line.find('\t'));
      listed += status == "0";
      EXPECT_TRUE(status == "0" || status == "-2" || status == "-8") << line;
    }
    size_t inPlace = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!exists(inputs[i] + ".dec")) continue;
      ++inPlace;
      EXPECT_EQ(readFile(inputs[i] + ".dec"), clear[i]) << i;
    }
    EXPECT_EQ(inPlace, listed) << result.status << "\n" << result.err;
  }
}
#endif

// A --json line names every file exactly: a name that is not valid UTF-8
// gets a second member with its bytes in hexadecimal, and only such a name.
TEST(HostileBatch, JsonLinesNameEveryFileExactly) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clear = xrit::fixtures::jpegLikeData(500);
  std::vector<std::string> inputs;
  for (const char* name : {"bad\xfd.lrit", "bad\xfe.lrit", "bad\xff.lrit", "good\xc3\xa9.lrit"}) {
    inputs.push_back(write(dir, std::string("s3/") + name, xritFile(clear)));
  }
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, "--json", dir.file("s3")});
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), inputs.size()) << result.out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const bool valid = xrit::isValidUtf8(inputs[i]);
    EXPECT_EQ(valid, i == 3);
    const std::string inputHex = "\"input_hex\":\"" + xrit::hexBytes(inputs[i]) + "\"";
    const std::string outputHex = "\"output_hex\":\"" + xrit::hexBytes(inputs[i] + ".dec") + "\"";
    EXPECT_EQ(lines[i].find(inputHex) != std::string::npos, !valid) << lines[i];
    EXPECT_EQ(lines[i].find(outputHex) != std::string::npos, !valid) << lines[i];
    if (valid) {
      EXPECT_EQ(lines[i].find("_hex"), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(xrit::jsonString(inputs[i])), std::string::npos) << lines[i];
    }
  }
  EXPECT_EQ(result.status, 0);
  // The report names them as exactly.
  std::vector<std::string> args = {"--info", "--json"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  auto info = xrit::testing::runProgram(TOVIMAR_PATH, args);
  std::vector<std::string> reports = linesOf(info.out);
  ASSERT_EQ(reports.size(), inputs.size()) << info.out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string fileHex = "\"file_hex\":\"" + xrit::hexBytes(inputs[i]) + "\"";
    EXPECT_EQ(reports[i].find(fileHex) != std::string::npos, i != 3) << reports[i];
    EXPECT_EQ(reports[i].find("\"file_hex\"") != std::string::npos, i != 3) << reports[i];
  }
  EXPECT_EQ(info.status, 0);
}

}  // namespace
