/*
 * Builds one ring from named files, named folders and tables already in memory. loadKeyRing()
 * takes the paths in order and hands each to loadFolder() or readKeyTableFile(); what they yield
 * goes into one shared vector, whose order becomes the search order. Inside a folder, a file that
 * readFolderTable() turns down is only noted in `leftOut`, while a path that fails as a whole ends
 * the load without a ring.
 */
#include "utils/Tovimar/key_ring.h"

#include <algorithm>

#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/system_error.h"

namespace xrit {

// With a count of 3, sizes 32 (2 + 10 * 3) and 302 pass, and 42 does not.
bool sizeFitsEntryCount(std::span<const uint8_t> table, uint64_t size) {
  std::optional<int16_t> count = readEntryCount(table);
  if (!count || *count < 0 || static_cast<size_t>(*count) > kKeyTableEntries) return false;
  return size == kKeyTableSize || size == keyEntryOffset(static_cast<size_t>(*count));
}

namespace {

// One file of a folder: a key table, or the reason it is none.
struct FolderTable {
  std::optional<KeyTableFile> table;
  std::string reason;
  bool denied = false;
};

FolderTable readFolderTable(const std::string& path) {
  FolderTable read;
  RegularFileOpen opened = openRegularFile(path);
  if (!opened.file.isOpen()) {
    read.reason = opened.error;
    read.denied = opened.denied;
    return read;
  }
  SystemError error;
  std::optional<FileKind> kind = fileKind(opened.file, &error);
  KeyTableFile table;
  std::optional<size_t> size;
  if (kind && kind->regular) {
    size = readUpTo(opened.file, table.bytes.room().data(), kKeyTableSize, nullptr, &error);
  }
  // Empty after a failed query, a failed read or a file of another kind; the last leaves no system
  // error to quote, so it gets its own words.
  if (!size) {
    read.reason = kind && !kind->regular ? "is not a regular file" : error.text;
    return read;
  }
  table.bytes.fill(*size);
  // The file's full size is checked, not the bytes read: the read stops at kKeyTableSize, so a
  // 400-byte file would otherwise pass as a whole table.
  if (!sizeFitsEntryCount(table.bytes.bytes(), kind->size)) {
    read.reason = "its size (" + std::to_string(kind->size) +
                  " bytes) does not fit a key table's entry count";
    return read;
  }
  table.path = path;
  read.table = std::move(table);
  return read;
}

// The key tables of one folder, by name, into `tables`; the failure, if any.
std::string loadFolder(const std::string& folder, std::vector<KeyTableFile>& tables,
                       std::vector<LeftOutFile>& leftOut) {
  SystemError error;
  std::optional<std::vector<FolderEntry>> entries = listFolder(folder, &error);
  if (!entries) return error.text;
  // Sorted so that the search order does not hang on the order in which the system lists the
  // folder.
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  size_t found = 0;
  for (const FolderEntry& entry : *entries) {
    // Subfolders are not key tables; hidden names are files in the making
    // (a key table being replaced) or none of the ring's business.
    if (entry.type == FolderEntry::Type::folder || entry.name.front() == '.') continue;
    std::string path = joinPath(folder, entry.name);
    if (entry.type != FolderEntry::Type::file) {
      leftOut.push_back({path, "is not a regular file"});
      continue;
    }
    FolderTable read = readFolderTable(path);
    if (!read.table) {
      leftOut.push_back({path, read.reason, read.denied});
      continue;
    }
    tables.push_back(std::move(*read.table));
    ++found;
  }
  // Counted apart from `tables`, which may already hold those of earlier paths. An empty string
  // means success.
  return found == 0 ? "holds no key table" : "";
}

}  // namespace

KeyTableFile copyOf(const KeyTableFile& table) {
  KeyTableFile copy{table.path, {}};
  std::span<const uint8_t> bytes = table.bytes.bytes();
  std::copy(bytes.begin(), bytes.end(), copy.bytes.room().begin());
  copy.bytes.fill(bytes.size());
  return copy;
}

KeyRingResult loadKeyRing(const std::vector<std::string>& paths,
                          const std::vector<KeyTableFile>& held) {
  KeyRingResult result;
  // Local until every path has been read: a failure drops the tables gathered so far.
  std::vector<KeyTableFile> tables;
  for (const std::string& path : paths) {
    std::string failure;
    bool denied = false;
    if (leadsToFolder(path)) {
      failure = loadFolder(path, tables, result.leftOut);
    } else {
      KeyTableReadResult read = readKeyTableFile(path);
      if (read.table) tables.push_back(std::move(*read.table));
      failure = read.reason;
      denied = read.denied;
    }
    if (!failure.empty()) {
      result.failedPath = path;
      result.reason = failure;
      result.denied = denied;
      return result;
    }
  }
  // Copied twice: one set is searched with the rest, the other stays apart so that reloadKeyRing()
  // can pass it in again.
  std::vector<KeyTableFile> kept;
  for (const KeyTableFile& table : held) {
    tables.push_back(copyOf(table));
    kept.push_back(copyOf(table));
  }
  result.ring.emplace(paths, std::move(tables), std::move(kept));
  return result;
}

}  // namespace xrit
