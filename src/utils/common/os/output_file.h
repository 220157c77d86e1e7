// Naming and writing of output files, shared by both programs.
//
// The output path is, unless the operator names another, the input path with
// ".dec" appended, of any length. An output is never written in place: it is
// written into a new temporary file in the same folder, flushed to the disk,
// and only then renamed over the output path. Until that rename the output
// path holds what stood there before, untouched; after it, the complete new
// file. Whatever stands at the output path (a file, a hard link, a symbolic
// link, a FIFO) is replaced, never written through; a folder there is
// refused. The folder is opened once, and the temporary file is created,
// renamed and removed in that folder, even when a link on the way to it is
// switched meanwhile.
//
// Where the system can (Linux, on most file systems), the temporary file has
// no name while it is written: a process killed at that time, even by a
// signal that cannot be caught, leaves nothing behind. It is named
// ".<output file name>.<6 letters or digits>" only once it is complete, for
// the moment before the rename; elsewhere it has that name from the start.
// When that name would exceed the 255 bytes a file name may hold, the output
// file name in it is cut short. Every signal that ends a process and can be
// caught removes the named temporary file; only a kill that cannot be caught,
// or a power cut, can leave one behind, and a later batch over that folder
// removes it (removeAbandonedTemporaryFile()).
#ifndef XRIT_COMMON_OS_OUTPUT_FILE_H
#define XRIT_COMMON_OS_OUTPUT_FILE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"

namespace xrit {

std::string outputPathFor(const std::string& inputPath);

// Whether outputs in the folder of `outputPath` are written without a name
// until complete (see above), tried once with a file that vanishes at once.
bool unnamedOutputsPossible(const std::string& outputPath);

// Why an output cannot be made in a folder that an -o names: "the folder F
// does not exist (...)" when the output's folder is missing, else "".
std::string missingFolderReason(const std::string& outputPath);

// Why the folder that an -o ending in a separator names could not be made.
std::string cannotMakeFolderReason(const std::string& folder, const SystemError& error);

// The name of a temporary file beside `outputPath` (see above), with
// `suffix` as its last six characters.
std::string temporaryPathFor(const std::string& outputPath, const std::string& suffix);

// Whether `name` has the shape of a temporary file of an output
// (".<output name>.XXXXXX", the output name ending in ".dec" or a picture's
// extension unless it was cut short).
bool isTemporaryName(const std::string& name);

// Removes `name` in `folder` if it is a temporary file of an output that no
// live run is writing: one left by a run that was killed without a chance to
// remove it (SIGKILL, a power cut). A run holds its temporary file
// (holdWhileOpen()) for as long as it writes it, and a file modified since
// this process started is left alone. True when it was removed.
bool removeAbandonedTemporaryFile(const std::string& folder, const std::string& name);

// The longest file name this project creates, in bytes.
inline constexpr size_t kMaxFileName = 255;

enum class OutputKind {
  secret,  // clear keys: readable by the owner only (but see keepAccessOfReplaced())
  data,    // decrypted data: what the umask allows
};

// What a look at the output path (through links) found there just before
// the output was made, when its caller made one.
enum class OutputPathSeen {
  unknown,  // no look: a folder there is refused before anything is written
  nothing,  // nothing, or a link that leads nowhere: no folder there
  file,     // a regular file, or a link to one: the output replaces it
  other,    // a folder, a FIFO, a device, or a link to one: as `unknown`
};

class OutputFile {
 public:
  // Creates the temporary file for `outputPath`. isOpen() tells whether that
  // worked; a folder that cannot be opened is refused, and so is a folder at
  // the output path: before anything is written where the temporary file
  // has a name, or where `seen` is `unknown` or `other`; else once the
  // output is to be put in its place (commit()), which then fails with the
  // same words.
  OutputFile(const std::string& outputPath, OutputKind kind,
             OutputPathSeen seen = OutputPathSeen::unknown);
  // The same, in `folder`, the open folder that holds `outputPath`, which
  // many outputs may share (a batch opens each output folder once).
  OutputFile(std::shared_ptr<const Folder> folder, const std::string& outputPath, OutputKind kind,
             OutputPathSeen seen = OutputPathSeen::unknown);
  // An output that was not committed is removed: the output path keeps what
  // stood there.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isOpen() const { return file_.isOpen(); }
  const std::string& path() const { return path_; }

