// The key tables a watch decrypts with: the paths named by -k (files and
// folders of tables), the key messages' keys held in memory, and the ring
// read from them, read again when a table changes.
#ifndef XRIT_TOVIMAR_WATCH_KEY_TABLES_H
#define XRIT_TOVIMAR_WATCH_KEY_TABLES_H

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/watch_arrivals.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/folders.h"

namespace xrit {

// The key ring the watch decrypts with, read again when a table changes.
class KeyTables {
 public:
  explicit KeyTables(std::vector<std::string> paths) : paths_(std::move(paths)) {
    for (const std::string& path : paths_) {
      tables_.push_back({withoutTrailingSeparators(path), FolderFile::of(path)});
    }
  }

  static void refuseShortTables(KeyRingResult& loaded) {
    for (const KeyTableFile& table : loaded.ring->tables()) {
      const size_t size = table.bytes.bytes().size();
      if (size == kKeyTableSize) continue;
      if (std::find(loaded.ring->paths().begin(), loaded.ring->paths().end(), table.path) ==
          loaded.ring->paths().end()) {
        continue;  // a folder's table: its folder's rules took it
      }
      loaded.failedPath = table.path;
      loaded.reason = "holds " + std::to_string(size) + " bytes, not the " +
                      std::to_string(kKeyTableSize) + " of a key table";
      loaded.ring.reset();
      return;
    }
  }

  // Reads every table; on failure the ring read before stays. Once a ring
  // is in use, a table named that is now shorter than a key table (a file
  // written over it that is none, or one still being written) is such a
  // failure too: it would leave its keys out of the ring.
  KeyRingResult load() {
    KeyRingResult loaded = loadKeyRing(paths_, held_);
    if (loaded.ring && ring_) refuseShortTables(loaded);
    if (loaded.ring) ring_ = std::move(loaded.ring);
    return loaded;
  }

  const KeyRing& ring() const { return *ring_; }

  // Holds `table` in memory, in the ring from its next load on, in place
  // of the one held under its path before.
  void hold(KeyTableFile table) {
    std::erase_if(held_, [&](const KeyTableFile& one) { return one.path == table.path; });
    held_.push_back(std::move(table));
  }

  // The folders to watch: a folder of key tables itself, a table's folder.
  std::vector<std::string> folders() const {
    std::vector<std::string> folders;
    for (size_t i = 0; i < paths_.size(); ++i) {
      folders.push_back(isFolder(paths_[i]) ? tables_[i].path : tables_[i].place.folder);
    }
    return folders;
  }

  bool isTableFolder(const std::string& folder) const {
    std::vector<std::string> all = folders();
    return std::find(all.begin(), all.end(), folder) != all.end();
  }

  // Whether `file` is a table named as such.
  bool isTableFile(const FolderFile& file) const {
    return std::any_of(tables_.begin(), tables_.end(),
                       [&](const Table& table) { return file == table.place; });
  }

  // Whether `file` is a table, or in a folder of them.
  bool isTable(const FolderFile& file) const {
    return std::any_of(tables_.begin(), tables_.end(), [&](const Table& table) {
      return file.folder == table.path || file == table.place;
    });
  }

 private:
  struct Table {
    std::string path;  // as named, without the separators it ends in
    FolderFile place;  // where a table of that name is in its folder
  };

  std::vector<std::string> paths_;
  std::vector<Table> tables_;
  std::vector<KeyTableFile> held_;  // the keys of key messages
  std::optional<KeyRing> ring_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_KEY_TABLES_H
