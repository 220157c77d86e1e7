// The XRIT file decryptor's run: one XRIT file, one key table, one output.
// Everything it found and did comes back in one result; `main` prints it.
#ifndef XRIT_TOVIMAR_DECRYPTION_H
#define XRIT_TOVIMAR_DECRYPTION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "utils/Tovimar/input.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/key_search.h"
#include "utils/Tovimar/segment_headers.h"
#include "utils/Tovimar/status.h"
#include "utils/Tovimar/stream.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/picture_kind.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/os/files.h"
#include "utils/common/os/output_file.h"

namespace xrit {

// ---- One run of the decryptor

// A walked input opened already, by the walk's read of its first bytes,
// with the bytes it read and the file's state then. The decryption
// reads on from there once it has found that the path still is that file
// itself; a change since that read is a change while it is read.
struct OpenedInput {
  FileHandle file;
  FileState state;
  std::vector<uint8_t> first;  // read by the walk
  // The clock's time, in nanoseconds since 1970, just before the walk
  // opened it: its first bytes were read no earlier.
  int64_t openedAt = 0;
  virtual ~OpenedInput() = default;
};

// What a caller found at output paths it looked at (see DecryptRequest).
struct OutputCheck {
  using Identity = FileIdentity;
  struct Path {
    std::string path;
    std::optional<Identity> ledTo;                      // the file it led to, through a link
    OutputPathSeen standing = OutputPathSeen::unknown;  // what stood there
  };
  std::vector<Path> paths;
  const std::set<Identity>* protectedFiles = nullptr;
  // What the caller found at `outputPath`; nothing when it did not look.
  const Path* find(const std::string& outputPath) const;
};

// A file taken from a folder walk, as the walk's first read found it:
// without `state`, one the walk could not open. Such a file is read only
// as a regular file, never through a link, and with `state`, only as the
// file the walk found there, never a link, a FIFO or another file put in
// its place since; a change since then is a change while it is read.
struct WalkedFile {
  std::optional<FileState> state;
  // The file opened already by the walk; taken by the decryption (see OpenedInput).
  std::shared_ptr<OpenedInput> opened;
  std::optional<FileIdentity> identity() const {
    return state ? std::optional(state->identity) : std::nullopt;
  }
};

// What a batch tells one decryption of its files, beyond a single run's request.
struct BatchDecryption {
  // Key tables read already, searched instead of keyTablePath (a batch
  // reads its tables once, as one ring).
  const KeyRing* keyRing = nullptr;
  // The input, when it was taken from a folder walk.
  std::optional<WalkedFile> walked;
  // A caller that looked at the output paths already (a batch, when it
  // planned them) says what each leads to, and which files no output may
  // replace (the run's inputs and key tables): the paths are not looked at
  // again. A path it does not name is looked at as without it.
  const OutputCheck* outputCheck = nullptr;
  // The file's segment headers wanted (DecryptResult::segmentHeaders).
  bool segmentHeaders = false;
  // The output folder is there already: made, or found, by the caller.
  bool outputFolderReady = false;
  // How the field streams; by default as the field's size and the CPUs suggest.
  std::optional<StreamOptions> stream;
  // Leaves a written output uncommitted, in DecryptResult::pending, for a
  // caller that flushes many outputs at once.
  bool deferCommit = false;
  // The open folder that holds the output, shared by many outputs (a batch
  // opens each output folder once), which is there already and is not made;
  // without it, the output opens its own.
  std::shared_ptr<const Folder> outputFolder;
};

struct DecryptRequest {
  std::string xritPath;
  std::string keyTablePath;
  // Where the output goes: "" for beside the XRIT file; a folder (see
  // outputIsFolder()) for into it under the output's name; anything else
  // is the output path itself.
  std::string output;
  // The output is a whole XRIT file: the headers as received, with the key
  // index set to 0 (a field that is not encrypted), then the decrypted field.
  bool xritOutput = false;
  // The output is named by what it holds: the input's name with its
  // extension replaced by the picture's (".jpg", ".j2k", ".jp2", ".png");
  // with xritOutput, the input's own name.
  bool pictureName = false;
  // A batch's layout (--layout): the output's path below the output folder
  // (or the XRIT file's own folder), one for each PictureKind in its order,
  // its folders made as needed; empty for the names above.
  std::vector<std::string> layoutNames;
  // What a batch adds: nothing for a single run.
  BatchDecryption batch;
};

struct DecryptResult {
  TovimarStatus status = TovimarStatus::ok;
  int failedAttempts = 0;  // matching entries whose key was refused, in table order
  bool keyFound = false;
  std::optional<uint32_t> keyIndex;  // once the headers were read
  PictureKind picture = PictureKind::none;
  std::string outputPath;               // where the output went, or would have gone
  std::string systemError;              // the system's words, where the system refused a step
  std::string cipherError;              // the cipher library's words
  std::string keyReason;                // noKey: which key index, and which entries held it
  std::unique_ptr<OutputFile> pending;  // with deferCommit: written, to be committed
  // A walked input that was not the regular file the walk saw (a link, a
  // FIFO or another file stands there now): a failure, not a file changing.
  bool notAsWalked = false;
  // Decrypted, but the field does not end as its picture ends
  // (pictureEndsWhole()): a file written in place may not be whole yet. A
  // batch holds back such a file while it is fresh, as one cut short.
  bool pictureUnended = false;
  // A walked input as the open that read it found it.
  std::optional<FileState> walkedState;
  // With BatchDecryption::segmentHeaders, once the headers were read: the
  // segment headers of the bytes that were decrypted.
  std::shared_ptr<const SegmentHeaders> segmentHeaders;

  int code() const { return statusCode(status); }
  // The message a single run prints for how it ended ("" for ok), as the
  // last line of its standard output.
  const char* message() const { return statusMessage(status); }
};

// The status a run ends with for an XRIT file its headers refuse (damaged, no
// key header, data field past the file).
TovimarStatus refusedFileStatus(XritStatus invalid);

// The output's file name for the XRIT file `xritPath`, by the request's naming.
std::string outputNameFor(const std::string& xritPath, const DecryptRequest& request,
                          PictureKind picture);

// Where the output of `request` goes, once its picture kind is known.
std::string outputPathOf(const DecryptRequest& request, PictureKind picture);

// Whether the request's -o is a folder: one that ends in a separator, one
// that is a folder already, and every -o with pictureName or a layout. Such a folder is
// made, with its parents, when it is missing.
bool outputIsFolder(const DecryptRequest& request);

// Decrypts one XRIT file with the keys of one key table, as `main` asks.
// The headers and the first chunk of the data field are read, and every
// check of the file made, before the key table is opened; the output is
// created only once a key is found and the cipher is set up. A request
// whose output path is one of its inputs is refused before anything is read.
DecryptResult decryptXritFile(const DecryptRequest& request);

// Whether a run that ended as `result` met a file without encryption: one
// with no key header, or with key index 0, which no key decrypted.
bool isClearFile(const DecryptResult& result);

// Copies the XRIT file of `request` whole to its output path (named as
// outputPathOf(request, PictureKind::none)), the way a decrypted output is
// put in place; with deferCommit, left pending. Ends ok, outputIsAnInput,
// cannotReadXrit or writeFailed.
DecryptResult copyXritFile(const DecryptRequest& request);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_DECRYPTION_H
