#include "utils/Tovimar/batch/group_size.h"

#include <algorithm>

namespace xrit {

size_t nextGroupSize(size_t size, size_t usual, size_t largest, const GroupTimings& timings) {
  largest = std::max(largest, usual);
  size = std::clamp(size, usual, largest);
  if (timings.flush > timings.decryption)
    return std::min(largest, size > largest / 2 ? largest : size * 2);
  if (timings.flush * 2 < timings.decryption) return std::max(usual, size / 2);
  return size;
}

}  // namespace xrit
