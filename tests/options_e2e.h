// What the end-to-end tests of both programs' options share: the OptionsTest
// fixture (a received image segment encrypted under a key of distinctive
// bytes, a key table of 30 entries that holds it second, a key message), the
// picture signatures, and a snapshot of a folder to show that a run left it
// as it was.
#ifndef XRIT_TESTS_OPTIONS_E2E_H
#define XRIT_TESTS_OPTIONS_E2E_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run_program.h"

namespace xrit::e2e::options {

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;
using xrit::fixtures::makeKeyTable;
using xrit::fixtures::makeXritFile;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::contains;
using xrit::testing::exists;
using xrit::testing::kPosix;
using xrit::testing::kSeparator;
using xrit::testing::namesIn;
using xrit::testing::nativePath;
using xrit::testing::ownLines;
using xrit::testing::runProgram;
using xrit::testing::RunResult;
using xrit::testing::TempDir;

inline const std::string kStationKey(xrit::fixtures::kSampleStationKey);

// Keys of distinctive bytes, so that any hex form of one in an output is
// found and cannot be there by chance.
inline constexpr uint64_t kKey = 0xC1A5E7D3B9F08264ull;
inline constexpr uint64_t kWrongKey = 0x9D4B2FE6A87C3115ull;
inline constexpr uint32_t kKeyIndex = 23;

// A clear data field that starts with `signature`, `size` bytes in all, and
// ends as its picture ends (a PNG file's IEND chunk, the others' FF D9), as
// a whole file received does.
inline Bytes pictureField(Bytes signature, size_t size) {
  const bool png = signature.size() > 1 && signature[0] == 0x89 && signature[1] == 0x50;
  Bytes field = std::move(signature);
  for (size_t i = field.size(); i < size; ++i) field.push_back(static_cast<uint8_t>(i * 37 + 11));
  const Bytes end =
      png ? Bytes{0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}
          : Bytes{0xFF, 0xD9};
  if (field.size() >= 2 * end.size()) std::copy(end.begin(), end.end(), field.end() - end.size());
  return field;
}

inline const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0};
inline const Bytes kJ2k = {0xFF, 0x4F, 0xFF, 0x51};
inline const Bytes kJp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
inline const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// A key table of 30 entries, as Ledrane writes them: entries 1 and 3 hold
// the file's key index, the first with a wrong key; the others, indexes
// 101 to 127 with keys of their own.
inline std::vector<KeyTableEntry> fullTable() {
  std::vector<KeyTableEntry> entries = {{kKeyIndex, kWrongKey}, {7, kWrongKey}, {kKeyIndex, kKey}};
  for (uint16_t i = 101; entries.size() < 30; ++i) {
    entries.push_back({i, kWrongKey ^ (uint64_t{i} << 40 | uint64_t{i} << 8)});
  }
  return entries;
}

// The header records of a received image segment, with the key header in
// the middle of them, as some services place it.
inline std::vector<Bytes> receivedRecords(uint32_t keyIndex) {
  return {xrit::fixtures::imageStructureRecord(8, 3712, 464, 0),
          xrit::fixtures::imageNavigationRecord("GEOS(+140.7)", 40932549, -40932549, 1856, -232),
          xrit::fixtures::textRecord(3, "$HALFTONE:=8"),
          xrit::fixtures::textRecord(4, "IMG_FD_047_IR105_20190722_075006_01.lrit"),
          xrit::fixtures::timeStampRecord(0x57D2, 0x01C0B6E4),
          xrit::fixtures::keyHeader(keyIndex),
          xrit::fixtures::segmentRecord(3, 10, 929)};
}

// Files of one folder with their contents, to show that a run left them as
// they were.
struct Snapshot {
  std::vector<std::string> names;
  std::vector<std::optional<Bytes>> contents;
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot snapshotOf(const std::string& folder) {
  Snapshot snapshot{namesIn(folder), {}};
  for (const std::string& name : snapshot.names) {
    snapshot.contents.push_back(readFile(folder + "/" + name));
  }
  return snapshot;
}

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeFile(
        xritPath,
        makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}})));
    ASSERT_TRUE(writeFile(tablePath, makeKeyTable(entries)));
    ASSERT_TRUE(writeFile(messagePath, xrit::fixtures::makeKeyMessage(station, records)));
  }
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir.file(name);
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(path).parent_path());
    if (!writeFile(path, bytes)) throw std::runtime_error("cannot write " + path);
    return path;
  }
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(dir.file(name)));
    return dir.file(name);
  }

  TempDir dir;
  // 1003 bytes: the field ends in a partial block of 3 bytes.
  Bytes clear = pictureField(kJpeg, 1003);
  std::vector<KeyTableEntry> entries = fullTable();
  uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(77);
  std::string xritPath = dir.file("IMG_FD_047_IR105_20190722_075006_01.lrit");
  std::string tablePath = dir.file("keys.dec");
  std::string messagePath = dir.file("EncyptionKeyMessage_7E3A61B8D0C2.bin");
};

}  // namespace xrit::e2e::options

#endif  // XRIT_TESTS_OPTIONS_E2E_H