  // Appends `data`. False after any failed write.
  bool write(std::span<const uint8_t> data);

  // Flushes and closes the temporary file and renames it over the output
  // path. False when any step fails; the temporary file is then removed.
  // Without `flush`, nothing is flushed: the caller has flushed the file
  // system already (flushFileSystem()) and flushes the folder later.
  bool commit(bool flush = true);

  // Sets the output's modification time, once all of it is written (a
  // write after sets it to the clock's time again). False where it could
  // not be set: the output keeps the time of its last write.
  bool stampModified(int64_t nanoseconds);

  // Tells that a file (not a folder) stands at the output path, as a look
  // just before the commit found: the commit goes straight to the temporary
  // name and the rename over it.
  void fileStandsThere() { seen_ = OutputPathSeen::file; }

  // The first step of commit(), for a caller that looks at what stands at
  // the output path only when something does: puts the output in place
  // under its name where nothing stands there (`placed`); `taken` when
  // something does, or the temporary file has a name already (commit()
  // then replaces it, after fileStandsThere()); `failed` as commit() fails.
  enum class Placing { placed, taken, failed };
  Placing placeWhereNothingStands(bool flush = true);

  // The temporary file's identity, which the output has once in place;
  // nothing when it cannot be asked.
  std::optional<FileIdentity> identity() const;

  // Flushes the whole file system that holds the temporary file, for many
  // outputs at once. False where the system cannot: commit(true) then.
  bool flushFileSystem();

  // Flushes the temporary file's data on its own, for a few outputs, where
  // one flush of the whole file system would wait for every other process's
  // writes too: the output is then put in place with commit(false) and its
  // folder flushed after, as with flushFileSystem(). After a failure the
  // output is refused by the commit, with the reason in error(): a flush
  // that failed once is never taken as done by a second one, which may find
  // the lost pages clean. Touches this output alone (for another thread).
  bool flushData();

  // The bytes written so far.
  uint64_t written() const { return written_; }

  // Whether the temporary file has a name (one that a signal must remove).
  bool hasName() const { return !temporaryName_.empty(); }

  // The output's folder, open; meaningful while isOpen() or after commit().
  const Folder& folder() const { return *folder_; }

  // Removes the temporary file now; the output path keeps what stood there.
  void discard();

  // The system's words for the first step that failed; "" while none did.
  const std::string& error() const { return error_; }

  // A secret output that replaces a regular file of `size` bytes (one of
  // its own kind, as the caller tells it by its size) is given that file's
  // owner, group and permission bits before it takes its place, so that a
  // key table refreshed by root stays readable by the service it was made
  // readable for. Others never get access, whatever the file replaced gave
  // them, nor do the set-id and sticky bits carry over; a group that this
  // process may not give is left out, and so are its permission bits. A
  // secret output that replaces nothing, or another file, stays readable by
  // its owner only.
  void keepAccessOfReplaced(uint64_t size) { keepAccessOfSize_ = size; }
  // What was carried over, after a commit that replaced such a file:
  struct AccessCarried {
    FileAccess replaced;  // of the file replaced
    FileAccess given;     // of the output now
  };
  const std::optional<AccessCarried>& accessCarried() const { return accessCarried_; }

 private:
  void create(OutputKind kind);
  void carryAccessOver();
  bool refuseFolder();
  bool createNamed(bool secret);
  bool nameTemporary();
  enum class Link { placed, taken, failed };
  Link linkAsOutput(bool flush);
  bool fail();

  std::string path_;
  std::string name_;  // the output's file name, in folder_
  std::shared_ptr<const Folder> folder_;
  OutputPathSeen seen_;
  bool folderChecked_ = false;  // a folder at the output path was looked for already
  bool synced_ = false;         // flushed by placeWhereNothingStands() or flushData()
  bool flushFailed_ = false;    // by flushData(): never put in place
  std::string temporaryName_;   // set while a named temporary file exists, and registered
  int slot_ = -1;               // where it is registered
  void noteError();             // error_, from failure_, unless a step failed before

  FileHandle file_;
  bool secret_ = false;
  std::optional<uint64_t> keepAccessOfSize_;
  std::optional<AccessCarried> accessCarried_;
  uint64_t written_ = 0;
  std::string error_;
  SystemError failure_;  // the system's reason for the last call that failed
};

}  // namespace xrit

#endif  // XRIT_COMMON_OS_OUTPUT_FILE_H
