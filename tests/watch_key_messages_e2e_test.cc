// The watch and the key messages it applies: a key message that arrives in
// its folder is decrypted under the station key of a file its owner alone
// may read, and the files that waited for its keys are decrypted; the
// station key stands nowhere else (the command line, the environment, the
// output); a station key file others may read is refused with its reason;
// a key message under another station key is told in Ledrane's words and
// the watch goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;
namespace fs = std::filesystem;

// The key of the new key message and its index, in no table at first.
constexpr uint64_t kNewKey = 0x1122334455667788ull;
constexpr uint16_t kNewKeyIndex = 7;
constexpr std::string_view kStationKey = xrit::fixtures::kSampleStationKey;

// A key message under `stationKey` whose first record holds the new key.
Bytes newKeyMessage(std::string_view stationKey = kStationKey) {
  xrit::fixtures::KeyTableEntries entries = xrit::fixtures::sampleEntries(2);
  entries[0] = {kNewKeyIndex, kNewKey};
  return xrit::fixtures::makeKeyMessage(xrit::fixtures::stationKeyValue(stationKey), entries);
}

std::string noKeyLine(const std::string& input) {
  return "-7\t" + input +
         "\tCan not found the coincident KEY INDEX\tkey index 7 (0x0007) is in no key table: a "
         "newer key message may be needed";
}

std::string lowered(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return low;
}

// Whether `text` holds the station key, in either case.
bool holdsStationKey(const std::string& text) {
  return lowered(text).find(lowered(kStationKey)) != std::string::npos;
}

std::string procFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A station: a folder of key tables with the first key only, a receive
// folder with a file under it and one under the new key, a folder of key
// messages, and the station key in a file of the service's alone.
struct MessageStation {
  TempDir dir;
  std::string keys = dir.file("keys"), rx = dir.file("rx"), messages = dir.file("messages");
  std::string stationKeyFile = dir.file("station.key");
  Bytes clear = xrit::fixtures::jpegLikeData(6000, 3);
  std::string early = rx + "/early.lrit";

  MessageStation() {
    write(dir, "keys/first.dec", keyTable());
    write(dir, "rx/first.lrit", xritFile(clear));
    write(dir, "rx/early.lrit",
          xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kNewKeyIndex),
                                        xrit::fixtures::encrypt(clear, kNewKey),
                                        {},
                                        {}}));
    fs::create_directories(messages);
    writeStationKey(std::string(kStationKey) + "\n", 0600);
  }

  void writeStationKey(const std::string& text, mode_t mode) {
    write(dir, "station.key", Bytes(text.begin(), text.end()));
    EXPECT_EQ(chmod(stationKeyFile.c_str(), mode), 0);
  }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> all = {
        "-k", keys, "--watch", "--key-messages", messages, "--station-key-file", stationKeyFile};
    all.insert(all.end(), more.begin(), more.end());
    all.push_back(rx);
    return all;
  }

  // The watch, once its first pass is done.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> more = {}) {
    auto run = std::make_unique<RunningProgram>(TOVIMAR_PATH, args(std::move(more)));
    EXPECT_TRUE(eventually([&] { return exists(rx + "/first.lrit.dec"); }));
    return run;
  }

  // A key message brought into the folder of key messages as `name`.
  void bring(const std::string& name, const Bytes& message, bool renamedIn = true) {
    if (renamedIn) {
      fs::rename(write(dir, "staging/" + name, message), messages + "/" + name);
    } else {
      write(dir, "messages/" + name, message);
    }
  }
};

