// The watch and its key tables, and the files it takes again on its own:
// a table that arrives under a new name (renamed in, linked in from an
// unnamed file, written by Ledrane), one made readable after it came, one
// replaced by an equal one; a full output disk freed, an output folder
// made writable; the summary of a watch, each file once.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace fs = std::filesystem;

// The second key and its index, in no table at first.
constexpr uint64_t kNewKey = 0x1122334455667788ull;
constexpr uint16_t kNewKeyIndex = 7;

// A file's text; "" while it is not there.
std::string readText(const std::string& path) {
  std::optional<Bytes> bytes = readFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

Bytes underNewKey(const Bytes& clear) {
  return xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kNewKeyIndex),
                                       xrit::fixtures::encrypt(clear, kNewKey),
                                       {},
                                       {}});
}

Bytes newKeyTable() {
  return xrit::fixtures::makeKeyTable(
      std::vector<xrit::fixtures::KeyTableEntry>{{kNewKeyIndex, kNewKey}});
}

std::string noKeyLine(const std::string& input) {
  return "-7\t" + input +
         "\tCan not found the coincident KEY INDEX\tkey index 7 (0x0007) is in no key table: a "
         "newer key message may be needed";
}

// The lines of `out` that begin with `start`.
size_t linesStarting(const std::string& out, const std::string& start) {
  size_t count = 0;
  for (const std::string& line : linesOf(out)) count += line.starts_with(start) ? 1 : 0;
  return count;
}

// A station whose folder of key tables holds the first key only; its
// receive folder a file under that key and one under the second. The
// watch has made its first pass once the first file's output is there.
struct KeyStation {
  TempDir dir;
  std::string keys = dir.file("keys"), rx = dir.file("rx");
  Bytes clear = xrit::fixtures::jpegLikeData(6000, 3);
  std::string early = rx + "/early.lrit";

  KeyStation() {
    write(dir, "keys/first.dec", keyTable());
    write(dir, "rx/first.lrit", xritFile(clear));
    write(dir, "rx/early.lrit", underNewKey(clear));
  }

  std::unique_ptr<RunningProgram> start(std::vector<std::string> options = {},
                                        xrit::testing::InChild inChild = {},
                                        std::string firstOutput = "") {
    if (firstOutput.empty()) firstOutput = rx + "/first.lrit.dec";
    std::vector<std::string> args = {"-k", keys, "--watch"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(rx);
    auto run = std::make_unique<RunningProgram>(TOVIMAR_PATH, args, inChild);
    EXPECT_TRUE(eventually([&] { return exists(firstOutput); }));
    return run;
  }
};

// Writes `bytes` as a file with no name in `folder` and links it in as
// `name`: it appears whole, told by its creation alone. False where the
// file system has no unnamed files.
bool linkInUnnamed(const std::string& folder, const std::string& name, const Bytes& bytes) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (folder + "/" + name).c_str(),
                    AT_SYMLINK_FOLLOW) == 0;
  close(fd);
  return ok;
}

