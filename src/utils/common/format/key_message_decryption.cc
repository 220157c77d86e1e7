#include "utils/common/format/key_message_decryption.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cipher/des.h"

namespace xrit {

uint8_t hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

bool parseStationKey(const char* text, uint8_t key[8]) {
  if (std::strlen(text) != kStationKeyDigits) return false;
  std::fill(key, key + 8, 0);
  for (size_t j = 0; j < kStationKeyDigits / 2; ++j) {
    uint8_t high = hexDigitValue(text[2 * j]);
    uint8_t low = hexDigitValue(text[2 * j + 1]);
    if (high == 255 || low == 255) return false;
    key[j] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::optional<Secret<uint64_t>> stationKeyValue(const char* argument) {
  if (std::strlen(argument) < kStationKeyDigits) return std::nullopt;
  Secret<std::array<char, kStationKeyDigits + 1>> digits;
  std::memcpy(digits->data(), argument, kStationKeyDigits);
  SecretBytes<8> key;
  if (!parseStationKey(digits->data(), key->data())) return std::nullopt;
  Secret<uint64_t> value;
  for (uint8_t byte : *key) *value = (*value << 8) | byte;
  return value;
}

KeyTableResult buildKeyTable(KeyMessage message, uint64_t stationKey) {
  KeyTableResult result;
  KeyTable& table = result.table;
  writeEntryCount(*table, kKeyTableEntries);

  DES des;
  des.setKey(stationKey);
  for (size_t i = 0; i < kKeyRecordCount; ++i) {
    const uint8_t* record = message.data() + keyRecordOffset(i);
    SecretBytes<kKeyRecordBlockSize> block;
    std::memcpy(block->data(), record + 2, block->size());
    des.decrypt(block->data(), block->size());
    if (!des.ok()) {
      // Never taken for a wrong station key: the key was not even applied.
      table.clear();
      result.cipherFailed = true;
      result.cipherError = des.errorText();
      return result;
    }

    if (!std::all_of(block->begin() + 8, block->end(),
                     [](uint8_t b) { return b == kFillerByte; })) {
      table.clear();
      result.badRecord = i;
      return result;
    }
    const uint16_t keyIndex = static_cast<uint16_t>((record[0] << 8) | record[1]);
    writeKeyEntry(*table, i, keyIndex, std::span<const uint8_t, 8>(block->data(), 8));
  }
  return result;
}

}  // namespace xrit
