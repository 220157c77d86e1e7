// A receive folder kept decrypted by passes of the batch form, as a ground
// station runs it: files still being written, files rewritten in place or
// touched back in time, files without encryption, several key tables, and
// logs that a script reads line by line.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e_fixtures.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using xrit::testing::runProgram;

constexpr uint64_t kOtherKey = 0x1122334455667788ull;

Bytes tableOf(std::vector<xrit::fixtures::KeyTableEntry> records) {
  return xrit::fixtures::makeKeyTable(records);
}

// An XRIT file without encryption: no key header at all, or key index 0.
Bytes clearFile(const Bytes& clear, bool keyHeader) {
  std::vector<Bytes> records = xrit::fixtures::standardRecords(0);
  if (!keyHeader) records.pop_back();  // the key header comes last
  return xrit::fixtures::makeXritFile({records, clear, {}, {}});
}

// ---- Several key tables

// Files under the old and the new key message decrypt in one run: the key
// index is looked up in every table, and the entry whose key gives a
// picture wins, here in the second table.
TEST(KeyRing, AKeyIndexHeldByTwoTablesDecryptsWithTheRightOne) {
  TempDir dir;
  const Bytes clear = xrit::fixtures::jpegLikeData(5000, 4);
  const std::string input = write(dir, "rx/a.lrit", xritFile(clear));
  const std::string old = write(dir, "tables/1-old.dec", tableOf({{kKeyIndex, kOtherKey}}));
  write(dir, "tables/2-new.dec", tableOf({{3, kOtherKey}, {kKeyIndex, kKey}}));
  write(dir, "tables/notes.txt", Bytes(40, 'n'));
  const struct {
    const char* name;
    std::vector<std::string> keys;
  } forms[] = {
      {"two -k", {"-k", old, "-k", dir.file("tables/2-new.dec")}},
      {"a folder of key tables", {"-k", dir.file("tables")}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::filesystem::remove(input + ".dec");
    std::vector<std::string> args = form.keys;
    args.push_back(input);
    auto result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.out, ownLines("0\t" + input + "\t" + input + ".dec\n"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(input + ".dec"), clear);
    if (xrit::testing::kPosix && form.keys.size() == 2) {
      EXPECT_TRUE(contains(result.err, "Tovimar: " + dir.file("tables/notes.txt") +
                                           ": left out, not a key table: its size (40 bytes)"))
          << result.err;
    }
  }
}

// A key that is not found says which key index it was and which entries of
// which tables held it, on the result line; the two-argument form keeps its
// output and says it on standard error.
TEST(KeyRing, AFailedKeySearchNamesTheKeyIndex) {
  TempDir dir;
  const std::string input = write(dir, "rx/a.lrit", xritFile(xrit::fixtures::jpegLikeData(900)));
  const std::string none = write(dir, "none.dec", tableOf({{4, kKey}}));
  const std::string one = write(dir, "one.dec", tableOf({{4, kKey}, {kKeyIndex, kOtherKey}}));
  const std::string two = write(dir, "two.dec", tableOf({{kKeyIndex, kOtherKey}, {kKeyIndex, 7}}));
  const struct {
    std::vector<std::string> tables;
    std::string reason;
  } cases[] = {
      {{none}, "key index 9 (0x0009) is in no key table: a newer key message may be needed"},
      {{one}, "key index 9 is in entry 2 of " + one + ", and its key gives no picture"},
      {{two}, "key index 9 is in entries 1 and 2 of " + two + ", and neither key gives a picture"},
      {{none, one, two},
       "key index 9 is in entry 2 of " + one + " and entries 1 and 2 of " + two +
           ", and none of their keys gives a picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args;
    for (const std::string& table : c.tables) args.insert(args.end(), {"-k", table});
    args.push_back(input);
    auto result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.out, ownLines("-7\t" + input + "\tCan not found the coincident KEY INDEX\t" +
                                   c.reason + "\n"));
    EXPECT_EQ(result.status, 246);
  }
  auto single = runProgram(TOVIMAR_PATH, {input, one});
  EXPECT_EQ(single.out, kDecryptionFailed + kNoKey);
  EXPECT_EQ(single.status, 249);
  if (xrit::testing::kPosix) {
    EXPECT_EQ(single.err,
              "Tovimar: key index 9 is in entry 2 of " + one + ", and its key gives no picture\n");
  }
  EXPECT_FALSE(exists(input + ".dec"));
}

// ---- Files without encryption

TEST(ClearFiles, AreCountedNotFailedAndCopiedWholeWithXritToAnotherFolder) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes noKeyHeader = clearFile(xrit::fixtures::jpegLikeData(700, 1), false);
  const Bytes keyIndexZero = clearFile(Bytes(600, 0x33), true);
  write(dir, "rx/clear.lrit", noKeyHeader);
  write(dir, "rx/zero.hrit", keyIndexZero);
  const std::string rx = dir.file("rx") + kSeparator;
  const Bytes clear = xrit::fixtures::jpegLikeData(800, 2);
  write(dir, "rx/secret.lrit", xritFile(clear));

  // Beside the inputs: nothing is written for them, and no line.
  auto beside = runProgram(TOVIMAR_PATH, {"-k", table, dir.file("rx")});
  EXPECT_EQ(beside.out, ownLines("0\t" + rx + "secret.lrit\t" + rx + "secret.lrit.dec\n"));
  EXPECT_EQ(beside.status, 0);
  EXPECT_FALSE(exists(rx + "clear.lrit.dec"));
  EXPECT_FALSE(exists(rx + "zero.hrit.dec"));
  if (xrit::testing::kPosix) {
    EXPECT_TRUE(
        contains(beside.err, "1 decrypted, 0 failed, 0 waiting, 2 not encrypted (0 copied)"))
        << beside.err;
  }

  // With --xrit to another folder, that folder holds every file of the stream.
  const std::string out = dir.file("out") + "/";
  auto copied = runProgram(TOVIMAR_PATH,
                           {"-k", table, "--xrit", "--picture-name", "-o", out, dir.file("rx")});
  EXPECT_EQ(linesOf(copied.out), (std::vector<std::string>{
                                     "0\t" + rx + "clear.lrit\t" + out + "clear.lrit",
                                     "0\t" + rx + "secret.lrit\t" + out + "secret.lrit",
                                     "0\t" + rx + "zero.hrit\t" + out + "zero.hrit",
                                 }));
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(readFile(out + "clear.lrit"), noKeyHeader);
  EXPECT_EQ(readFile(out + "zero.hrit"), keyIndexZero);
  EXPECT_EQ(namesIn(dir.file("out")),
            (std::vector<std::string>{"clear.lrit", "secret.lrit", "zero.hrit"}));
  if (xrit::testing::kPosix) {
    EXPECT_TRUE(contains(copied.err, "2 not encrypted (2 copied)")) << copied.err;
  }

  // The two-argument form keeps its messages and statuses.
  auto single = runProgram(TOVIMAR_PATH, {rx + "clear.lrit", table});
  EXPECT_EQ(single.out, "Invalid XRIT file: no key header\n");
  EXPECT_EQ(single.status, 253);
}