TEST(WatchKeys, ANewKeyTableUnderANewNameIsReadHoweverItArrives) {
  struct Case {
    const char* how;
    std::function<bool(KeyStation&)> bring;  // false: not possible here
  };
  const Case cases[] = {
      {"renamed in",
       [](KeyStation& s) {
         std::string staged = write(s.dir, "staging/new.dec", newKeyTable());
         fs::rename(staged, s.keys + "/new.dec");
         return true;
       }},
      {"linked in from an unnamed file",
       [](KeyStation& s) { return linkInUnnamed(s.keys, "new.dec", newKeyTable()); }},
      {"written by Ledrane from a new key message",
       [](KeyStation& s) {
         const uint64_t station =
             xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
         xrit::fixtures::KeyTableEntries entries = xrit::fixtures::sampleEntries(2);
         entries[0] = {kNewKeyIndex, kNewKey};
         std::string message =
             write(s.dir, "messages/km.bin", xrit::fixtures::makeKeyMessage(station, entries));
         // Ledrane writes its table beside the message: the message is
         // taken into the folder of tables first, as a station does.
         fs::rename(message, s.keys + "/km.bin");
         return xrit::testing::runProgram(LEDRANE_PATH, {s.keys + "/km.bin", "7E3A61B8D0C2"})
                    .status == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    KeyStation s;
    auto run = s.start();
    if (!c.bring(s)) {
      stop(*run);
      std::printf("[   NOTE   ] %s: not possible on this file system\n", c.how);
      continue;
    }
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    auto result = stop(*run);
    // One failure for want of the key, then its output: nothing twice.
    EXPECT_EQ(linesOf(result.out),
              (std::vector<std::string>{noKeyLine(s.early), okLine(s.rx + "/first.lrit"),
                                        okLine(s.early)}))
        << result.err;
  }
}

// The user the watch runs as: nobody's, when the tests run as root.
constexpr uid_t kNobody = 65534;

void becomeNobody(const void*) {
  gid_t group = kNobody;
  if (setgroups(1, &group) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

std::string userName(uid_t user) {
  struct passwd* entry = getpwuid(user);
  return entry != nullptr ? entry->pw_name : std::to_string(user);
}

// A table the watch may not read says so, in words about the permission;
// once made readable (its mode, or as root its owner), its files decrypt.
TEST(WatchKeys, ATableMadeReadableAfterwardsIsReadAndItsFilesDecrypted) {
  const bool root = xrit::testing::runningAsRoot();
  // As root the watch runs as nobody, who must be able to reach the program:
  // a checkout in a private folder is out of its reach, and the suite's run
  // as nobody covers the test then.
  if (root && std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                           std::string(TOVIMAR_PATH) + " 2>/dev/null")
                              .c_str()) != 0) {
    GTEST_SKIP() << "nobody cannot reach the programs here";
  }
  struct Case {
    const char* how;
    bool rootOnly;
    std::function<void(const std::string& table)> allow;
  };
  const Case cases[] = {
      {"chmod", false, [](const std::string& table) { ASSERT_EQ(chmod(table.c_str(), 0644), 0); }},
      {"chown", true,
       [](const std::string& table) { ASSERT_EQ(chown(table.c_str(), kNobody, kNobody), 0); }},
  };
  for (const Case& c : cases) {
    if (c.rootOnly && !root) continue;
    SCOPED_TRACE(c.how);
    KeyStation s;
    std::string table = s.keys + "/new.dec";
    // The watch as a service runs it, the table as Ledrane run by root makes it.
    xrit::testing::InChild asNobody{becomeNobody, nullptr};
    if (root) {
      for (const std::string& folder : {s.dir.path(), s.keys}) chmod(folder.c_str(), 0755);
      chmod(s.rx.c_str(), 0777);
    }
    auto run = s.start({}, root ? asNobody : xrit::testing::InChild{});
    std::string staged = write(s.dir, "staging/new.dec", newKeyTable());
    ASSERT_EQ(chmod(staged.c_str(), root ? 0600 : 0), 0);
    fs::rename(staged, table);
    // The file under its key fails until the table can be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exists(s.early + ".dec"));
    c.allow(table);
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    auto result = stop(*run);
    EXPECT_EQ(linesOf(result.out),
              (std::vector<std::string>{noKeyLine(s.early), okLine(s.rx + "/first.lrit"),
                                        okLine(s.early)}));
    std::string said =
        "Tovimar: " + table + ": cannot be read: Permission denied (the watch runs as " +
        userName(root ? kNobody : geteuid()) + "; the table must be readable by it)\n";
    EXPECT_TRUE(contains(result.err, said)) << result.err;
    EXPECT_FALSE(contains(result.err, "not a key table")) << result.err;
  }
}

// A table replaced by an equal one (as a refresh from the same key message
// makes it) sends back only the files that found no key: nothing decrypted
// or listed again, and no new failure line for the file that still has none.
TEST(WatchKeys, ATableReplacedByAnEqualOneTakesAgainOnlyTheFilesThatWantedAKey) {
  KeyStation s;
  std::vector<std::string> expected = {okLine(s.rx + "/first.lrit")};
  for (int i = 0; i < 20; ++i) {
    std::string name = "rx/f" + std::to_string(i) + ".lrit";
    write(s.dir, name, xritFile(s.clear));
  }
  auto run = s.start();
  EXPECT_TRUE(eventually([&] { return namesIn(s.rx).size() == 2 * 21 + 1; }));
  for (int i = 0; i < 3; ++i) {
    std::string staged = write(s.dir, "staging/first.dec", keyTable());
    fs::rename(staged, s.keys + "/first.dec");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A file after the replacements: once its output is there, they were read.
  write(s.dir, "rx/late.lrit", xritFile(s.clear));
  EXPECT_TRUE(eventually([&] { return exists(s.rx + "/late.lrit.dec"); }));
  auto result = stop(*run);
  EXPECT_EQ(linesStarting(result.out, "0\t"), 22u) << result.out;
  EXPECT_EQ(linesStarting(result.out, noKeyLine(s.early)), 1u) << result.out;
  EXPECT_EQ(linesOf(result.out).back(), okLine(s.rx + "/late.lrit"));
  EXPECT_EQ(linesOf(result.out).size(), 23u) << result.out;
}

// A table named on the command line that a file which is no key table is
// written over (a few bytes) leaves the ring read before in use, and says
// so: the files under its keys still decrypt.
TEST(WatchKeys, ANamedTableOverwrittenByNoTableLeavesTheOneReadBefore) {
  KeyStation s;
  const std::string table = s.keys + "/first.dec", log = s.dir.file("watch.log");
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", "--log", log, s.rx});
  ASSERT_TRUE(eventually([&] { return exists(s.rx + "/first.lrit.dec"); }));
  fs::rename(write(s.dir, "staging/first.dec", Bytes{'j', 'u', 'n', 'k', '\n'}), table);
  const std::string kept = "Tovimar: " + table +
                           ": holds 5 bytes, not the 302 of a key table: the key table read "
                           "before stays in use";
  EXPECT_TRUE(eventually([&] { return contains(readText(log), kept); })) << readText(log);
  write(s.dir, "rx/late.lrit", xritFile(s.clear));
  EXPECT_TRUE(eventually([&] { return exists(s.rx + "/late.lrit.dec"); })) << readText(log);
  stop(run);
  EXPECT_TRUE(contains(readText(log), okLine(s.rx + "/late.lrit"))) << readText(log);
}

// The summary at the end of a watch counts each file once, in its last
// state: a file that failed for want of a key and then decrypted is
// decrypted only; a file without encryption written twice is one.
TEST(WatchKeys, TheSummaryCountsEachFileOnceInItsLastState) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    KeyStation s;
    write(s.dir, "rx/clear.lrit", xritFile(s.clear, 0));
    auto run = s.start(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    for (int i = 0; i < 3; ++i) {
      write(s.dir, "rx/clear.lrit", xritFile(s.clear, 0));
      write(s.dir, "rx/second-clear.lrit", xritFile(s.clear, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string staged = write(s.dir, "staging/new.dec", newKeyTable());
    fs::rename(staged, s.keys + "/new.dec");
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    auto result = stop(*run);
    std::vector<std::string> err = linesOf(result.err);
    ASSERT_FALSE(err.empty());
    const std::string& summary = err.back();
    if (json) {
      EXPECT_TRUE(contains(summary,
                           "\"decrypted\":2,\"failed\":0,\"failures\":{},\"waiting\":0,"
                           "\"not_encrypted\":2,\"copied\":0"))
          << summary;
    } else {
      EXPECT_TRUE(summary.starts_with(
          "Tovimar: 2 decrypted, 0 failed, 0 waiting, 2 not encrypted (0 copied), skipped 0 up to "
          "date"))
          << summary;
    }
  }
}

// An output disk that is full: the files that failed to be written are
// taken again on their own once there is room, each listed once as failed
// and once decrypted, and the summary counts them decrypted.
TEST(WatchKeys, FilesThatFailedOnAFullDiskAreTakenAgainOnceThereIsRoom) {
  if (!xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "needs root to mount a small tmpfs; not run as this user";
  }
  KeyStation s;
  const std::string out = s.dir.file("out");
  ASSERT_TRUE(fs::create_directory(out));
  if (mount("tmpfs", out.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "this machine does not let root mount a tmpfs";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{out};
  fs::remove(s.early);
  auto run = s.start({"-o", out}, {}, out + "/first.lrit.dec");
  // Fills the disk, the first output there already.
  {
    std::ofstream filler(out + "/filler", std::ios::binary);
    Bytes block(4096, 0x33);
    while (filler.write(reinterpret_cast<const char*>(block.data()), block.size())) {
    }
  }
  const int count = 5;
  Bytes clear = xrit::fixtures::jpegLikeData(30000, 5);
  for (int i = 0; i < count; ++i)
    write(s.dir, "rx/full" + std::to_string(i) + ".lrit", xritFile(clear));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::remove(out + "/filler");
  for (int i = 0; i < count; ++i) {
    std::string output = out + "/full" + std::to_string(i) + ".lrit.dec";
    EXPECT_TRUE(eventually([&] { return hasOutput(output, clear); })) << output;
  }
  auto result = stop(*run);
  for (int i = 0; i < count; ++i) {
    std::string input = s.rx + "/full" + std::to_string(i) + ".lrit";
    EXPECT_EQ(linesStarting(result.out, "-6\t" + input + "\t"), 1u) << result.out;
    EXPECT_EQ(linesStarting(result.out, "0\t" + input + "\t"), 1u) << result.out;
  }
  EXPECT_TRUE(linesOf(result.err).back().starts_with("Tovimar: 6 decrypted, 0 failed"))
      << result.err;
}

// An output folder the watch may not write into: the file that failed is
// taken again on its own once it may, with no event of its own.
TEST(WatchKeys, AFileThatFailedForAnOutputFolderItMayNotWriteIsTakenAgainOnItsOwn) {
  if (xrit::testing::runningAsRoot()) {
    GTEST_SKIP() << "root writes into any folder; the suite's run as another user covers this";
  }
  KeyStation s;
  fs::remove(s.early);
  const std::string out = s.dir.file("out");
  auto run = s.start({"-o", out}, {}, out + "/first.lrit.dec");
  ASSERT_EQ(chmod(out.c_str(), 0555), 0);
  const std::string input = write(s.dir, "rx/later.lrit", xritFile(s.clear));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(exists(out + "/later.lrit.dec"));
  ASSERT_EQ(chmod(out.c_str(), 0755), 0);
  EXPECT_TRUE(eventually([&] { return hasOutput(out + "/later.lrit.dec", s.clear); }));
  auto result = stop(*run);
  EXPECT_EQ(linesStarting(result.out, "-6\t" + input + "\t"), 1u) << result.out;
  EXPECT_EQ(linesOf(result.out).back(), "0\t" + input + "\t" + out + "/later.lrit.dec");
  EXPECT_TRUE(linesOf(result.err).back().starts_with("Tovimar: 2 decrypted, 0 failed"))
      << result.err;
}

}  // namespace
