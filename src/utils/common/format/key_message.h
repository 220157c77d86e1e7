// The key message file: the key table's keys, encrypted under a station key.
//
//   offset 0           8 bytes    leading bytes, not read
//   offset 8 + 18 * i  2 bytes    key index of record i (i = 0 to 29)
//   offset 10 + 18 * i 16 bytes   block of record i, encrypted under the station key
//   offset 548         2 bytes    trailing bytes, not read
//
// 550 bytes in all. Decrypted, a record's block holds its DES key in bytes
// 0 to 7 and eight filler bytes of 0x08 in bytes 8 to 15.
#ifndef XRIT_COMMON_FORMAT_KEY_MESSAGE_H
#define XRIT_COMMON_FORMAT_KEY_MESSAGE_H

#include <cstddef>
#include <cstdint>

#include "utils/common/format/key_table.h"

namespace xrit {

inline constexpr size_t kKeyMessageSize = 550;
inline constexpr size_t kKeyRecordsOffset = 8;
inline constexpr size_t kKeyRecordSize = 18;
inline constexpr size_t kKeyRecordCount = kKeyTableEntries;
inline constexpr size_t kKeyRecordBlockSize = 16;
inline constexpr uint8_t kFillerByte = 0x08;

constexpr size_t keyRecordOffset(size_t record) {
  return kKeyRecordsOffset + kKeyRecordSize * record;
}
constexpr size_t keyRecordBlockOffset(size_t record) { return keyRecordOffset(record) + 2; }

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_KEY_MESSAGE_H
