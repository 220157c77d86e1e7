// The size of a run's groups where one flush of the file system serves a
// whole group: larger while the disk is behind, back to the usual size
// once it keeps up. A pure function of the timings of the groups so far.
#ifndef XRIT_TOVIMAR_BATCH_GROUP_SIZE_H
#define XRIT_TOVIMAR_BATCH_GROUP_SIZE_H

#include <chrono>
#include <cstddef>

namespace xrit {

// What one full group took: its decryption (from its start to its last
// file written, on the pool) and its flush (on a thread of its own, while
// the group after it is decrypted).
struct GroupTimings {
  std::chrono::nanoseconds decryption{0};
  std::chrono::nanoseconds flush{0};
};

// The size of the groups after one of `size` files that took `timings`,
// between `usual` and `largest`. A flush that outlasts the decryption
// (the disk is behind: the CPUs would wait for it) doubles the size, so
// that the flushes are half as many for the same files; a flush that
// takes less than half of it halves the size again, down to the usual one
// (the first results come sooner, fewer files are held open). Between the
// two the size stays, so that it does not swing from group to group.
size_t nextGroupSize(size_t size, size_t usual, size_t largest, const GroupTimings& timings);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_GROUP_SIZE_H
