// The key search: which key of the key table decrypts an XRIT file's data
// field, told by what the first two blocks decrypt to.
#ifndef XRIT_TOVIMAR_KEY_SEARCH_H
#define XRIT_TOVIMAR_KEY_SEARCH_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/common/format/picture_kind.h"

class DES;

namespace xrit {
class KeyRing;
}

namespace xrit {

// A decrypted data field is accepted when it starts as one of the kinds of
// picture that encrypted services send:
//  - JPEG: a marker in its first two bytes, 0xFF 0xD8 (start of image) or
//    0xFF 0xD9 (end of image);
//  - a JPEG 2000 codestream: FF 4F FF 51 (start of codestream, then the image
//    and tile size marker);
//  - a JP2 file: its signature box, 00 00 00 0C 6A 50 20 20 0D 0A 87 0A;
//  - a PNG file: its signature, 89 50 4E 47 0D 0A 1A 0A.
// A field shorter than a signature is not of that kind.
bool isAcceptedDataField(std::span<const uint8_t> decrypted);

// What the data field's first two blocks become under `key`, decrypted in a
// copy with `des`. A field shorter than that is tested as decryption leaves
// it: its whole blocks decrypted, a trailing partial block as it stands.
// Nothing when the cipher library refused: `des` then tells why.
std::optional<PictureKind> pictureUnderKey(DES& des, uint64_t key,
                                           std::span<const uint8_t> dataField);

// The entries of one table that hold a key index (1-based, as a table's
// entries are numbered for the user).
struct KeyHolders {
  size_t table = 0;             // the table's place in the ring (0 for a single table)
  std::vector<size_t> entries;  // 1-based
};

struct KeySearchResult {
  int failedAttempts = 0;       // matching entries whose key was refused, in table order
  std::optional<uint64_t> key;  // the first accepted entry's DES key value
  PictureKind picture = PictureKind::none;  // what that key's field starts as
  // Where the accepted key stands: its table's place in the ring and its
  // 1-based entry number.
  size_t keyTable = 0;
  size_t keyEntry = 0;
  // Every entry whose key index matches, table by table (tables that hold
  // none left out), those after the accepted key included: each searched
  // table is matched once, in full, as it is searched.
  std::vector<KeyHolders> holders;
  // The cipher library refused DES: no key could be tried. Its words for it.
  bool cipherFailed = false;
  std::string cipherError;
  bool outOfMemory = false;  // it refused for want of memory
};

// Walks the key table's entries in order. An entry matches when its key
// index, a signed 16-bit number widened with its sign, equals the file's
// 32-bit key index. Each matching entry's key is tried on the first two
// blocks of the data field as received; the first one that gives an accepted
// field (see above) wins.
// The walk covers the entry count, at most the 30 entries a table holds, and
// only entries that lie wholly inside `keyTable`. `fieldStart` is the start
// of the data field: its first chunk or all of it. Once a key is accepted,
// or the cipher library has refused, the walk goes on only to match.
KeySearchResult findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                                  std::span<const uint8_t> fieldStart);

// The same search over every table of a ring, table after table: the first
// entry of any table whose key gives an accepted field wins. The refused
// attempts of all tables are counted, in the order they were made. The
// search ends with the table that gives the key (or where the cipher library
// refused): the holders are those of the tables searched, every table of the
// ring when no key was found.
KeySearchResult findDecryptionKey(const KeyRing& ring, uint32_t keyIndex,
                                  std::span<const uint8_t> fieldStart);

// Why the search of `ring` for `keyIndex` that ended as `search` found no
// key, in words, from the entries it matched: that no table holds the key
// index ("key index 112 (0x0070) is in no key table: a newer key message may
// be needed"), or which entries of which tables do ("key index 112 is in
// entries 3 and 17 of keys.dec, and neither key gives a picture").
std::string keyNotFoundReason(const KeyRing& ring, uint32_t keyIndex,
                              const KeySearchResult& search);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_KEY_SEARCH_H
