// What the end-to-end tests of segments and pictures share beside
// e2e_fixtures.h: the key of the sample segment sets, a key table that holds
// it, and the names they use from the segment sets and the JSON reader.
#ifndef XRIT_TESTS_SEGMENT_E2E_FIXTURES_H
#define XRIT_TESTS_SEGMENT_E2E_FIXTURES_H

#include <string>
#include <vector>

#include "e2e_fixtures.h"
#include "json_value.h"
#include "segment_sets.h"

namespace xrit::e2e {

using xrit::fixtures::SegmentCoding;
using xrit::fixtures::SegmentFile;
using xrit::fixtures::SegmentSetRecipe;
using xrit::testing::JsonReader;
using xrit::testing::JsonValue;

// The key the sample GK-2A-like sets are encrypted under.
inline const xrit::fixtures::KeyTableEntry kSetKey = xrit::fixtures::gk2aSampleKey();

// Writes keys.dec in `dir`, a key table of the sample entries (kSetKey among
// them): its path.
inline std::string sampleTable(const TempDir& dir) {
  return write(dir, "keys.dec", xrit::fixtures::makeKeyTable(xrit::fixtures::sampleEntries(2026)));
}

// The numbers of a JSON array, such as the segments present in a picture.
inline std::vector<int> numbersOf(const JsonValue& array) {
  std::vector<int> numbers;
  for (const JsonValue& item : array.items) numbers.push_back(static_cast<int>(item.number));
  return numbers;
}

}  // namespace xrit::e2e

#endif  // XRIT_TESTS_SEGMENT_E2E_FIXTURES_H
