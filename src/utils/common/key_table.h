// The key table file: the clear DES keys that the key message decryptor
// writes and the XRIT file decryptor reads.
//
//   offset 0           2 bytes   entry count, most significant byte first
//   offset 2 + 10 * i  2 bytes   key index of entry i (i = 0 to 29)
//   offset 4 + 10 * i  8 bytes   DES key of entry i, first byte most significant
//
// 302 bytes in all, with no signature, version or checksum.
#ifndef XRIT_COMMON_KEY_TABLE_H
#define XRIT_COMMON_KEY_TABLE_H

#include <cstddef>

namespace xrit {

inline constexpr size_t kKeyTableEntries = 30;
inline constexpr size_t kKeyTableHeaderSize = 2;
inline constexpr size_t kKeyEntrySize = 10;
inline constexpr size_t kKeyTableSize = kKeyTableHeaderSize + kKeyTableEntries * kKeyEntrySize;

constexpr size_t keyEntryOffset(size_t entry) {
  return kKeyTableHeaderSize + kKeyEntrySize * entry;
}
constexpr size_t keyEntryKeyOffset(size_t entry) { return keyEntryOffset(entry) + 2; }

}  // namespace xrit

#endif  // XRIT_COMMON_KEY_TABLE_H