// A key message renamed in or written in place: the file that waited for
// its key is decrypted, nothing twice, and no key table is written; the
// station key stands neither in the running watch's command line and
// environment nor in anything it printed.
TEST(WatchKeyMessages, AKeyMessageThatArrivesDecryptsTheFilesWaitingForItsKeys) {
  for (bool renamedIn : {true, false}) {
    SCOPED_TRACE(renamedIn ? "renamed in" : "written in place");
    MessageStation s;
    auto run = s.start();
    std::string cmdline = procFile(run->pid(), "cmdline");
    std::string environ = procFile(run->pid(), "environ");
    EXPECT_NE(cmdline.find("station.key"), std::string::npos);
    EXPECT_FALSE(holdsStationKey(cmdline));
    EXPECT_FALSE(holdsStationKey(environ));

    s.bring("km.bin", newKeyMessage(), renamedIn);
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    auto result = stop(*run);
    EXPECT_EQ(linesOf(result.out),
              (std::vector<std::string>{noKeyLine(s.early), okLine(s.rx + "/first.lrit"),
                                        okLine(s.early)}))
        << result.err;
    EXPECT_NE(result.err.find("Tovimar: " + s.messages +
                              "/km.bin: key message applied: its keys join the key tables\n"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(holdsStationKey(result.out + result.err));
    // The keys stay in memory: the folders hold what they held.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.messages), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.keys), fs::directory_iterator()), 1);
  }
}

// A key message that stood in the folder before the watch began is applied
// before its first pass: the file under its key decrypts there.
TEST(WatchKeyMessages, AKeyMessageThereAtTheStartServesTheFirstPass) {
  MessageStation s;
  write(s.dir, "messages/km.bin", newKeyMessage());
  auto run = s.start();
  EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
  auto result = stop(*run);
  EXPECT_EQ(linesOf(result.out),
            (std::vector<std::string>{okLine(s.early), okLine(s.rx + "/first.lrit")}))
      << result.err;
}

// A key message under another station key: Ledrane's words for it on
// standard error (a JSON note with --json), no key joins; the watch goes on
// and applies the right message that follows.
TEST(WatchKeyMessages, AKeyMessageUnderAnotherStationKeyIsToldAndTheWatchGoesOn) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    MessageStation s;
    auto run = s.start(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    s.bring("other.bin", newKeyMessage("0123456789AB"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(exists(s.early + ".dec"));
    s.bring("km.bin", newKeyMessage());
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    auto result = stop(*run);
    const std::string refused =
        s.messages + "/other.bin: key message not applied: Decryption key is not correct.";
    if (json) {
      EXPECT_NE(result.err.find("\"note\":\"" + refused + "\""), std::string::npos) << result.err;
      for (const std::string& line : linesOf(result.err)) EXPECT_EQ(line.front(), '{') << line;
    } else {
      EXPECT_NE(result.err.find("Tovimar: " + refused + "\n"), std::string::npos) << result.err;
      EXPECT_EQ(linesOf(result.out),
                (std::vector<std::string>{noKeyLine(s.early), okLine(s.rx + "/first.lrit"),
                                          okLine(s.early)}));
    }
  }
}

// A station key file that its group or others may read or write, or that
// holds no station key, ends the watch before it reads or writes anything
// (254), with its reason.
TEST(WatchKeyMessages, AStationKeyFileOthersMayReadIsRefusedWithItsReason) {
  const struct {
    const char* text;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"7E3A61B8D0C2\n", 0640,
       "its group or others may read or write it (mode 0640): a station key file must be its "
       "owner's alone (chmod 600)"},
      {"7E3A61B8D0C2\n", 0604,
       "its group or others may read or write it (mode 0604): a station key file must be its "
       "owner's alone (chmod 600)"},
      {"7E3A61B8D0C2\n", 0602,
       "its group or others may read or write it (mode 0602): a station key file must be its "
       "owner's alone (chmod 600)"},
      {"7E3A61B8D0\n", 0600, "does not begin with the 12 hexadecimal digits of a station key"},
      {"", 0600, "does not begin with the 12 hexadecimal digits of a station key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    MessageStation s;
    s.writeStationKey(c.text, c.mode);
    write(s.dir, "messages/km.bin", newKeyMessage());
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, s.args());
    EXPECT_EQ(result.status, 254);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Tovimar: " + s.stationKeyFile + ": station key file refused: " + c.reason + "\n");
    EXPECT_FALSE(exists(s.rx + "/first.lrit.dec"));
    EXPECT_FALSE(exists(s.early + ".dec"));
  }
}

// Sets an access list on `path` that lets `user` read it besides its owner
// (the owner reads and writes; the group and others nothing), as a service
// manager gives a credential; false where the file system has no lists.
bool letRead(const std::string& path, uint32_t user) {
  const std::array<std::array<uint32_t, 3>, 5> entries = {{{0x01, 6, 0xFFFFFFFF},
                                                           {0x02, 4, user},
                                                           {0x04, 0, 0xFFFFFFFF},
                                                           {0x10, 4, 0xFFFFFFFF},
                                                           {0x20, 0, 0xFFFFFFFF}}};
  std::vector<uint8_t> list = {2, 0, 0, 0};
  for (const auto& [tag, bits, id] : entries) {
    for (uint32_t value : {tag, bits}) {
      list.push_back(static_cast<uint8_t>(value));
      list.push_back(static_cast<uint8_t>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<uint8_t>(id >> shift));
  }
  return setxattr(path.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) == 0;
}

// A station key file whose access list lets the user the watch runs as read
// it (mode 0640 shows the list's mask) is the service's credential and is
// taken; one whose list lets another user read it is refused, with the list
// named.
TEST(WatchKeyMessages, AStationKeyFileReadableThroughAnAccessListByTheWatchAloneIsTaken) {
  {
    MessageStation s;
    if (!letRead(s.stationKeyFile, geteuid())) GTEST_SKIP() << "no access lists here";
    auto run = s.start();
    s.bring("km.bin", newKeyMessage());
    EXPECT_TRUE(eventually([&] { return hasOutput(s.early + ".dec", s.clear); }));
    stop(*run);
  }
  MessageStation s;
  ASSERT_TRUE(letRead(s.stationKeyFile, geteuid() + 4242));
  auto result = xrit::testing::runProgram(TOVIMAR_PATH, s.args());
  EXPECT_EQ(result.status, 254);
  EXPECT_EQ(result.err, "Tovimar: " + s.stationKeyFile +
                            ": station key file refused: its access list lets other users or "
                            "groups read or write it (mode 0640 and an access list): a station "
                            "key file must be its owner's alone (chmod 600, setfacl -b)\n");
}

}  // namespace
