// Folders: paths and their parts, a folder opened once and the files
// created, named, renamed and removed relative to it, listings, identities
// and the making of folders. posix/folders.cc and windows/folders.cc are the
// two variants; folders.cc holds what is the same on both.
#ifndef XRIT_COMMON_OS_FOLDERS_H
#define XRIT_COMMON_OS_FOLDERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/common/os/files.h"
#include "utils/common/os/system_error.h"

namespace xrit {

// True when `path` names a folder (not a link to one).
bool isFolder(const std::string& path);

// True when `path` leads to a folder, through links if need be.
bool leadsToFolder(const std::string& path);

// Where the last component of `path` (its file name) begins.
size_t fileNameOffset(const std::string& path);

// True when `path` ends in a folder separator ("/"; on Windows also "\\").
bool endsInSeparator(const std::string& path);

// `path` without the separators it ends in; of a path of separators alone
// ("/"), one is kept.
inline std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && endsInSeparator(path)) path.pop_back();
  return path;
}

// The separator of every path the programs make: the one the system's own
// tools print, so that a path printed can be pasted into the shell (in cmd,
// a "/" starts a switch). A path as the user wrote it is kept as written.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// `name` in the folder `folder` ("" for the current one).
inline std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || endsInSeparator(folder)) return folder + name;
  return folder + kPathSeparator + name;
}

// Puts `from` in the place of `to` in one step, whatever stood at `to`
// (a file, a link, a FIFO), and flushes the change to the disk.
bool replaceFile(const std::string& from, const std::string& to);

// ---- Files relative to one folder
//
// An output's folder is opened once. Its temporary file is created, named,
// renamed over the output and removed relative to that open folder, so that
// the output lands in the folder that holds its temporary file even when a
// link on the way to the folder is switched while the run writes.
struct Folder {
  std::string path;   // as given: "." for the current folder
  FileHandle handle;  // the open folder, where the system works that way
};

// Opens the folder that holds `path` (everything before its last separator).
std::optional<Folder> openFolderOf(const std::string& path, SystemError* error = nullptr);

// True when `name` in `folder` is a folder (not a link to one).
bool isFolderIn(const Folder& folder, const std::string& name);

// createNewFile(), in `folder`.
FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken, SystemError* error = nullptr);

// Creates a file in `folder` that has no name yet, so that nothing is left
// behind if the process is killed before it is named. A closed handle where
// the file system or the system has no such files: use createNewFileIn().
FileHandle createUnnamedFileIn(const Folder& folder, bool secret);

// Gives an unnamed file from createUnnamedFileIn() the name `name` in `folder`.
// `nameTaken` tells whether something stood there already.
bool nameUnnamedFile(const FileHandle& file, const Folder& folder, const std::string& name,
                     bool& nameTaken, SystemError* error = nullptr);

// replaceFile() and removeFile(), in `folder`. The rename is flushed to the
// disk only with `flushFolder`; syncFolder() does it later, for many at once.
bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to,
                   bool flushFolder = true, SystemError* error = nullptr);
bool removeFileIn(const Folder& folder, const std::string& name);
void syncFolder(const Folder& folder);

// Who may use a file: its owner, its group and its permission bits.
struct FileAccess {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // the permission bits (07777 at most)
  uint64_t size = 0;  // of the file, which tells what it holds
};

// The access of the regular file `name` in `folder`, itself (a link is not
// followed). Nothing where no regular file stands there, and on Windows,
// where a secret file gets an access list of its own (createNewFile()).
std::optional<FileAccess> fileAccessIn(const Folder& folder, const std::string& name);

// The access of an open file, as fileAccessIn() gives it.
std::optional<FileAccess> fileAccessOf(const FileHandle& file);

