// Files by their path or their open handle: open, read, write, flush,
// close, what kind of file, one file or two. Each call checks itself and
// returns its outcome. A call whose failure a caller reports takes an
// optional `error` and, when it fails, fills it in with the system's reason
// for that very failure: no caller reads a reason after the call, when a
// later call may have changed it. posix/files.cc and
// windows/files.cc are the two variants.
#ifndef XRIT_COMMON_OS_FILES_H
#define XRIT_COMMON_OS_FILES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "utils/common/os/system_error.h"

namespace xrit {

// Owns one open file; closes it, unchecked, if nobody closed it.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(intptr_t native) : native_(native) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      FileHandle previous(native_);  // closed as it goes
      native_ = other.release();
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const { return native_ != kClosed; }
  intptr_t native() const { return native_; }
  intptr_t release() { return std::exchange(native_, kClosed); }

  static constexpr intptr_t kClosed = -1;

 private:
  intptr_t native_ = kClosed;
};

// Opens an existing file for reading. A folder counts as a file that cannot
// be opened. Returns a closed handle on failure.
FileHandle openForReading(const std::string& path, SystemError* error = nullptr);

// The size of an open regular file; nothing for a pipe, a device or a failed query.
struct FileKind {
  bool regular = false;
  uint64_t size = 0;  // meaningful for a regular file only
};
std::optional<FileKind> fileKind(const FileHandle& file, SystemError* error = nullptr);

// Lets one thread wake another that waits in readUpTo() for a pipe, a FIFO
// or a device to deliver, so that a run that has failed elsewhere ends
// without waiting for more input. Where the system offers no such wake-up
// (Windows), a read still waits for its input.
class ReadInterrupt {
 public:
  ReadInterrupt();
  ~ReadInterrupt();
  ReadInterrupt(const ReadInterrupt&) = delete;
  ReadInterrupt& operator=(const ReadInterrupt&) = delete;

  // Makes the wake-up ready, before any thread may fire it: only an input
  // that can keep a read waiting needs one.
  void arm();
  void fire();
  bool fired() const;
  intptr_t wakeHandle() const { return wake_[0]; }

 private:
  intptr_t wake_[2] = {-1, -1};
  std::atomic<bool> fired_{false};
};

// Reads until `size` bytes have arrived or the file ends. Returns the number
// of bytes read, or nothing after a read error or once `interrupt` fired.
std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size,
                               const ReadInterrupt* interrupt = nullptr,
                               SystemError* error = nullptr);

// Moves the read position of a regular file to `offset` bytes from its start.
bool seekTo(const FileHandle& file, uint64_t offset, SystemError* error = nullptr);

// Writes all of `data`, resuming after short writes. False on any failure.
bool writeAll(const FileHandle& file, std::span<const uint8_t> data, SystemError* error = nullptr);

// Sets the modification time of an open file to `nanoseconds` since 1970
// (as FileState counts), its access time left as it is. The file's status
// change time becomes the clock's time, as with any change.
bool setModifiedTime(const FileHandle& file, int64_t nanoseconds, SystemError* error = nullptr);

// Flushes the file's contents to the disk.
bool syncFile(const FileHandle& file, SystemError* error = nullptr);

// Flushes the file's data to the disk, and of its metadata what reading the
// data back needs (its size, where its blocks are), not its times: a new
// file is whole on the disk after it, as after syncFile(), for less.
bool syncFileData(const FileHandle& file, SystemError* error = nullptr);

// Asks the system to start writing the `size` bytes at `offset` to the disk
// without waiting, so that a later syncFile() finds less to do. A hint only:
// nothing happens where the system has no such call.
void startWriteBack(const FileHandle& file, uint64_t offset, uint64_t size);

// Closes the handle and reports whether the close succeeded.
bool closeFile(FileHandle& file, SystemError* error = nullptr);

// Removes one file by its path. True when the path named a file that is now gone.
bool removeFile(const std::string& path);

// True when `path` leads to a regular file, through links if need be.
bool isRegularFile(const std::string& path);

// True when both paths lead to one and the same existing file (the same
// file through another name, a link or a hard link included).
bool sameFile(const std::string& a, const std::string& b);

