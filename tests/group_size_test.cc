// The size of a run's groups against the timings of its flushes.
#include "utils/Tovimar/batch/group_size.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace {

using std::chrono::milliseconds;
using xrit::GroupTimings;
using xrit::nextGroupSize;

GroupTimings took(int decryption, int flush) {
  return {milliseconds(decryption), milliseconds(flush)};
}

// One step: a flush longer than the decryption doubles the size up to the
// largest, one under half of it halves it down to the usual, and between
// the two the size stays.
TEST(GroupSize, GrowsWhileTheFlushOutlastsTheDecryptionAndShrinksWhenItIsFast) {
  struct Case {
    size_t size;
    GroupTimings timings;
    size_t next;
  };
  const std::vector<Case> cases = {
      {1024, took(50, 51), 2048},                                 // the disk is behind
      {2048, took(50, 200), 4096},  {4096, took(50, 200), 4096},  // at the largest
      {3000, took(50, 200), 4096},                                // doubling would pass it
      {4096, took(100, 49), 2048},                                // fast again
      {2048, took(100, 10), 1024},  {1024, took(100, 10), 1024},  // at the usual
      {1500, took(100, 10), 1024},                                // halving would pass it
      {2048, took(100, 50), 2048},                                // between: kept
      {2048, took(100, 100), 2048}, {1024, took(0, 0), 1024},
      {100, took(50, 200), 2048},   // below the usual: from the usual
      {9000, took(100, 70), 4096},  // above the largest: from the largest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " after " << c.timings.decryption.count()
                                    << " ns and " << c.timings.flush.count() << " ns");
    EXPECT_EQ(nextGroupSize(c.size, 1024, 4096, c.timings), c.next);
  }
}

// Where the open-file limit makes the largest size no larger than the usual,
// the size never moves from it.
TEST(GroupSize, StaysWhereTheLargestIsTheUsual) {
  for (const GroupTimings& timings : {took(10, 100), took(100, 10)}) {
    EXPECT_EQ(nextGroupSize(300, 300, 300, timings), 300u);
    EXPECT_EQ(nextGroupSize(300, 300, 200, timings), 300u);
  }
}

// A disk that falls behind and catches up again: the sizes a run of groups
// takes, each from the one before, with a flush of a fixed cost and a
// decryption that grows with the group. The size settles where a flush is
// no longer longer than a decryption, and goes back to the usual one once
// the flushes are fast, without swinging back and forth in between.
TEST(GroupSize, SettlesWhereTheDiskKeepsUpAndComesBack) {
  size_t size = 1024;
  std::vector<size_t> sizes;
  auto group = [&](int flushMs) {
    // 10 ms of decryption for every 1,024 files.
    const GroupTimings timings{milliseconds(10 * static_cast<int>(size / 1024)),
                               milliseconds(flushMs)};
    size = nextGroupSize(size, 1024, 4096, timings);
    sizes.push_back(size);
  };
  for (int k = 0; k < 4; ++k) group(25);  // behind: 25 ms a flush
  for (int k = 0; k < 4; ++k) group(2);   // caught up
  EXPECT_EQ(sizes, (std::vector<size_t>{2048, 4096, 4096, 4096, 2048, 1024, 1024, 1024}));
}

}  // namespace