// Who besides its owner may use an open file, as permission bits: its
// group's (070) and others' (07). Where an access list (Linux) grants some
// to named users and groups, theirs count as the group's, within the list's
// mask; all but those of the user this process runs as, whom a service's
// credential names (the file stays root's). On Windows, where no such bits
// are told, its access list: `grantedTo` names those it lets read or write
// the file but its owner, the user this process runs as, SYSTEM and the
// Administrators (`shared` is 077 when there is one, `mode` 0). Nothing
// when the file cannot be asked.
struct SharedAccess {
  uint32_t mode = 0;                        // the permission bits (07777 at most)
  uint32_t shared = 0;                      // the bits that others than the owner have
  bool accessList = false;                  // an access list grants more than the bits tell
  std::vector<std::string> grantedTo = {};  // Windows: the accounts, by name
};
std::optional<SharedAccess> sharedAccessOf(const FileHandle& file);

// Gives an open file `owner` and `group`, as far as this process may: only
// the superuser gives a file away, an owner may give it a group of its
// own. Returns the access the file has then; nothing when it cannot be asked.
std::optional<FileAccess> giveOwner(const FileHandle& file, uint32_t owner, uint32_t group);

// Sets the permission bits of an open file.
bool setMode(const FileHandle& file, uint32_t mode, SystemError* error = nullptr);

// Flushes everything written to the file system that holds `file`, for
// every file at once (Linux's syncfs). False where the system has no such
// call: each file must then be flushed on its own.
bool syncFileSystem(const FileHandle& file);

// Whether the system has such a call at all, known before any file exists:
// where it has none, nothing is gained by holding outputs back to flush
// them together.
bool fileSystemFlushShared();

// ---- Folders, times, terminals

struct FolderEntry {
  enum class Type { file, folder, link, other };
  std::string name;
  Type type = Type::other;
};

// The entries of a folder, "." and ".." left out, in no particular order.
// Nothing when it cannot be read.
std::optional<std::vector<FolderEntry>> listFolder(const std::string& path,
                                                   SystemError* error = nullptr);

// A folder opened to be listed, and what tells it from others (device and
// file number): that of the folder opened, whatever its path leads to later.
struct OpenedFolder {
  std::string path;
  FileHandle handle;
  FileIdentity identity;
};

// Opens the folder `path` to be listed. With `refuseLink` (a folder that a
// walk found as an entry of its parent), a symbolic link in its last place is
// refused with the reason "a symbolic link stands there now": a folder
// swapped for a link after its parent was listed is never listed.
std::optional<OpenedFolder> openFolderToList(const std::string& path, bool refuseLink,
                                             SystemError* error = nullptr);

// listFolder(), of the folder opened, which it closes.
std::optional<std::vector<FolderEntry>> listOpenedFolder(OpenedFolder&& folder,
                                                         SystemError* error = nullptr);

// What tells one folder from another (device and file number), to walk no
// folder twice.
std::optional<FileIdentity> folderIdentity(const std::string& path);

// Makes the folder `path` and the folders above it that are missing.
bool makeFolders(const std::string& path, SystemError* error = nullptr);

// The paths an argument stands for. On Windows, where the shell leaves
// wildcards to the program, `*` and `?` in the last part are expanded
// (nothing when nothing matches); elsewhere the shell has done it already.
std::vector<std::string> expandArgument(const std::string& argument);

// The name under which the entry at `path` stands in its folder, as the
// folder keeps it. Windows folders take names that differ in case for one:
// there it may differ from the last part of `path` (nothing when nothing
// stands there). Elsewhere it is that last part.
std::optional<std::string> nameInFolder(const std::string& path);

// The form of `path` that the paths naming one file share as text, for a
// record of the paths a run takes before their files exist. Windows
// folders (NTFS, FAT) take names that differ only in case for one, and a
// '/' for a backslash: there each letter is made upper case by the
// system's own table (the file system's casing, one character at a time,
// no normalization), each '/' a backslash. Elsewhere it is `path` as it
// is: a POSIX folder tells names apart by their bytes. Paths whose forms
// differ may still name one file (a link, a folder that folds case on a
// POSIX system); only the files themselves tell those apart.
std::string foldedPath(const std::string& path);

}  // namespace xrit

#endif  // XRIT_COMMON_OS_FOLDERS_H
