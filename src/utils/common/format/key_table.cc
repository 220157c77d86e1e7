#include "utils/common/format/key_table.h"

#include <algorithm>

#include "utils/common/format/byte_order.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/system_error.h"

namespace xrit {

std::optional<int16_t> readEntryCount(std::span<const uint8_t> table) {
  std::optional<uint16_t> count = readBigEndian16(table, 0);
  if (!count) return std::nullopt;
  return static_cast<int16_t>(*count);
}

size_t entriesToWalk(std::span<const uint8_t> table) {
  std::optional<int16_t> count = readEntryCount(table);
  if (!count || *count <= 0) return 0;
  return std::min<size_t>(static_cast<size_t>(*count), kKeyTableEntries);
}

std::optional<KeyEntry> readKeyEntry(std::span<const uint8_t> table, size_t entry) {
  if (entry >= kKeyTableEntries) return std::nullopt;
  std::optional<uint16_t> keyIndex = readBigEndian16(table, keyEntryOffset(entry));
  std::optional<uint64_t> key = readBigEndian64(table, keyEntryKeyOffset(entry));
  if (!keyIndex || !key) return std::nullopt;
  return KeyEntry{static_cast<int16_t>(*keyIndex), *key};
}

void writeEntryCount(std::span<uint8_t, kKeyTableSize> table, uint16_t count) {
  table[0] = static_cast<uint8_t>(count >> 8);
  table[1] = static_cast<uint8_t>(count & 0xFF);
}

void writeKeyEntry(std::span<uint8_t, kKeyTableSize> table, size_t entry, uint16_t keyIndex,
                   std::span<const uint8_t, 8> keyBytes) {
  uint8_t* at = table.data() + keyEntryOffset(entry);
  at[0] = static_cast<uint8_t>(keyIndex >> 8);
  at[1] = static_cast<uint8_t>(keyIndex & 0xFF);
  std::copy(keyBytes.begin(), keyBytes.end(), at + 2);
}

KeyTableReadResult readKeyTableFile(const std::string& path) {
  KeyTableReadResult result;
  SystemError error;
  FileHandle file = openForReading(path, &error);
  std::optional<size_t> size;
  KeyTableFile table;
  if (file.isOpen())
    size = readUpTo(file, table.bytes.room().data(), kKeyTableSize, nullptr, &error);
  if (!size) {
    result.reason = error.text;
    result.denied = isPermissionDenied(error);
    if (leadsToFolder(path)) result.reason = "is a folder, not a key table";
    return result;
  }
  table.bytes.fill(*size);
  table.path = path;
  result.table = std::move(table);
  return result;
}

}  // namespace xrit
