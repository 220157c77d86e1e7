// The operating-system calls of both programs, each wrapped once. Every
// helper checks its call and returns the outcome; none prints or exits.
// file_io_posix.cc and file_io_windows.cc are the two variants.
#ifndef XRIT_COMMON_FILE_IO_H
#define XRIT_COMMON_FILE_IO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
                               const ReadInterrupt* interrupt = nullptr);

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

// True when `path` leads to a folder, through links if need be.
bool leadsToFolder(const std::string& path);

// True when `path` leads to a regular file, through links if need be.
bool isRegularFile(const std::string& path);

// True when both paths lead to one and the same existing file (the same
// file through another name, a link or a hard link included).
bool sameFile(const std::string& a, const std::string& b);

// The system's own words for why the last call of this thread failed, as
// `strerror` gives them ("No space left on device").
std::string systemErrorText();

// Creates `path` as a new file for writing, never opening anything that
// already stands there and never following a link. `secret` files are
// readable by their owner only; others get what the umask allows. On
// failure, `nameTaken` tells whether something stood at the path already.
// On Windows the new file is hidden and marked to be deleted when it is
// closed, so that it goes away however the process ends; closeFile()
// clears that mark, and the replace clears the attributes.
FileHandle createNewFile(const std::string& path, bool secret, bool& nameTaken);

// Where the last component of `path` (its file name) begins.
size_t fileNameOffset(const std::string& path);

// True when `path` ends in a folder separator ("/"; on Windows also "\\").
bool endsInSeparator(const std::string& path);

// `name` in the folder `folder` ("" for the current one).
inline std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || endsInSeparator(folder)) return folder + name;
  return folder + "/" + name;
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
std::optional<Folder> openFolderOf(const std::string& path);

// True when `name` in `folder` is a folder (not a link to one).
bool isFolderIn(const Folder& folder, const std::string& name);

// createNewFile(), in `folder`.
FileHandle createNewFileIn(const Folder& folder, const std::string& name, bool secret,
                           bool& nameTaken);

// Creates a file in `folder` that has no name yet, so that nothing is left
// behind if the process is killed before it is named. A closed handle where
// the file system or the system has no such files: use createNewFileIn().
FileHandle createUnnamedFileIn(const Folder& folder, bool secret);

// Gives an unnamed file from createUnnamedFileIn() the name `name` in `folder`.
// `nameTaken` tells whether something stood there already.
bool nameUnnamedFile(const FileHandle& file, const Folder& folder, const std::string& name,
                     bool& nameTaken);

// replaceFile() and removeFile(), in `folder`. The rename is flushed to the
// disk only with `flushFolder`; syncFolder() does it later, for many at once.
bool replaceFileIn(const Folder& folder, const std::string& from, const std::string& to,
                   bool flushFolder = true);
bool removeFileIn(const Folder& folder, const std::string& name);
void syncFolder(const Folder& folder);

// Flushes everything written to the file system that holds `file`, for
// every file at once (Linux's syncfs). False where the system has no such
// call: each file must then be flushed on its own.
bool syncFileSystem(const FileHandle& file);

// ---- Folders, times, terminals

struct FolderEntry {
  enum class Type { file, folder, link, other };
  std::string name;
  Type type = Type::other;
};

// The entries of a folder, "." and ".." left out, in no particular order.
// Nothing when it cannot be read.
std::optional<std::vector<FolderEntry>> listFolder(const std::string& path);

// What tells one folder from another (device and file number), to walk no
// folder twice.
std::optional<std::pair<uint64_t, uint64_t>> folderIdentity(const std::string& path);

// When the file at `path` (through links) was last modified, in nanoseconds
// since 1970; nothing when it does not exist.
std::optional<int64_t> modificationTime(const std::string& path);

// Makes the folder `path` and the folders above it that are missing.
bool makeFolders(const std::string& path);

// How many files this process may have open at once (its soft limit).
size_t openFileLimit();

// True when standard error is a terminal, for a progress line.
bool standardErrorIsTerminal();

// The paths an argument stands for. On Windows, where the shell leaves
// wildcards to the program, `*` and `?` in the last part are expanded
// (nothing when nothing matches); elsewhere the shell has done it already.
std::vector<std::string> expandArgument(const std::string& argument);

// The number of CPUs this process may use, at least 1: its affinity mask,
// and on Linux also the CPU quota of its control group (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us), rounded up.
unsigned usableCpuCount();

// Sets up what the programs do about signals, first thing in `main`: a file
// size limit (SIGXFSZ) makes a write fail instead of ending the process.
void prepareSignals();

// While a run has a named temporary file, every signal whose default action
// ends the process (an interrupt, a terminate, a hang-up, a quit, the user
// signals, a timer, a broken pipe, a CPU limit, a fault) removes that file
// before the process ends as the signal would end it. `name` and `folder`
// must stay alive until it is unregistered. Registering and creating the
// file, and replacing the output and unregistering, each happen with those
// signals held back, so the removal never races the file's birth or its
// rename. Up to kTemporaryFileSlots files may be registered at once (one
// for each thread that writes an output); registering returns the slot to
// unregister, or -1 when all are taken.
inline constexpr int kTemporaryFileSlots = 64;
int registerTemporaryFile(const Folder& folder, const char* name);
void unregisterTemporaryFile(int slot);

// Makes standard output take every byte as it is written (on Windows it
// would otherwise turn "\n" into "\r\n"), and on Windows installs the
// handler of console events. Called first thing by both programs.
void prepareStandardOutput();

// Standard output and standard error. Text is UTF-8. Where standard output is
// a Windows console, text is shown through the console's wide-character call
// so that every name shows right whatever the code page; anywhere else the
// bytes go out exactly as they are. Standard output is buffered:
// finishStandardOutput() flushes it and tells whether every byte got out.
void printOut(std::string_view text);
bool finishStandardOutput();
void printErr(std::string_view text);

// Overwrites key material so that the compiler cannot drop the stores.
void wipe(void* data, size_t size);

// Holds the signals of registerTemporaryFile() back in this thread (and in
// threads it starts meanwhile) while the object lives; faults excepted.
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

// ---- Standard streams

// True when standard output and standard error go to one and the same place:
// one terminal or console, or one file or pipe (as `>log 2>&1` makes them),
// where a line that one stream leaves open is continued by the other.
bool standardStreamsShareOutput();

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
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct RegularFileOpen {
  FileHandle file;        // open only when it is the regular file asked for
  FileIdentity identity;  // of the file found at the path
  std::string error;      // when it is not open: why, in words
};

// Opens `path` for reading when it is itself a regular file, not a link, a
// folder, a FIFO or a device; with `expected`, only when it is that file.
// A FIFO put there is never waited on.
RegularFileOpen openRegularFile(const std::string& path,
                                const std::optional<FileIdentity>& expected = std::nullopt);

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

// True when `path` is itself a regular file (a link to one is not).
bool isRegularFileItself(const std::string& path);

}  // namespace xrit

#endif  // XRIT_COMMON_FILE_IO_H
