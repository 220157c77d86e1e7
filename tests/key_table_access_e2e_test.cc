// Runs the built Ledrane over key tables that stand already and checks who
// may read the new one: a refresh keeps the table's owner, group and mode
// (as far as the user who runs it may give them), never others' access; a
// new table, or one that replaces another kind of file, is private.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::ledraneDone;
using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::contains;
using xrit::testing::runningAsRoot;
using xrit::testing::TempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr char kStationKey[] = "7E3A61B8D0C2";
constexpr char kNotKept[] = "not kept from the key table replaced: ";

struct Access {
  uid_t owner;
  gid_t group;
  mode_t mode;
};

Access accessOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

class KeyTableAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(station, records)));
  }

  // A key table of other keys at the output path, as an earlier key message gave it.
  void earlierTable(uid_t owner, gid_t group, mode_t mode) {
    std::filesystem::remove(table);
    ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(xrit::fixtures::sampleEntries(5))));
    ASSERT_EQ(chown(table.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(table.c_str(), mode), 0);
  }

  TempDir dir;
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(11);
  std::string message = dir.file("EncyptionKeyMessage_7E3A61B8D0C2.bin");
  std::string table = message + ".dec";
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif

// Where temporary files have names from the start (file systems without
// unnamed files, or no /proc to name them through): the run is given a
// /proc of its own that is empty.
void hideProc(const void*) {
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  mount("none", "/proc", "tmpfs", 0, nullptr);
}

TEST_F(KeyTableAccessTest, ARefreshKeepsTheTablesOwnerGroupAndMode) {
  // Root gives the table to the service's user; anyone else keeps their own
  // (the suite's run as an unprivileged user).
  const uid_t owner = runningAsRoot() ? kNobody : getuid();
  const gid_t group = runningAsRoot() ? kNoGroup : getgid();
  if (!runningAsRoot()) std::cout << "not root: the owner stays this user's\n";
  // Both ways of writing the table: unnamed until complete, and named from
  // the start (root only: it takes a /proc of the run's own).
  std::vector<std::pair<const char*, xrit::testing::InChild>> ways = {{"unnamed", {}}};
  // Under AddressSanitizer the run's leak check at its end needs the /proc
  // that this way takes from it.
  if (runningAsRoot() && !kLeakChecked)
    ways.push_back({"named from the start", {hideProc, nullptr}});
  for (const auto& [way, inChild] : ways) {
    for (mode_t mode : {0640, 0600, 0660, 0400, 0440}) {
      SCOPED_TRACE(testing::Message() << way << ", mode " << mode);
      earlierTable(owner, group, mode);
      auto result = xrit::testing::runProgramWith(LEDRANE_PATH, {message, kStationKey}, inChild);
      EXPECT_EQ(result.out, ledraneDone(table));
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(readFile(table), xrit::fixtures::makeKeyTable(records));
      Access now = accessOf(table);
      EXPECT_EQ(now.owner, owner);
      EXPECT_EQ(now.group, group);
      EXPECT_EQ(now.mode, mode);
    }
  }
}

TEST_F(KeyTableAccessTest, OthersNeverKeepAccessNorDoSetIdBits) {
  const uid_t owner = runningAsRoot() ? kNobody : getuid();
  const gid_t group = runningAsRoot() ? kNoGroup : getgid();
  struct Case {
    mode_t before, after;
    std::string hint;  // what standard error says; "" for nothing
  };
  const Case cases[] = {
      {0644, 0640, "the access of others (mode 0644): a key table is never readable by others"},
      {0666, 0660, "the access of others (mode 0666): a key table is never readable by others"},
      {02640, 0640, ""},
      {0750, 0750, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    earlierTable(owner, group, c.before);
    auto result = xrit::testing::runProgram(LEDRANE_PATH, {message, kStationKey});
    EXPECT_EQ(result.out, ledraneDone(table));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              c.hint.empty() ? "" : "Ledrane: " + table + ": " + kNotKept + c.hint + "\n");
    EXPECT_EQ(accessOf(table).mode, c.after);
    EXPECT_EQ(readFile(table), xrit::fixtures::makeKeyTable(records));
  }
}

TEST_F(KeyTableAccessTest, ANewTableAndOneOverAnotherKindOfFileArePrivate) {
  struct Case {
    const char* name;
    Bytes before;  // empty: nothing stands there
  };
  const Case cases[] = {
      {"nothing there", {}},
      {"a file of another size", Bytes(1000, 0xEE)},
      {"a table cut short", Bytes(301, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(table);
    if (!c.before.empty()) {
      ASSERT_TRUE(writeFile(table, c.before));
      ASSERT_EQ(chmod(table.c_str(), 0640), 0);
    }
    auto result = xrit::testing::runProgram(LEDRANE_PATH, {message, kStationKey});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(accessOf(table).mode, 0600u);
    EXPECT_EQ(accessOf(table).owner, getuid());
  }
}

#ifdef __linux__
void dropToNobody(const void*) {
  if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(125);
}

TEST_F(KeyTableAccessTest, AUserWhoMayNotGiveTheOwnerIsToldAndTheTableStaysPrivate) {
  if (!runningAsRoot()) {
    GTEST_SKIP()
        << "needs root to own the earlier table as another user than the one who refreshes";
  }
  if (std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x " +
                   std::string(LEDRANE_PATH) + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "nobody cannot reach the programs here";
  }
  // root's table, group root, in a folder that nobody may write into.
  earlierTable(0, 0, 0640);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(message.c_str(), 0644), 0);
  auto result = xrit::testing::runProgramWith(LEDRANE_PATH, {message, kStationKey}, {dropToNobody});
  EXPECT_EQ(result.out, ledraneDone(table));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "Ledrane: " + table + ": " + kNotKept +
                            "its owner, uid 0 (only root gives a file to another user): it "
                            "belongs to uid 65534; its group, gid 0 (not one of this user's "
                            "groups): the group of the new one, gid 65534, may not read it\n");
  EXPECT_EQ(readFile(table), xrit::fixtures::makeKeyTable(records));
  Access now = accessOf(table);
  EXPECT_EQ(now.owner, kNobody);
  EXPECT_EQ(now.group, kNoGroup);
  EXPECT_EQ(now.mode, 0600u);  // its group is not the table's: only its owner reads it
}
#endif

}  // namespace
