#include "utils/Tovimar/key_ring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/key_search.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;
using xrit::testing::TempDir;

Bytes tableOf(std::vector<KeyTableEntry> records) { return xrit::fixtures::makeKeyTable(records); }

// The entries of the ring that hold `keyIndex`, as the key search matches
// them: on a field that no key decrypts, it walks every table.
std::vector<xrit::KeyHolders> holdersOf(const xrit::KeyRing& ring, uint32_t keyIndex) {
  return xrit::findDecryptionKey(ring, keyIndex, {}).holders;
}

std::string write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir.file(name);
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(path).parent_path());
  EXPECT_TRUE(xrit::fixtures::writeFile(path, bytes));
  return path;
}

// A file of a folder is a key table when its size fits its entry count:
// the whole 302 bytes, or a table cut after its last counted entry.
TEST(SizeFitsEntryCount, WholeTablesAndTablesCutAfterTheirEntries) {
  const struct {
    uint16_t count;
    uint64_t size;
    bool fits;
  } cases[] = {
      {30, 302, true},      {7, 302, true},   {0, 302, true},   {7, 72, true},
      {0, 2, true},         {7, 71, false},   {7, 82, false},   {31, 302, false},
      {0x8001, 302, false}, {30, 303, false}, {30, 550, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " entries, " + std::to_string(c.size) + " bytes");
    const uint8_t head[2] = {static_cast<uint8_t>(c.count >> 8), static_cast<uint8_t>(c.count)};
    EXPECT_EQ(xrit::sizeFitsEntryCount(head, c.size), c.fits);
  }
}

// Files and folders load as one ring, in the order named, a folder's
// tables by name; what a folder holds besides is left out with its reason.
TEST(LoadKeyRing, FilesAndFoldersInOrderWithWhatIsLeftOut) {
  TempDir dir;
  const std::string first = write(dir, "first.dec", tableOf({{1, 11}}));
  write(dir, "keys/b.dec", tableOf({{2, 22}, {0xFFFE, 23}}));
  Bytes cut = tableOf({{3, 33}});
  cut.resize(12);  // the entry count and its one entry
  write(dir, "keys/a.dec", cut);
  write(dir, "keys/message.bin", Bytes(550, 1));
  write(dir, "keys/.b.dec.x1y2z3", Bytes(100, 0));  // a table being replaced
  std::filesystem::create_directory(dir.file("keys/old"));
  xrit::KeyRingResult loaded = xrit::loadKeyRing({first, dir.file("keys")});
  ASSERT_TRUE(loaded.ring) << loaded.reason;
  std::vector<std::string> paths;
  for (const xrit::KeyTableFile& table : loaded.ring->tables()) paths.push_back(table.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{first, dir.file("keys/a.dec"), dir.file("keys/b.dec")}));
  ASSERT_EQ(loaded.leftOut.size(), 1u);
  EXPECT_EQ(loaded.leftOut[0].path, dir.file("keys/message.bin"));
  EXPECT_EQ(loaded.leftOut[0].reason,
            "its size (550 bytes) does not fit a key table's entry count");
  // Key indexes widened with their sign: entry 2 of b.dec holds 0xFFFFFFFE.
  std::vector<xrit::KeyHolders> holders = holdersOf(*loaded.ring, 0xFFFFFFFEu);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].table, 2u);
  EXPECT_EQ(holders[0].entries, std::vector<size_t>{2});
  EXPECT_TRUE(holdersOf(*loaded.ring, 0xFFFEu).empty());
}

// A key table named that cannot be read, and a folder with no key table,
// fail the ring; a reload reads the paths again as one.
TEST(LoadKeyRing, FailuresAndReload) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("empty"));
  write(dir, "junk/notes.txt", Bytes(10, 'n'));
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      // The system's words, which differ on Windows.
      {dir.file("missing.dec"), xrit::testing::kPosix ? "No such file or directory" : ""},
      {dir.file("empty"), "holds no key table"},
      {dir.file("junk"), "holds no key table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    xrit::KeyRingResult loaded = xrit::loadKeyRing({c.path});
    EXPECT_FALSE(loaded.ring);
    EXPECT_EQ(loaded.failedPath, c.path);
    EXPECT_EQ(loaded.reason.rfind(c.reason, 0), 0u) << loaded.reason;
  }
  const std::string table = write(dir, "keys/k.dec", tableOf({{5, 55}}));
  xrit::KeyRingResult loaded = xrit::loadKeyRing({dir.file("keys")});
  ASSERT_TRUE(loaded.ring);
  EXPECT_TRUE(holdersOf(*loaded.ring, 6).empty());
  write(dir, "keys/k.dec", tableOf({{6, 66}}));
  xrit::KeyRingResult again = xrit::reloadKeyRing(*loaded.ring);
  ASSERT_TRUE(again.ring);
  EXPECT_EQ(holdersOf(*again.ring, 6).size(), 1u);
  std::filesystem::remove(table);
  EXPECT_FALSE(xrit::reloadKeyRing(*again.ring).ring);
}

// Tables held in memory (a key message's keys) follow the tables read,
// keep their bytes, and stay in the ring when it is read again after its
// tables on disk changed.
TEST(LoadKeyRing, TablesHeldInMemoryFollowAndSurviveAReload) {
  TempDir dir;
  const std::string table = write(dir, "keys/k.dec", tableOf({{5, 55}}));
  Bytes heldBytes = tableOf({{7, 77}, {8, 88}});
  xrit::KeyTableFile held{dir.file("messages/km.bin"), {}};
  std::copy(heldBytes.begin(), heldBytes.end(), held.bytes.room().begin());
  held.bytes.fill(heldBytes.size());
  std::vector<xrit::KeyTableFile> heldTables;
  heldTables.push_back(xrit::copyOf(held));

  xrit::KeyRingResult loaded = xrit::loadKeyRing({dir.file("keys")}, heldTables);
  ASSERT_TRUE(loaded.ring) << loaded.reason;
  ASSERT_EQ(loaded.ring->tables().size(), 2u);
  EXPECT_EQ(loaded.ring->tables()[1].path, held.path);
  std::span<const uint8_t> bytes = loaded.ring->tables()[1].bytes.bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), heldBytes);
  std::vector<xrit::KeyHolders> holders = holdersOf(*loaded.ring, 8);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].table, 1u);
  EXPECT_EQ(holders[0].entries, std::vector<size_t>{2});

  write(dir, "keys/k.dec", tableOf({{6, 66}}));
  xrit::KeyRingResult again = xrit::reloadKeyRing(*loaded.ring);
  ASSERT_TRUE(again.ring);
  EXPECT_EQ(holdersOf(*again.ring, 6).size(), 1u);
  EXPECT_EQ(holdersOf(*again.ring, 7).size(), 1u);
  EXPECT_EQ(again.ring->held().size(), 1u);
}

}  // namespace
