// The key message decrypted: the station key and the key message
// (its layout: key_message.h).
#ifndef XRIT_COMMON_FORMAT_KEY_MESSAGE_DECRYPTION_H
#define XRIT_COMMON_FORMAT_KEY_MESSAGE_DECRYPTION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "utils/common/format/key_message.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/secret.h"

namespace xrit {

inline constexpr size_t kStationKeyDigits = 12;

// 0 to 15 for a hexadecimal digit in either case, 255 for any other character.
uint8_t hexDigitValue(char c);

// Parses exactly 12 hexadecimal digits into key bytes 0 to 5 and zeroes key
// bytes 6 and 7. False when the text is not 12 characters long (the key bytes
// are left as they were) or holds a character that is no hexadecimal digit.
bool parseStationKey(const char* text, uint8_t key[8]);

// The DES key value of a station key argument: its first 12 characters as
// hexadecimal digits, shifted up by 16 bits. Characters after the twelfth are
// ignored. Nothing when the argument is shorter or not hexadecimal.
std::optional<Secret<uint64_t>> stationKeyValue(const char* argument);

using KeyMessage = std::span<const uint8_t, kKeyMessageSize>;
using KeyTable = SecretBytes<kKeyTableSize>;

struct KeyTableResult {
  // The number of the first record whose filler bytes are wrong, if any.
  std::optional<size_t> badRecord;
  // The cipher library refused DES: nothing could be decrypted. Its words for it.
  bool cipherFailed = false;
  const char* cipherError = "";
  // The complete key table; meaningful only when no record is bad.
  KeyTable table;
};

// Decrypts all 30 key records under the station key and builds the key table
// from them, testing every record's filler bytes. On any failure the table
// holds no key.
KeyTableResult buildKeyTable(KeyMessage message, uint64_t stationKey);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_KEY_MESSAGE_DECRYPTION_H
