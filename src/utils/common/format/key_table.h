// The key table file: the clear DES keys that the key message decryptor
// writes and the XRIT file decryptor reads.
//
//   offset 0           2 bytes   entry count, most significant byte first
//   offset 2 + 10 * i  2 bytes   key index of entry i (i = 0 to 29)
//   offset 4 + 10 * i  8 bytes   DES key of entry i, first byte most significant
//
// 302 bytes in all, with no signature, version or checksum.
#ifndef XRIT_COMMON_FORMAT_KEY_TABLE_H
#define XRIT_COMMON_FORMAT_KEY_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/common/format/secret.h"

namespace xrit {

inline constexpr size_t kKeyTableEntries = 30;
inline constexpr size_t kKeyTableHeaderSize = 2;
inline constexpr size_t kKeyEntrySize = 10;
inline constexpr size_t kKeyTableSize = kKeyTableHeaderSize + kKeyTableEntries * kKeyEntrySize;

constexpr size_t keyEntryOffset(size_t entry) {
  return kKeyTableHeaderSize + kKeyEntrySize * entry;
}
constexpr size_t keyEntryKeyOffset(size_t entry) { return keyEntryOffset(entry) + 2; }

// One key entry. The key index is a signed 16-bit number, as the decryptor
// compares it: widened with its sign, 0x8001 is -32767.
struct KeyEntry {
  int16_t keyIndex = 0;
  uint64_t key = 0;  // the DES key value, first key byte most significant
};

// The entry count of a table held in `table`, a signed number; nothing when
// the table is shorter than its 2 bytes.
std::optional<int16_t> readEntryCount(std::span<const uint8_t> table);

// The number of entries a reader walks: the entry count, at most the 30 a
// table holds, none for a count of 0 or below.
size_t entriesToWalk(std::span<const uint8_t> table);

// Entry `entry` of `table`; nothing when it does not lie wholly inside.
std::optional<KeyEntry> readKeyEntry(std::span<const uint8_t> table, size_t entry);

// Writes the entry count and entry `entry` of a whole table.
void writeEntryCount(std::span<uint8_t, kKeyTableSize> table, uint16_t count);
void writeKeyEntry(std::span<uint8_t, kKeyTableSize> table, size_t entry, uint16_t keyIndex,
                   std::span<const uint8_t, 8> keyBytes);

// ---- A key table file, read

// The bytes of one key table, wiped when their holder goes (by any path,
// an exception included) and when they move to another holder.
class KeyTableBytes {
 public:
  // Room for a whole table; fill() says how much of it holds bytes.
  std::span<uint8_t, kKeyTableSize> room() { return *bytes_; }
  void fill(size_t size) { size_ = size < kKeyTableSize ? size : kKeyTableSize; }
  std::span<const uint8_t> bytes() const { return {bytes_->data(), size_}; }

 private:
  SecretBytes<kKeyTableSize> bytes_;  // wiped by its holder
  size_t size_ = 0;
};

// One key table, read from its file: what a key search walks. A file
// shorter than a whole table is taken as far as it goes (its whole entries
// count); bytes past the 302 of a table are not read.
struct KeyTableFile {
  std::string path;
  KeyTableBytes bytes;
};

struct KeyTableReadResult {
  std::optional<KeyTableFile> table;
  std::string reason;   // without a table: why, the system's words or "is a folder ..."
  bool denied = false;  // and whether it could not be read for want of permission
};

// Reads the key table file at `path`.
KeyTableReadResult readKeyTableFile(const std::string& path);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_KEY_TABLE_H
