// The file system calls of both programs, each wrapped once. Every helper
// checks its call and returns the outcome; none prints or exits.
#ifndef XRIT_COMMON_FILE_IO_H
#define XRIT_COMMON_FILE_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace xrit {

// Owns one open file descriptor; closes it, unchecked, if nobody closed it.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A block of bytes read from a file, owned by whoever holds it.
struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;

  std::span<uint8_t> span() { return {bytes.get(), size}; }
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};

// Opens an existing file for reading. A directory counts as a file that
// cannot be opened. Returns a closed descriptor on failure.
FileDescriptor openForReading(const std::string& path);

// Creates or truncates `path` for writing. A new file gets `createMode`
// (less the umask); an existing file keeps its own mode.
FileDescriptor openForWriting(const std::string& path, mode_t createMode);

// Reads until `size` bytes have arrived or the file ends. Returns the number
// of bytes read, or -1 after a read error.
ssize_t readUpTo(const FileDescriptor& file, uint8_t* data, size_t size);

// Reads everything from the current position to the end of the file.
// Returns false after a read error or a failed size query or allocation.
bool readToEnd(const FileDescriptor& file, Buffer& out);

// Writes all of `data`, resuming after short writes. False on any failure.
bool writeAll(const FileDescriptor& file, std::span<const uint8_t> data);

// Closes the descriptor and reports whether the close succeeded.
bool closeFile(FileDescriptor& file);

// Removes one file by its path. True when the path named a file that is now gone.
bool removeFile(const std::string& path);

}  // namespace xrit

#endif  // XRIT_COMMON_FILE_IO_H
