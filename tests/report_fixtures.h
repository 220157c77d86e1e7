// The inputs that the header report's tests share: a report of bytes held
// in memory, a received image file and a key table whose key index two
// entries share.
#ifndef XRIT_TESTS_REPORT_FIXTURES_H
#define XRIT_TESTS_REPORT_FIXTURES_H

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "fixtures.h"
#include "utils/Tovimar/report/report.h"

namespace xrit::testing {

inline xrit::FileReport reportBytes(const xrit::fixtures::Bytes& bytes,
                                    const xrit::KeyTableView* table = nullptr,
                                    const std::string& path = "in.lrit") {
  size_t position = 0;
  return xrit::reportInput(
      path, bytes.size(),
      [&](uint8_t* data, size_t size) -> std::optional<size_t> {
        size_t n = std::min(size, bytes.size() - position);
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        return n;
      },
      table);
}

// A received image file's headers, in the layout and with the values such
// files carry, with a JPEG field encrypted under `key`.
inline xrit::fixtures::Bytes receivedImage(uint32_t keyIndex, uint64_t key) {
  return xrit::fixtures::makeXritFile(
      {{xrit::fixtures::imageStructureRecord(8, 2200, 220, 2),
        xrit::fixtures::imageNavigationRecord("GEOS(128.2)", 40932549, -40932549, 1375, -1375),
        xrit::fixtures::textRecord(3, "$HALFTONE:=8\r\n0:=330.05254\r\n"),
        xrit::fixtures::textRecord(4, "IMG_DK01VIS_201907220810_003"),
        xrit::fixtures::timeStampRecord(0x57D2, 0x01C0B6E4), xrit::fixtures::keyHeader(keyIndex),
        xrit::fixtures::segmentRecord(3, 10, 441)},
       xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(100), key),
       {},
       {}});
}

// Entries 4 and 12 both hold key index 12; only entry 12's key is right.
struct SharedIndexTable {
  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(5);
  xrit::fixtures::Bytes bytes;
  SharedIndexTable() {
    records[3].keyIndex = 12;
    bytes = xrit::fixtures::makeKeyTable(records);
  }
};

}  // namespace xrit::testing

#endif  // XRIT_TESTS_REPORT_FIXTURES_H
