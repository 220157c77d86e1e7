// The XRIT file decryptor's core: the key search over the key table, the
// decryption of the data field, and the decrypted data writer.
#ifndef XRIT_TOVIMAR_TOVIMAR_H
#define XRIT_TOVIMAR_TOVIMAR_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace xrit {

// A decrypted data field is accepted when its first two bytes are a JPEG
// marker: 0xFF 0xD8 (start of image) or 0xFF 0xD9 (end of image).
bool isAcceptedDataField(std::span<const uint8_t> decrypted);

struct KeySearch {
  int failedAttempts = 0;       // matching entries whose key was refused, in table order
  std::optional<uint64_t> key;  // the first accepted entry's DES key value
};

// Walks the key table's entries in order. An entry matches when its key
// index, a signed 16-bit number widened with its sign, equals the file's
// 32-bit key index. Each matching entry's key is tried on the first block of
// the data field as received; the first one that gives a JPEG marker wins.
// The walk covers the entry count, at most the 30 entries a table holds, and
// only entries that lie wholly inside `keyTable`.
KeySearch findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                            std::span<const uint8_t> dataField);

// Decrypts the data field in place under `key`.
void decryptDataField(std::span<uint8_t> dataField, uint64_t key);

inline constexpr int kWriteFailed = -6;

// Writes the decrypted data field to the XRIT file path with ".dec" appended.
// Returns 0 once the file is completely written and closed, and -6 when it
// cannot be opened or written; an incomplete file is removed. `outputPath`
// receives the output path either way.
int writeDecryptedFile(const std::string& inputPath, std::span<const uint8_t> data,
                       std::string& outputPath);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_TOVIMAR_H
