/*
 * Wraps POSIX descriptors for reading and writing whole files, reporting failure through return
 * values. The open functions give a FileDescriptor, which owns its descriptor and closes it when
 * destroyed; the transfer loops carry on after short reads, short writes and EINTR. readToEnd()
 * takes its buffer size from fstat for a regular file and leaves anything else to readStream(),
 * and both set the output only on success. The destructor drops the result of close, so a caller
 * that needs it uses closeFile().
 */
#include "utils/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace xrit {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test, a move onto itself would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

FileDescriptor openForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  FileDescriptor file(fd);
  if (!file.isOpen()) return file;
  struct stat st;
  // A read-only open succeeds on a directory, so it is turned away here; `file` closes the
  // descriptor on return.
  if (::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) return FileDescriptor();
  return file;
}

FileDescriptor openForWriting(const std::string& path, mode_t createMode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, createMode);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// A count below `size` means the end of input was reached. An error gives -1 even if some bytes
// had already arrived.
ssize_t readUpTo(const FileDescriptor& file, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(file.get(), data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

namespace {

// Null when memory runs out, never for size 0, which still gets one byte.
std::unique_ptr<uint8_t[]> allocate(size_t size) {
  // Left uninitialised: every byte that is used is read from the file first.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
}

// Reads a stream whose size is not known beforehand (a pipe, a device).
bool readStream(const FileDescriptor& file, Buffer& out) {
  size_t capacity = 64 * 1024;
  auto bytes = allocate(capacity);
  size_t size = 0;
  if (!bytes) return false;
  for (;;) {
    // Growing before the read keeps the request above zero, so a result of 0 can only mean the
    // end. A 100 KiB stream fills 64 KiB, doubles the buffer to 128 KiB, reads 36 KiB more, then
    // gets 0.
    if (size == capacity) {
      if (capacity > std::numeric_limits<size_t>::max() / 2) return false;
      auto larger = allocate(capacity * 2);
      if (!larger) return false;
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity *= 2;
    }
    ssize_t n = readUpTo(file, bytes.get() + size, capacity - size);
    if (n < 0) return false;
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  out.bytes = std::move(bytes);
  out.size = size;
  return true;
}

}  // namespace

bool readToEnd(const FileDescriptor& file, Buffer& out) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return readStream(file, out);
  if (st.st_size < 0) return false;
  size_t expected = static_cast<size_t>(st.st_size);
  auto bytes = allocate(expected);
  if (!bytes) return false;
  // Bytes added to the file after fstat are not read.
  ssize_t n = readUpTo(file, bytes.get(), expected);
  if (n < 0) return false;
  // A file that shrank while it was read gives only the bytes that arrived.
  out.bytes = std::move(bytes);
  out.size = static_cast<size_t>(n);
  return true;
}

bool writeAll(const FileDescriptor& file, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress counts as failure, or the loop could spin forever.
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool closeFile(FileDescriptor& file) {
  // Released first, so that the destructor cannot close the same number again after another file
  // has taken it.
  int fd = file.release();
  if (fd < 0) return false;
  // On Linux the descriptor is gone even when close fails: never retry it.
  return ::close(fd) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace xrit
