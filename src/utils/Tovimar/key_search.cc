#include "utils/Tovimar/key_search.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/common/format/byte_order.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/files.h"

namespace xrit {

namespace {

// The longest signature lies in the first two blocks.
constexpr size_t kTestedBytes = 2 * DES::kBlockSize;
static_assert(kPictureSignatureBytes <= kTestedBytes);

}  // namespace

std::optional<PictureKind> pictureUnderKey(DES& des, uint64_t key,
                                           std::span<const uint8_t> dataField) {
  // The trial works on a copy because the next key must start from the bytes as received.
  unsigned char start[kTestedBytes];
  size_t n = std::min(dataField.size(), sizeof start);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(start, dataField.data(), n);
  des.setKey(key);
  des.decrypt(start, static_cast<int>(n));
  PictureKind kind = pictureKindOf({start, n});
  // Wiped before the cipher check, so that both ways out leave no decrypted bytes on the stack.
  wipe(start, sizeof start);
  if (!des.ok()) return std::nullopt;
  return kind;
}

bool isAcceptedDataField(std::span<const uint8_t> decrypted) {
  return pictureKindOf(decrypted) != PictureKind::none;
}

namespace {

// Tries the key of the matching entry `number` (1-based) into `search`:
// false once the search has its key or the cipher library has refused.
bool tryEntry(DES& des, const KeyEntry& entry, size_t number, std::span<const uint8_t> fieldStart,
              KeySearchResult& search) {
  std::optional<PictureKind> picture = pictureUnderKey(des, entry.key, fieldStart);
  if (!picture) {
    search.cipherFailed = true;
    search.cipherError = des.errorText();
    search.outOfMemory = des.outOfMemory();
    return false;
  }
  if (*picture == PictureKind::none) {
    ++search.failedAttempts;
    return true;
  }
  search.key = entry.key;
  search.keyEntry = number;
  search.picture = *picture;
  return false;
}

}  // namespace

KeySearchResult findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                                  std::span<const uint8_t> fieldStart) {
  KeySearchResult search;
  const size_t entries = entriesToWalk(keyTable);
  if (entries == 0) return search;
  KeyHolders held;
  bool trying = true;  // no key accepted yet, and the cipher can be set up
  DES des;
  for (size_t i = 0; i < entries; ++i) {
    std::optional<KeyEntry> entry = readKeyEntry(keyTable, i);
    if (!entry) break;  // the table ends inside this entry
    if (int32_t{entry->keyIndex} == static_cast<int32_t>(keyIndex)) {
      held.entries.push_back(i + 1);
      if (trying) trying = tryEntry(des, *entry, i + 1, fieldStart, search);
    }
    wipe(&*entry, sizeof *entry);
  }
  if (!held.entries.empty()) search.holders.push_back(std::move(held));
  return search;
}

KeySearchResult findDecryptionKey(const KeyRing& ring, uint32_t keyIndex,
                                  std::span<const uint8_t> fieldStart) {
  KeySearchResult search;
  const std::vector<KeyTableFile>& tables = ring.tables();
  for (size_t t = 0; t < tables.size(); ++t) {
    KeySearchResult found = findDecryptionKey(tables[t].bytes.bytes(), keyIndex, fieldStart);
    found.failedAttempts += search.failedAttempts;
    for (KeyHolders& held : found.holders) held.table = t;
    found.holders.insert(found.holders.begin(), std::make_move_iterator(search.holders.begin()),
                         std::make_move_iterator(search.holders.end()));
    found.keyTable = t;
    search = std::move(found);
    if (search.key || search.cipherFailed) break;
  }
  return search;
}

namespace {

// "3", "3 and 17", "3, 9 and 17"
std::string listed(const std::vector<size_t>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i != 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}

}  // namespace

std::string keyNotFoundReason(const KeyRing& ring, uint32_t keyIndex,
                              const KeySearchResult& search) {
  const std::vector<KeyHolders>& holders = search.holders;
  std::string index = "key index " + std::to_string(keyIndex);
  if (holders.empty()) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(keyIndex));
    return index + " (" + hex + ") is in no key table: a newer key message may be needed";
  }
  std::string text = index + " is in ";
  size_t entries = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i != 0) text += i + 1 == holders.size() ? " and " : ", ";
    const KeyHolders& held = holders[i];
    entries += held.entries.size();
    text += (held.entries.size() == 1 ? "entry " : "entries ") + listed(held.entries) + " of " +
            ring.tables()[held.table].path;
  }
  if (entries == 1) return text + ", and its key gives no picture";
  return text + (entries == 2 ? ", and neither key gives a picture"
                              : ", and none of their keys gives a picture");
}

}  // namespace xrit
