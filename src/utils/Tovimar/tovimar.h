// The XRIT file decryptor's core: reading an XRIT file's headers without
// reading past them, the key search over the key table, and the decrypted
// data writer.
#ifndef XRIT_TOVIMAR_TOVIMAR_H
#define XRIT_TOVIMAR_TOVIMAR_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/Tovimar/stream.h"
#include "utils/Tovimar/xrit_header.h"
#include "utils/common/file_io.h"

namespace xrit {

// An XRIT file opened for reading, read front to back and never past the
// end that its headers declare: a pipe or a device that goes on delivering
// is read only that far.
class XritInput : public ChunkSource {
 public:
  explicit XritInput(FileHandle file) : file_(std::move(file)) {}

  enum class Outcome { ok, readFailed, invalid };

  // Reads the primary header and walks the header records up to the key
  // header, then moves to the start of the data field. For a regular file the
  // headers and the data field are checked against its size before any of
  // the data field is read. On `invalid`, `status` says why.
  Outcome readHeaders(XritFields& fields, XritStatus& status);

  // Reads data field bytes, as decryptStream() asks for them.
  std::optional<size_t> read(uint8_t* data, size_t size) override;
  // Makes a read that waits for a pipe or a device give up.
  void stopWaiting() override { interrupt_.fire(); }

 private:
  std::optional<std::span<const uint8_t>> fetch(uint64_t offset, size_t size);
  bool skipTo(uint64_t offset);

  FileHandle file_;
  std::optional<uint64_t> fileSize_;  // for a regular file
  uint64_t position_ = 0;             // bytes consumed from the start of the file
  std::vector<uint8_t> window_;       // the bytes last fetched
  std::array<uint8_t, kPrimaryHeaderSize> primary_{};
  bool readFailed_ = false;
  ReadInterrupt interrupt_;
};

// A decrypted data field is accepted when it starts as one of the kinds of
// picture that encrypted services send:
//  - JPEG: a marker in its first two bytes, 0xFF 0xD8 (start of image) or
//    0xFF 0xD9 (end of image);
//  - a JPEG 2000 codestream: FF 4F FF 51 (start of codestream, then the image
//    and tile size marker);
//  - a JP2 file: its signature box, 00 00 00 0C 6A 50 20 20 0D 0A 87 0A;
//  - a PNG file: its signature, 89 50 4E 47 0D 0A 1A 0A.
// A field shorter than a signature is not of that kind.
bool isAcceptedDataField(std::span<const uint8_t> decrypted);

struct KeySearch {
  int failedAttempts = 0;       // matching entries whose key was refused, in table order
  std::optional<uint64_t> key;  // the first accepted entry's DES key value
  // The cipher library refused DES: no key could be tried. Its words for it.
  bool cipherFailed = false;
  std::string cipherError;
};

// Walks the key table's entries in order. An entry matches when its key
// index, a signed 16-bit number widened with its sign, equals the file's
// 32-bit key index. Each matching entry's key is tried on the first two
// blocks of the data field as received; the first one that gives an accepted
// field (see above) wins.
// The walk covers the entry count, at most the 30 entries a table holds, and
// only entries that lie wholly inside `keyTable`. `fieldStart` is the start
// of the data field: its first chunk or all of it.
KeySearch findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                            std::span<const uint8_t> fieldStart);

// Decrypts a data field held whole in memory in place under `key`.
void decryptDataField(std::span<uint8_t> dataField, uint64_t key);

enum class WriteResult {
  ok,
  writeFailed,      // the output could not be created, written, flushed or renamed
  inputReadFailed,  // the XRIT file could not be read to the end of its data field
  inputEndedEarly,  // the XRIT file ended inside its data field
  cipherFailed,     // the cipher library refused to decrypt
};

// Decrypts the data field under `key` as it streams from `input` (its first
// chunk already read) and writes it to `outputPath`, which is replaced only
// once the new file is complete. On any failure the output path keeps what
// stood there. The cipher is set up before the output is created.
WriteResult writeDecryptedFile(const std::string& outputPath, Chunk first, size_t fieldBytes,
                               XritInput& input, uint64_t key, const StreamOptions& options);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_TOVIMAR_H
