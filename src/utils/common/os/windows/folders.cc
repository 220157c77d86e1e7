// The Windows variant of folders.h.
#define NOMINMAX
#include "utils/common/os/folders.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "utils/common/os/windows/access_lists.h"
#include "utils/common/os/windows/calls.h"

namespace xrit {

bool isFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool endsInSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

size_t fileNameOffset(const std::string& path) {
  size_t separator = path.find_last_of("/\\:");
  return separator == std::string::npos ? 0 : separator + 1;
}

namespace {

#ifndef FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
#define FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000040
#endif
// FileRenameInfoEx, which the headers declare for newer targets only.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// False once the system has refused a rename with POSIX semantics (before
// Windows 10 1607, file systems other than NTFS, Wine).
std::atomic<bool> posixRenameWorks{true};

// Renames `from` over `to` as POSIX does: the output is replaced even while
// other programs read it, as long as they share it for deletion, and
// whatever its read-only attribute.
bool renamePosix(const std::wstring& from, const std::wstring& to) {
  if (!posixRenameWorks.load()) return false;
  HANDLE source = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  // The call takes the target as a system path: \\?\C:\x is \??\C:\x there.
  std::wstring target = to;
  if (target.rfind(L"\\\\?\\", 0) == 0 || target.rfind(L"\\\\.\\", 0) == 0) {
    target[1] = L'?';
    target[2] = L'?';
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = new (buffer.data()) FILE_RENAME_INFO{};
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS |
                FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  bool renamed = SetFileInformationByHandle(source, kFileRenameInfoEx, info,
                                            static_cast<DWORD>(buffer.size())) != 0;
  DWORD error = GetLastError();
  CloseHandle(source);
  if (!renamed && (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                   error == ERROR_INVALID_FUNCTION)) {
    posixRenameWorks.store(false);
  }
  return renamed;
}

// How long a replace is tried again while the output is held: long enough
// for another run's rename or a reader's look at a key table, short enough
// that a program that keeps the output open fails the run soon.
constexpr ULONGLONG kReplaceTriesFor = 1500;  // milliseconds

}  // namespace

bool replaceFile(const std::string& from, const std::string& to) {
  const std::wstring source = widePath(from), target = widePath(to);
  // The output is an ordinary file, not a hidden temporary one.
  if (!SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL)) return false;
  const ULONGLONG start = GetTickCount64();
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 50)) {
    if (renamePosix(source, target)) return true;
    // Replaces a file, a read-only one included; refused while another
    // program holds the output open (another run renaming over it, a
    // reader), and, under Wine, while anything at all holds it open.
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_LOCK_VIOLATION) {
      return false;
    }
    if (GetTickCount64() - start >= kReplaceTriesFor) return false;
    Sleep(pause);
  }
}

// ---- folder-relative files
// Windows has no calls relative to an open folder for these steps: a Folder
// holds the path that leads to the folder (what comes before the file name,
// with its separator), and each step takes the whole path.

std::optional<Folder> openFolderOf(const std::string& path, SystemError* error) {
  Folder folder;
  folder.path = path.substr(0, fileNameOffset(path));
  std::string where = folder.path.empty() ? std::string(".") : folder.path;
  DWORD attributes = GetFileAttributesW(widePath(where).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (attributes != INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_DIRECTORY);
    return noteSystemError(error), std::nullopt;
  }
  return folder;
}

bool isFolderIn(const Folder& folder, const std::string& name) {
  return isFolder(folder.path + name);
}

FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken, SystemError* error) {
  FileHandle file = createNewFile(folder.path + name, secret, nameTaken);
  if (!file.isOpen()) noteSystemError(error);
  return file;
}

// Windows has no file without a name: the temporary file is named from the start.
FileHandle createUnnamedFileIn(const Folder&, bool) { return FileHandle(); }

bool nameUnnamedFile(const FileHandle&, const Folder&, const std::string&, bool& nameTaken,
                     SystemError* error) {
  nameTaken = false;
  SetLastError(ERROR_NOT_SUPPORTED);
  noteSystemError(error);
  return false;
}

bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to, bool,
                   SystemError* error) {
  // MOVEFILE_WRITE_THROUGH flushes each replace on its own.
  if (replaceFile(folder.path + from, folder.path + to)) return true;
  noteSystemError(error);
  // Refused all the while it was tried: most often a picture viewer or an
  // editor that has the output open and lets nobody replace it.
  if (error != nullptr &&
      (error->code == ERROR_ACCESS_DENIED || error->code == ERROR_SHARING_VIOLATION ||
       error->code == ERROR_LOCK_VIOLATION)) {
    error->text += ": another program may hold " + folder.path + to + " open";
  }
  return false;
}

void syncFolder(const Folder&) {}

// No call is open to a user that flushes a whole volume: each file is flushed.
bool syncFileSystem(const FileHandle&) { return false; }
bool fileSystemFlushShared() { return false; }

