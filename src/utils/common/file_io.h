// The operating-system calls of both programs, each wrapped once. Every
// helper checks its call and returns the outcome; none prints or exits.
// file_io_posix.cc and file_io_windows.cc are the two variants.
#ifndef XRIT_COMMON_FILE_IO_H
#define XRIT_COMMON_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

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
FileHandle openForReading(const std::string& path);

// The size of an open regular file; nothing for a pipe, a device or a failed query.
struct FileKind {
  bool regular = false;
  uint64_t size = 0;  // meaningful for a regular file only
};
std::optional<FileKind> fileKind(const FileHandle& file);

// Reads until `size` bytes have arrived or the file ends. Returns the number
// of bytes read, or nothing after a read error.
std::optional<size_t> readUpTo(const FileHandle& file, uint8_t* data, size_t size);

// Moves the read position of a regular file to `offset` bytes from its start.
bool seekTo(const FileHandle& file, uint64_t offset);

// Writes all of `data`, resuming after short writes. False on any failure.
bool writeAll(const FileHandle& file, std::span<const uint8_t> data);

// Flushes the file's contents to the disk.
bool syncFile(const FileHandle& file);

// Asks the system to start writing the `size` bytes at `offset` to the disk
// without waiting, so that a later syncFile() finds less to do. A hint only:
// nothing happens where the system has no such call.
void startWriteBack(const FileHandle& file, uint64_t offset, uint64_t size);

// Closes the handle and reports whether the close succeeded.
bool closeFile(FileHandle& file);

// Removes one file by its path. True when the path named a file that is now gone.
bool removeFile(const std::string& path);

// True when `path` names a folder (not a link to one).
bool isFolder(const std::string& path);

// Creates `path` as a new file for writing, never opening anything that
// already stands there and never following a link. `secret` files are
// readable by their owner only; others get what the umask allows. On
// failure, `nameTaken` tells whether something stood at the path already.
FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken);

// Where the last component of `path` (its file name) begins.
size_t fileNameOffset(const std::string& path);

// Puts `from` in the place of `to` in one step, whatever stood at `to`
// (a file, a link, a FIFO), and flushes the change to the disk.
bool replaceFile(const std::string& from, const std::string& to);

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpuCount();

// While a run writes a temporary file, an interrupt, a terminate or a hang-up
// signal removes that file before the process ends as the signal would end
// it. `path` must stay alive until it is unregistered. Registering and
// creating the file, and replacing the output and unregistering, each happen
// with those signals held back, so the removal never races the file's birth
// or its rename.
void registerTemporaryFile(const char* path);
void unregisterTemporaryFile();

// Makes standard output take every byte as it is written (on Windows it
// would otherwise turn "\n" into "\r\n"). Called first thing by both programs.
void prepareStandardOutput();

// Holds the interrupt, terminate and hang-up signals back in this thread (and
// in threads it starts meanwhile) while the object lives.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // Room for the signal mask to restore, where the platform has one.
  struct Storage {
    alignas(16) unsigned char bytes[256];
  };

 private:
  Storage saved_;
};

}  // namespace xrit

#endif  // XRIT_COMMON_FILE_IO_H
