// The POSIX variant of folders.h.
#include "utils/common/os/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "utils/common/os/posix/calls.h"

namespace xrit {

namespace {

// The folder that holds `path`: everything before its last slash.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// What a listing's entry is, from its type there or, where the file system
// gives none, from the entry itself (not what a link leads to).
FolderEntry::Type typeOf(DIR* folder, const std::string& name, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(::dirfd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
  }
  if (type == DT_REG) return FolderEntry::Type::file;
  if (type == DT_DIR) return FolderEntry::Type::folder;
  if (type == DT_LNK) return FolderEntry::Type::link;
  return FolderEntry::Type::other;
}

bool isLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool isFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool leadsToFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsInSeparator(const std::string& path) { return !path.empty() && path.back() == '/'; }

size_t fileNameOffset(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

bool replaceFile(const std::string& from, const std::string& to) {
  std::optional<Folder> folder = openFolderOf(to);
  if (!folder) return false;
  size_t name = fileNameOffset(to);
  if (fileNameOffset(from) != name || from.compare(0, name, to, 0, name) != 0) return false;
  return replaceFileIn(*folder, from.substr(name), to.substr(name));
}

std::optional<Folder> openFolderOf(const std::string& path, SystemError* error) {
  Folder folder;
  folder.path = folderOf(path);
  folder.handle =
      FileHandle(openRetrying(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!folder.handle.isOpen()) return noteSystemError(error), std::nullopt;
  return folder;
}

bool isFolderIn(const Folder& folder, const std::string& name) {
  struct stat st;
  return ::fstatat(fd(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken, SystemError* error) {
  // O_EXCL with O_CREAT fails on anything that stands at the path, a
  // dangling link included, and never follows a link.
  int result;
  do {
    result = ::openat(fd(folder.handle), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                      secret ? 0600 : 0666);
  } while (result < 0 && errno == EINTR);
  if (result < 0) noteSystemError(error);
  nameTaken = result < 0 && errno == EEXIST;
  return FileHandle(result);
}

namespace {

// "/proc/self/fd/N": how an unnamed file is named by a process without the
// right to link a descriptor directly.
void descriptorPath(int file, char (&path)[32]) {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
}

}  // namespace

FileHandle createUnnamedFileIn(const Folder& folder, bool secret) {
#ifdef O_TMPFILE
  int result;
  do {
    result = ::openat(fd(folder.handle), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC | O_NOCTTY,
                      secret ? 0600 : 0666);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FileHandle();
  FileHandle file(result);
  // Naming it later goes through /proc: without /proc it could never be
  // named. Whether /proc is there is asked once, of the first such file.
  static const bool namable = [result] {
    char path[32];
    descriptorPath(result, path);
    return ::access(path, F_OK) == 0;
  }();
  if (!namable) return FileHandle();
  return file;
#else
  static_cast<void>(folder);
  static_cast<void>(secret);
  return FileHandle();
#endif
}

bool nameUnnamedFile(const FileHandle& file, const Folder& folder, const std::string& name,
                     bool& nameTaken, SystemError* error) {
  // The descriptor is linked directly where the system lets a process link
  // a file it opened itself (Linux 6.10 on, or with CAP_DAC_READ_SEARCH):
  // a path through /proc costs a walk of four names at every output, a
  // quarter of the link's time, taken by the thread that puts each output in
  // place. Refused (ENOENT, or EPERM), the link goes through /proc, and
  // once /proc names the file where the direct link was refused, always.
  static std::atomic<bool> direct{true};
  int result = -1;
  if (direct.load(std::memory_order_relaxed)) {
    result = ::linkat(fd(file), "", fd(folder.handle), name.c_str(), AT_EMPTY_PATH);
    if (result == 0 || (errno != ENOENT && errno != EPERM)) {
      if (result != 0) noteSystemError(error);
      nameTaken = result != 0 && errno == EEXIST;
      return result == 0;
    }
  }
  char path[32];
  descriptorPath(fd(file), path);
  result = ::linkat(AT_FDCWD, path, fd(folder.handle), name.c_str(), AT_SYMLINK_FOLLOW);
  if (result == 0) direct.store(false, std::memory_order_relaxed);
  if (result != 0) noteSystemError(error);
  nameTaken = result != 0 && errno == EEXIST;
  return result == 0;
}

bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to,
                   bool flushFolder, SystemError* error) {
  if (::renameat(fd(folder.handle), from.c_str(), fd(folder.handle), to.c_str()) != 0) {
    return noteSystemError(error), false;
  }
  if (flushFolder) syncFolder(folder);
  return true;
}

void syncFolder(const Folder& folder) {
  // The rename itself is durable only once the folder is flushed. The new
  // file is complete and in place by now, so a folder that cannot be flushed
  // (some file systems refuse it) does not undo the run.
  static_cast<void>(::fsync(fd(folder.handle)));
}

bool syncFileSystem(const FileHandle& file) {
#ifdef __linux__
  return ::syncfs(fd(file)) == 0;
#else
  static_cast<void>(file);
  return false;
#endif
}

bool fileSystemFlushShared() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

std::optional<OpenedFolder> openFolderToList(const std::string& path, bool refuseLink,
                                             SystemError* error) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (refuseLink ? O_NOFOLLOW : 0);
  OpenedFolder folder{path, FileHandle(openRetrying(path.c_str(), flags)), {}};
  if (!folder.handle.isOpen()) {
    const int code = errno;
    noteSystemError(error);
    bool link = refuseLink && (code == ELOOP || (code == ENOTDIR && isLink(path)));
    if (link && error != nullptr) error->text = "a symbolic link stands there now";
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd(folder.handle), &st) != 0) return noteSystemError(error), std::nullopt;
  folder.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return folder;
}

std::optional<std::vector<FolderEntry>> listOpenedFolder(OpenedFolder&& opened,
                                                         SystemError* error) {
  DIR* folder = ::fdopendir(fd(opened.handle));
  if (folder == nullptr) return noteSystemError(error), std::nullopt;
  opened.handle.release();  // closedir() closes it
  std::vector<FolderEntry> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({name, typeOf(folder, name, entry->d_type)});
    errno = 0;
  }
  bool failed = errno != 0;
  if (failed) noteSystemError(error);
  ::closedir(folder);
  if (failed) return std::nullopt;
  return entries;
}

std::optional<FileIdentity> folderIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool makeFolders(const std::string& path, SystemError* error) {
  if (path.empty() || leadsToFolder(path)) return true;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash != 0 && !makeFolders(path.substr(0, slash), error)) {
    return false;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST && leadsToFolder(path)) return true;
  if (errno == EEXIST) errno = ENOTDIR;
  return noteSystemError(error), false;
}

std::vector<std::string> expandArgument(const std::string& argument) { return {argument}; }

// A name that a POSIX folder folds (a case-insensitive mount) is not looked
// for: the last part of `path` is its name.
std::optional<std::string> nameInFolder(const std::string& path) {
  return path.substr(fileNameOffset(path));
}

std::string foldedPath(const std::string& path) { return path; }

bool removeFileIn(const Folder& folder, const std::string& name) {
  return ::unlinkat(fd(folder.handle), name.c_str(), 0) == 0;
}

namespace {

FileAccess accessFrom(const struct stat& st) {
  return {static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid),
          static_cast<uint32_t>(st.st_mode & 07777), static_cast<uint64_t>(st.st_size)};
}

}  // namespace

std::optional<FileAccess> fileAccessIn(const Folder& folder, const std::string& name) {
  struct stat st;
  if (::fstatat(fd(folder.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return accessFrom(st);
}

std::optional<FileAccess> fileAccessOf(const FileHandle& file) {
  struct stat st;
  if (::fstat(fd(file), &st) != 0) return std::nullopt;
  return accessFrom(st);
}

namespace {

#ifdef __linux__
// The entries of an access list as the system stores it: a 4-byte version,
// then per entry a 2-byte tag, 2 bytes of permission bits and a 4-byte id,
// all little-endian.
constexpr size_t kAccessListHead = 4, kAccessListEntry = 8;
enum AccessTag : uint16_t {
  kOwnerEntry = 0x01,
  kUserEntry = 0x02,
  kGroupEntry = 0x04,
  kNamedGroupEntry = 0x08,
  kMaskEntry = 0x10,
  kOthersEntry = 0x20,
};

uint32_t littleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0 && at + i <= bytes.size(); --i)
    value = value << 8 | bytes[at + i - 1];
  return value;
}

// The bits that others than the owner have by `list`: the group class
// (the owning group, named groups and named users but `reader`, within the
// mask) as 070, others as 07.
uint32_t sharedByList(const std::vector<uint8_t>& list, uint32_t reader) {
  uint32_t groupClass = 0, mask = 07, others = 0;
  for (size_t at = kAccessListHead; at + kAccessListEntry <= list.size(); at += kAccessListEntry) {
    uint32_t tag = littleEndian(list, at, 2), bits = littleEndian(list, at + 2, 2) & 07;
    uint32_t id = littleEndian(list, at + 4, 4);
    if (tag == kMaskEntry) mask = bits;
    if (tag == kOthersEntry) others = bits;
    if (tag == kGroupEntry || tag == kNamedGroupEntry || (tag == kUserEntry && id != reader)) {
      groupClass |= bits;
    }
  }
  return (groupClass & mask) << 3 | others;
}
#endif

}  // namespace

std::optional<SharedAccess> sharedAccessOf(const FileHandle& file) {
  std::optional<FileAccess> access = fileAccessOf(file);
  if (!access) return std::nullopt;
  SharedAccess result{access->mode, access->mode & 077, false};
#ifdef __linux__
  const char* const name = "system.posix_acl_access";
  ssize_t size = ::fgetxattr(fd(file), name, nullptr, 0);
  if (size < 0) {
    // No list, or a file system without them: the bits tell all.
    if (errno == ENODATA || errno == ENOTSUP) return result;
    return std::nullopt;
  }
  std::vector<uint8_t> list(static_cast<size_t>(size));
  size = ::fgetxattr(fd(file), name, list.data(), list.size());
  if (size < static_cast<ssize_t>(kAccessListHead)) return std::nullopt;
  list.resize(static_cast<size_t>(size));
  result.accessList = true;
  result.shared = sharedByList(list, static_cast<uint32_t>(::geteuid()));
#endif
  return result;
}

std::optional<FileAccess> giveOwner(const FileHandle& file, uint32_t owner, uint32_t group) {
  // Both at once where this process may; else the group alone, which an
  // owner may give to a group it belongs to.
  if (::fchown(fd(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
    static_cast<void>(::fchown(fd(file), static_cast<uid_t>(-1), static_cast<gid_t>(group)));
  }
  return fileAccessOf(file);
}

bool setMode(const FileHandle& file, uint32_t mode, SystemError* error) {
  if (::fchmod(fd(file), static_cast<mode_t>(mode)) == 0) return true;
  return noteSystemError(error), false;
}

}  // namespace xrit