namespace {

FolderEntry::Type typeOf(const WIN32_FIND_DATAW& found) {
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FolderEntry::Type::link;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FolderEntry::Type::folder;
  return FolderEntry::Type::file;
}

// The entries that match `pattern` (a folder followed by \* lists it).
std::optional<std::vector<FolderEntry>> find(const std::string& pattern) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(widePath(pattern).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  std::vector<FolderEntry> entries;
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return std::nullopt;
  }
  do {
    std::string name = narrow(found.cFileName);
    if (name == "." || name == ".." || name.empty()) continue;
    entries.push_back({name, typeOf(found)});
  } while (FindNextFileW(search, &found));
  bool failed = GetLastError() != ERROR_NO_MORE_FILES;
  FindClose(search);
  if (failed) return std::nullopt;
  return entries;
}

}  // namespace

// The folder is held open while it is listed, without leave to rename or
// remove it, so that the listing is of the folder opened.
std::optional<OpenedFolder> openFolderToList(const std::string& path, bool refuseLink,
                                             SystemError* error) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (refuseLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return noteSystemError(error), std::nullopt;
  OpenedFolder folder{path, FileHandle(reinterpret_cast<intptr_t>(handle)), {}};
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) == 0) return noteSystemError(error), std::nullopt;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return noteSystemError(error), std::nullopt;
  }
  if (refuseLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    SetLastError(ERROR_CANT_ACCESS_FILE);
    noteSystemError(error);
    if (error != nullptr) error->text = "a symbolic link stands there now";
    return std::nullopt;
  }
  folder.identity = {info.dwVolumeSerialNumber,
                     (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return folder;
}

std::optional<std::vector<FolderEntry>> listOpenedFolder(OpenedFolder&& folder,
                                                         SystemError* error) {
  OpenedFolder held = std::move(folder);
  char last = held.path.empty() ? '\\' : held.path.back();
  std::optional<std::vector<FolderEntry>> entries =
      find(held.path + (last == '\\' || last == '/' ? "*" : "\\*"));
  if (!entries) noteSystemError(error);
  return entries;
}

std::optional<FileIdentity> folderIdentity(const std::string& path) {
  HANDLE handle =
      CreateFileW(widePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool got = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!got) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool makeFolders(const std::string& path, SystemError* error) {
  if (path.empty() || leadsToFolder(path)) return true;
  size_t separator = path.find_last_of("/\\");
  if (separator != std::string::npos && separator != 0 &&
      !makeFolders(path.substr(0, separator), error)) {
    return false;
  }
  if (CreateDirectoryW(widePath(path).c_str(), nullptr) != 0) return true;
  SystemError failure = lastSystemError();
  if (leadsToFolder(path)) return true;
  if (error != nullptr) *error = failure;
  return false;
}

std::vector<std::string> expandArgument(const std::string& argument) {
  size_t name = fileNameOffset(argument);
  if (argument.find_first_of("*?", name) == std::string::npos) return {argument};
  std::vector<std::string> paths;
  if (std::optional<std::vector<FolderEntry>> found = find(argument)) {
    for (const FolderEntry& entry : *found) paths.push_back(argument.substr(0, name) + entry.name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::optional<std::string> nameInFolder(const std::string& path) {
  // No wildcard can stand in a Windows name: the search finds the entry alone.
  std::optional<std::vector<FolderEntry>> found = find(path);
  if (!found || found->size() != 1) return std::nullopt;
  return found->front().name;
}

std::string foldedPath(const std::string& path) {
  std::wstring wide = widen(path);
  if (wide.empty()) {
    // Not UTF-8 (no such path names a file here): its ASCII letters alone.
    std::string folded = path;
    for (char& c : folded) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c == '/') c = '\\';
    }
    return folded;
  }
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  // Without LCMAP_LINGUISTIC_CASING, the casing of the file system: the same
  // whatever the user's language (no Turkish dotless i).
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                 static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size > 0) {
    std::wstring upper(static_cast<size_t>(size), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                      static_cast<int>(wide.size()), upper.data(), size, nullptr, nullptr,
                      0) == size) {
      wide = std::move(upper);
    }
  }
  return narrow(wide.c_str());
}

bool removeFileIn(const Folder& folder, const std::string& name) {
  return removeFile(folder.path + name);
}

bool leadsToFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A secret file on Windows gets an access list of its own, whatever stood
// at its path before (createNewFile()): no access is carried over.
std::optional<FileAccess> fileAccessIn(const Folder&, const std::string&) { return std::nullopt; }

std::optional<FileAccess> fileAccessOf(const FileHandle&) { return std::nullopt; }

std::optional<SharedAccess> sharedAccessOf(const FileHandle& file) {
  FileSecurity security(handleOf(file));
  if (!security.ok()) return std::nullopt;
  std::vector<unsigned char> self = processUserSid();
  std::vector<std::string> others =
      othersGranted(security.dacl(), security.owner(), self.empty() ? nullptr : self.data());
  SharedAccess result{0, others.empty() ? 0u : 077u, true};
  for (const std::string& sid : others) result.grantedTo.push_back(accountName(sid));
  return result;
}

std::optional<FileAccess> giveOwner(const FileHandle&, uint32_t, uint32_t) { return std::nullopt; }

bool setMode(const FileHandle&, uint32_t, SystemError*) { return false; }

}  // namespace xrit
