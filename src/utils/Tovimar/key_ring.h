// The key ring: every key table a run decrypts with, read as one. Files
// received under an old key message and under its successor decrypt in the
// same run, each with the table that holds its key.
//
// A path named may be a key table file or a folder. A folder stands for the
// key tables in it (not in its subfolders): the regular files whose size
// fits their entry count, a whole 302-byte table or a table cut after its
// last entry (2 + 10 * count bytes). Other files there are left out, each
// with its reason, for the caller to tell. A key table file named that
// cannot be read, a folder that cannot be read and a folder that holds no
// key table fail the whole ring.
//
// Tables held in memory (the keys of a key message the watch decrypted)
// join the ring after those read from the paths, and stay in it when it is
// read again.
#ifndef XRIT_TOVIMAR_KEY_RING_H
#define XRIT_TOVIMAR_KEY_RING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/common/format/key_table.h"

namespace xrit {

class KeyRing {
 public:
  KeyRing() = default;
  KeyRing(std::vector<std::string> paths, std::vector<KeyTableFile> tables,
          std::vector<KeyTableFile> held = {})
      : paths_(std::move(paths)), tables_(std::move(tables)), held_(std::move(held)) {}

  // The paths as named, which a reload reads again.
  const std::vector<std::string>& paths() const { return paths_; }
  // The tables in the order they are searched: the paths in the order
  // named, a folder's tables by name.
  const std::vector<KeyTableFile>& tables() const { return tables_; }
  // The tables held in memory, which also stand at the end of tables().
  const std::vector<KeyTableFile>& held() const { return held_; }

 private:
  std::vector<std::string> paths_;
  std::vector<KeyTableFile> tables_;
  std::vector<KeyTableFile> held_;
};

struct LeftOutFile {
  std::string path;
  std::string reason;   // why it is no key table, or could not be read
  bool denied = false;  // not read for want of permission: it may be a table
};

struct KeyRingResult {
  std::optional<KeyRing> ring;       // nothing when the ring failed
  std::vector<LeftOutFile> leftOut;  // files of named folders that are no key tables
  std::string failedPath;            // without a ring: the path that failed it
  std::string reason;                // and why
  bool denied = false;               // it could not be read for want of permission
};

// Reads every key table of `paths` (files and folders); the tables `held`
// in memory follow them, copied.
KeyRingResult loadKeyRing(const std::vector<std::string>& paths,
                          const std::vector<KeyTableFile>& held = {});

// Reads the ring's paths again, as one, its tables held in memory kept: the
// new ring, or the failure, in which case the caller keeps the ring it has.
inline KeyRingResult reloadKeyRing(const KeyRing& ring) {
  return loadKeyRing(ring.paths(), ring.held());
}

// A copy of `table`, its bytes wiped when the copy goes.
KeyTableFile copyOf(const KeyTableFile& table);

// Whether `size` bytes starting with `table`'s entry count make a key table:
// the whole 302 bytes with a count of at most 30, or exactly the count's
// entries.
bool sizeFitsEntryCount(std::span<const uint8_t> table, uint64_t size);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_KEY_RING_H