// Creates `path` as a new file for writing, never opening anything that
// already stands there and never following a link. `secret` files are
// readable by their owner only; others get what the umask allows. On
// failure, `nameTaken` tells whether something stood at the path already.
// On Windows the new file is hidden and marked to be deleted when it is
// closed, so that it goes away however the process ends; closeFile()
// clears that mark, and the replace clears the attributes.
FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken);

// Marks an open file as in use by this process, for as long as it stays
// open (an advisory lock that ends with the process, however it ends), so
// that removeUnheldFile() leaves it alone. False where it could not be
// taken; Windows needs none (a file open anywhere is held).
bool holdWhileOpen(const FileHandle& file);

// Removes the regular file `name` in `folder` when this user owns it, it was
// last modified before this process started, and no process holds it
// (holdWhileOpen(); on Windows, no process has it open). True when it was
// removed. On Windows only a run killed in the moment between creating a
// temporary file and marking it to be deleted on close leaves one.
bool removeUnheldFile(const std::string& folder, const std::string& name);

// Overwrites key material so that the compiler cannot drop the stores.
void wipe(void* data, size_t size);

// ---- Files taken from a folder walk
//
// A folder entry can be swapped for a link, a FIFO or another file between
// the walk that lists it and the open that reads it. A file taken from a
// walk is opened without following a link and without waiting on a FIFO or
// a device, and only the regular file the walk saw (by its device and file
// number) is read.

struct FileIdentity {
  uint64_t device = 0;
  uint64_t number = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of an open file; nothing when it cannot be asked.
std::optional<FileIdentity> identityOf(const FileHandle& file);

struct RegularFileOpen {
  FileHandle file;        // open only when it is the regular file asked for
  FileIdentity identity;  // of the file found at the path
  uint64_t size = 0;      // in bytes, as the open found it
  int64_t modified = 0;   // its times as the open found them, in nanoseconds
  int64_t changed = 0;    // since 1970 (see FileState)
  std::string error;      // when it is not open: why, in words
  bool denied = false;    // and whether for want of permission
};

// The verdict of both variants of openRegularFile() once the file found is
// open and its kind and identity (in `seen`) are known: `file` handed on
// when it is a regular file and the one `expected`, else the reason.
RegularFileOpen regularFileVerdict(FileHandle file, RegularFileOpen seen, bool regular,
                                   const std::optional<FileIdentity>& expected);

// Opens `path` for reading when it is itself a regular file, not a link, a
// folder, a FIFO or a device; with `expected`, only when it is that file.
// A FIFO put there is never waited on.
RegularFileOpen openRegularFile(const std::string& path,
                                const std::optional<FileIdentity>& expected = std::nullopt);

// True when `path` is itself a regular file (a link to one is not).
bool isRegularFileItself(const std::string& path);

// What a look at a file (through links) sees of its state: a write, a
// truncation, a rename over it or a touch changes one of these. `changed`
// is the status change time, which every change sets to the clock's time
// and no touch can set back.
struct FileState {
  FileIdentity identity;
  bool regular = false;  // a regular file (a pipe's or a device's times tell nothing)
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since 1970
  int64_t changed = 0;   // nanoseconds since 1970
  friend bool operator==(const FileState&, const FileState&) = default;
};
std::optional<FileState> fileState(const std::string& path);

// The state of the regular file that openRegularFile() opened, as the open
// saw it.
FileState stateOf(const RegularFileOpen& opened);

// What stands at a path itself, a link not followed: its kind, its identity
// (a link's own), size and times. Nothing where nothing stands (`error`
// then says why).
struct PathFacts {
  enum class Kind { file, folder, link, other } kind = Kind::other;
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modified = 0;  // nanoseconds since 1970
  int64_t changed = 0;   // nanoseconds since 1970
};
std::optional<PathFacts> factsOfPath(const std::string& path, SystemError* error = nullptr);

// Whether `path` is still itself the regular file `expected` that a walk
// opened there: "" when it is, else why not, in the words openRegularFile()
// uses; with it, `state` is that file's state now.
std::string walkedFileVerdict(const std::string& path, const FileIdentity& expected,
                              FileState& state);

}  // namespace xrit

#endif  // XRIT_COMMON_OS_FILES_H