#ifndef _WIN32

// ---- Files in progress and files changed

void setTimesAgo(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// File times come from a clock as coarse as the system's tick: an output
// made in the tick of its input's last change is not known to be newer,
// and is made again by the next pass. Waiting a few ticks makes the test's
// outputs newer than its inputs.
void pastTheClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A file cut short and changed just now waits: no line, counted, status 0.
// Once it has not changed for the settle time it is the failure it looks like.
TEST(InProgress, AFileCutShortWaitsUntilItSettles) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  Bytes whole = xritFile(xrit::fixtures::jpegLikeData(20000, 3));
  const std::string cut = write(dir, "rx/cut.lrit", Bytes(whole.begin(), whole.begin() + 9000));
  write(dir, "rx/head.lrit", Bytes(whole.begin(), whole.begin() + 30));  // inside its headers
  const std::string rx = dir.file("rx");
  auto early = runProgram(TOVIMAR_PATH, {"-k", table, "--settle", "5", rx});
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.status, 0);
  EXPECT_TRUE(contains(early.err, "0 decrypted, 0 failed, 2 waiting")) << early.err;
  EXPECT_TRUE(namesIn(rx) == (std::vector<std::string>{"cut.lrit", "head.lrit"}));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto late = runProgram(TOVIMAR_PATH, {"-k", table, "--settle", "1", rx});
  EXPECT_EQ(linesOf(late.out).size(), 2u) << late.out;
  EXPECT_TRUE(contains(late.out, "-3\t" + cut + "\tInvalid XRIT file: data field exceeds the file"))
      << late.out;
  EXPECT_EQ(late.status, 246);
}

