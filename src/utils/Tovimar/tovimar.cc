#include "utils/Tovimar/tovimar.h"

#include <algorithm>
#include <cstring>

#include "cipher/des.h"
#include "utils/Tovimar/byte_order.h"
#include "utils/common/key_table.h"
#include "utils/common/output_file.h"

namespace xrit {

bool isAcceptedDataField(std::span<const uint8_t> decrypted) {
  return decrypted.size() >= 2 && decrypted[0] == 0xFF &&
         (decrypted[1] == 0xD8 || decrypted[1] == 0xD9);
}

namespace {

// Decrypts a copy of the data field's first block under `key` and tests it.
// A field shorter than one block holds no whole block: it is tested as it is.
bool keyGivesJpegMarker(uint64_t key, std::span<const uint8_t> dataField) {
  unsigned char block[DES::kBlockSize];
  size_t n = std::min(dataField.size(), sizeof block);
  if (n != 0) std::memcpy(block, dataField.data(), n);
  DES des;
  des.setKey(key);
  des.decrypt(block, static_cast<int>(n));
  return isAcceptedDataField({block, n});
}

}  // namespace

KeySearch findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                            std::span<const uint8_t> dataField) {
  KeySearch search;
  auto count = readBigEndian16(keyTable, 0);
  if (!count || *count <= 0) return search;
  size_t entries = std::min<size_t>(static_cast<size_t>(*count), kKeyTableEntries);
  for (size_t i = 0; i < entries; ++i) {
    auto entryIndex = readBigEndian16(keyTable, keyEntryOffset(i));
    auto key = readBigEndian64(keyTable, keyEntryKeyOffset(i));
    if (!entryIndex || !key) break;  // the table ends inside this entry
    if (static_cast<int32_t>(*entryIndex) != static_cast<int32_t>(keyIndex)) continue;
    if (keyGivesJpegMarker(*key, dataField)) {
      search.key = key;
      return search;
    }
    ++search.failedAttempts;
  }
  return search;
}

void decryptDataField(std::span<uint8_t> dataField, uint64_t key) {
  DES des;
  des.setKey(key);
  des.decrypt(dataField.data(), static_cast<int>(dataField.size()));
}

int writeDecryptedFile(const std::string& inputPath, std::span<const uint8_t> data,
                       std::string& outputPath) {
  OutputFile output = openOutputFile(inputPath, kDataFileMode);
  outputPath = output.path;
  if (!output.file.isOpen()) return kWriteFailed;
  if (!writeAndClose(output, data)) return kWriteFailed;
  return 0;
}

}  // namespace xrit
