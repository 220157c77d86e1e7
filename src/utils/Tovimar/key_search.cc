#include "utils/Tovimar/key_search.h"

#include <algorithm>
#include <cstring>

#include "cipher/des.h"
#include "utils/common/byte_order.h"
#include "utils/common/file_io.h"
#include "utils/common/key_table.h"

namespace xrit {

namespace {

// The longest signature lies in the first two blocks.
constexpr size_t kTestedBytes = 2 * DES::kBlockSize;
static_assert(kPictureSignatureBytes <= kTestedBytes);

}  // namespace

std::optional<PictureKind> pictureUnderKey(DES& des, uint64_t key,
                                           std::span<const uint8_t> dataField) {
  unsigned char start[kTestedBytes];
  size_t n = std::min(dataField.size(), sizeof start);
  if (n != 0) std::memcpy(start, dataField.data(), n);
  des.setKey(key);
  des.decrypt(start, static_cast<int>(n));
  PictureKind kind = pictureKindOf({start, n});
  wipe(start, sizeof start);
  if (!des.ok()) return std::nullopt;
  return kind;
}

bool isAcceptedDataField(std::span<const uint8_t> decrypted) {
  return pictureKindOf(decrypted) != PictureKind::none;
}

KeySearchResult findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                                  std::span<const uint8_t> fieldStart) {
  KeySearchResult search;
  const size_t entries = entriesToWalk(keyTable);
  if (entries == 0) return search;
  DES des;
  for (size_t i = 0; i < entries; ++i) {
    std::optional<KeyEntry> entry = readKeyEntry(keyTable, i);
    if (!entry) break;  // the table ends inside this entry
    if (int32_t{entry->keyIndex} != static_cast<int32_t>(keyIndex)) continue;
    std::optional<PictureKind> picture = pictureUnderKey(des, entry->key, fieldStart);
    if (!picture) {
      search.cipherFailed = true;
      search.cipherError = des.errorText();
      return search;
    }
    if (*picture != PictureKind::none) {
      search.key = entry->key;
      search.picture = *picture;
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

}  // namespace xrit