// An input touched back in time (or rewritten in place keeping its old
// times) after its output was made is decrypted again; an unchanged one
// stays up to date.
TEST(InProgress, AnInputTouchedBackInTimeIsDecryptedAgain) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes first = xrit::fixtures::jpegLikeData(4000, 1),
              second = xrit::fixtures::jpegLikeData(4000, 2);
  const std::string a = write(dir, "rx/a.lrit", xritFile(first));
  const std::string b = write(dir, "rx/b.lrit", xritFile(first));
  const std::string rx = dir.file("rx");
  pastTheClockTick();
  auto made = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
  ASSERT_EQ(made.status, 0) << made.out;
  // The new content, then the time of an hour ago, as `touch -d` sets it.
  write(dir, "rx/a.lrit", xritFile(second));
  setTimesAgo(a, 3600);
  // An output made in the very tick of its input's change is made again
  // on the next pass (it cannot be told from one the input changed after):
  // this pass's output comes a tick later, as a real receiver's would.
  pastTheClockTick();
  auto again = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
  EXPECT_EQ(again.out, "0\t" + a + "\t" + a + ".dec\n");
  EXPECT_EQ(readFile(a + ".dec"), second);
  EXPECT_EQ(readFile(b + ".dec"), first);
  EXPECT_TRUE(contains(again.err, "skipped 1 up to date")) << again.err;
  auto still = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
  EXPECT_EQ(still.out, "");
}

// A receiver writing files while passes of --new run: one appended in
// chunks, one written in place (its full size set first, then filled). No
// pass prints a failure line, and once the writer is done every output is
// the file's decryption, the in-place one redone.
TEST(InProgress, AReceiverWritingWhilePassesRun) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  const Bytes clearA = xrit::fixtures::jpegLikeData(300000, 5),
              clearB = xrit::fixtures::jpegLikeData(300000, 6);
  const Bytes fileA = xritFile(clearA), fileB = xritFile(clearB);
  const std::string rx = dir.file("rx");
  std::filesystem::create_directories(rx);
  const std::string a = rx + "/a.lrit", b = rx + "/b.lrit";
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    int fa = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fb = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fb, static_cast<off_t>(fileB.size())), 0);
    const size_t chunk = 16384;
    for (size_t at = 0; at < fileA.size(); at += chunk) {
      size_t n = std::min(chunk, fileA.size() - at);
      EXPECT_EQ(::write(fa, fileA.data() + at, n), static_cast<ssize_t>(n));
      EXPECT_EQ(::pwrite(fb, fileB.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ::close(fa);
    ::close(fb);
    done = true;
  });
  int passes = 0;
  while (!done) {
    auto pass = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
    ++passes;
    for (const std::string& line : linesOf(pass.out)) EXPECT_EQ(line.rfind("0\t", 0), 0u) << line;
    EXPECT_EQ(pass.status, 0) << pass.out << pass.err;
  }
  receiver.join();
  EXPECT_GE(passes, 3);
  pastTheClockTick();
  auto last = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(readFile(a + ".dec"), clearA);
  EXPECT_EQ(readFile(b + ".dec"), clearB);
  auto after = runProgram(TOVIMAR_PATH, {"-k", table, "--new", rx});
  EXPECT_EQ(after.out, "");  // nothing decrypted twice once it is done
}

// A file made at its full size and filled in place, caught by a --new
// pass before its field's end is written, waits as a file cut short does:
// no line, no output and no temporary file, counted as waiting. Filled in,
// the next pass decrypts it. Its field (20003 bytes) ends in a partial
// block of 3 that the cipher leaves as it stands.
TEST(InProgress, AFileFilledInPlaceWaitsUntilItsPictureEnds) {
  const Bytes clear = xrit::fixtures::jpegLikeData(20003, 4), whole = xritFile(clear);
  const struct {
    const char* name;
    size_t unwritten;  // the bytes at the file's end still zeros
  } cases[] = {
      {"most of the field", 12000},
      {"its last whole block and the partial one", 11},
      {"the partial block alone", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string table = write(dir, "keys.dec", keyTable());
    Bytes partly = whole;
    std::fill(partly.end() - static_cast<ptrdiff_t>(c.unwritten), partly.end(), uint8_t{0});
    const std::string input = write(dir, "rx/a.lrit", partly), rx = dir.file("rx");
    auto early = runProgram(TOVIMAR_PATH, {"-k", table, "--new", "--settle", "60", rx});
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.status, 0);
    EXPECT_TRUE(contains(early.err, "0 decrypted, 0 failed, 1 waiting")) << early.err;
    EXPECT_EQ(namesIn(rx), std::vector<std::string>{"a.lrit"});

    write(dir, "rx/a.lrit", whole);
    pastTheClockTick();
    auto filled = runProgram(TOVIMAR_PATH, {"-k", table, "--new", "--settle", "60", rx});
    EXPECT_EQ(filled.out, "0\t" + input + "\t" + input + ".dec\n");
    EXPECT_EQ(filled.status, 0);
    EXPECT_EQ(readFile(input + ".dec"), clear);
  }
}

// A picture that really ends without its end marker waits only while it is
// fresh: once it has not changed for the settle time it is decrypted as it
// is. The single two-argument form knows no settle time and decrypts it at
// once, as it always has.
TEST(InProgress, APictureWithoutItsEndIsDecryptedAsItIsOnceSettled) {
  TempDir dir;
  const std::string table = write(dir, "keys.dec", keyTable());
  Bytes clear = xrit::fixtures::jpegLikeData(8000, 8);
  clear[clear.size() - 2] = 0x12;  // no FF D9
  const std::string input = write(dir, "rx/a.lrit", xritFile(clear)), rx = dir.file("rx");
  auto fresh = runProgram(TOVIMAR_PATH, {"-k", table, "--new", "--settle", "60", rx});
  EXPECT_EQ(fresh.out, "");
  EXPECT_TRUE(contains(fresh.err, "1 waiting")) << fresh.err;
  EXPECT_EQ(namesIn(rx), std::vector<std::string>{"a.lrit"});

  const std::string single = dir.file("single.dec");
  auto once = runProgram(TOVIMAR_PATH, {"-o", single, input, table});
  EXPECT_EQ(once.out, tovimarDone(single));
  EXPECT_EQ(once.status, 0);
  EXPECT_EQ(readFile(single), clear);

  // Its last change is at least a second old: past a settle time of 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto settled = runProgram(TOVIMAR_PATH, {"-k", table, "--new", "--settle", "1", rx});
  EXPECT_EQ(settled.out, "0\t" + input + "\t" + input + ".dec\n");
  EXPECT_EQ(settled.status, 0);
  EXPECT_EQ(readFile(input + ".dec"), clear);
}

// ---- Logs a script reads

// A JSON value, checked by a small recursive descent: true when `text`
// from `at` holds one, `at` then past it.
bool jsonValue(const std::string& text, size_t& at);

void skipSpace(const std::string& text, size_t& at) {
  while (at < text.size() && std::strchr(" \t", text[at]) != nullptr) ++at;
}

bool jsonString(const std::string& text, size_t& at) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      ++at;
      return true;
    } else if (static_cast<unsigned char>(text[at]) < 0x20) {
      return false;
    }
  }
  return false;
}

bool jsonMembers(const std::string& text, size_t& at, char end, bool named) {
  ++at;
  skipSpace(text, at);
  if (at < text.size() && text[at] == end) return ++at, true;
  for (;;) {
    skipSpace(text, at);
    if (named) {
      if (!jsonString(text, at)) return false;
      skipSpace(text, at);
      if (at >= text.size() || text[at++] != ':') return false;
    }
    if (!jsonValue(text, at)) return false;
    skipSpace(text, at);
    if (at >= text.size()) return false;
    if (text[at] == end) return ++at, true;
    if (text[at++] != ',') return false;
  }
}

bool jsonValue(const std::string& text, size_t& at) {
  skipSpace(text, at);
  if (at >= text.size()) return false;
  char c = text[at];
  if (c == '{') return jsonMembers(text, at, '}', true);
  if (c == '[') return jsonMembers(text, at, ']', false);
  if (c == '"') return jsonString(text, at);
  for (const char* word : {"true", "false", "null"}) {
    if (text.compare(at, std::strlen(word), word) == 0) return at += std::strlen(word), true;
  }
  size_t start = at;
  if (text[at] == '-') ++at;
  while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) ||
                              std::strchr(".eE+-", text[at]) != nullptr)) {
    ++at;
  }
  return at > start && std::isdigit(static_cast<unsigned char>(text[at - 1]));
}

bool isJsonObject(const std::string& line) {
  size_t at = 0;
  return !line.empty() && line[0] == '{' && jsonValue(line, at) && at == line.size();
}

void bothStreamsToOne(const void*) { ::dup2(1, 2); }

// With --json and standard error sent to standard output (`>>log 2>&1`),
// every line is one JSON object: results, notes and the summary, which
// carries the time and names the folders it covered.
TEST(JsonLog, EveryLineOfBothStreamsIsAJsonObject) {
  TempDir dir;
  write(dir, "tables/keys.dec", keyTable());
  write(dir, "tables/readme.txt", Bytes(12, 'r'));  // left out: a note
  const std::string rx = dir.file("rx");
  write(dir, "rx/a.lrit", xritFile(xrit::fixtures::jpegLikeData(900)));
  write(dir, "rx/other.lrit", xritFile(xrit::fixtures::jpegLikeData(900), 77));
  write(dir, "rx/clear.lrit", clearFile(Bytes(100, 1), false));
  const struct {
    const char* name;
    std::vector<std::string> args;
  } runs[] = {
      {"a pass", {"--json", "-k", dir.file("tables"), rx}},
      {"a key table that cannot be read", {"--json", "-k", dir.file("none.dec"), rx}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto result =
        xrit::testing::runProgramWith(TOVIMAR_PATH, run.args, {bothStreamsToOne, nullptr});
    std::vector<std::string> lines = linesOf(result.out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_TRUE(isJsonObject(line)) << line;
      EXPECT_EQ(
          line.rfind("{\"time\":\"20", 0) == 0 || line.rfind("{\"summary\":{\"time\":\"20", 0) == 0,
          true)
          << line;
    }
  }
  auto pass =
      xrit::testing::runProgramWith(TOVIMAR_PATH, runs[0].args, {bothStreamsToOne, nullptr});
  EXPECT_TRUE(contains(pass.out, "\"note\":\"" + dir.file("tables/readme.txt") + ": left out"))
      << pass.out;
  EXPECT_TRUE(contains(pass.out, "\"reason\":\"key index 77 (0x004D) is in no key table"))
      << pass.out;
  EXPECT_TRUE(contains(pass.out, "\"paths\":[\"" + rx +
                                     "\"],\"decrypted\":1,\"failed\":1,"
                                     "\"failures\":{\"-7\":1},\"waiting\":0,\"not_encrypted\":1"))
      << pass.out;
  EXPECT_EQ(pass.status, 246);
}

#endif

}  // namespace
