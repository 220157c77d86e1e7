// An XRIT file opened for reading, read front to back and never past the
// end that its headers declare: a pipe or a device that goes on delivering
// is read only that far.
#ifndef XRIT_TOVIMAR_INPUT_H
#define XRIT_TOVIMAR_INPUT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "utils/Tovimar/stream.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/os/files.h"
#include "utils/common/os/system_error.h"

namespace xrit {

// The most header bytes an input keeps for a whole-file output (--xrit):
// real headers are far below a kilobyte.
inline constexpr uint32_t kMaxKeptHeaderBytes = 16u << 20;
// Headers are read in pieces of this size (or what is left of them), so a
// walk over records of a few bytes costs one read per piece, not per record.
inline constexpr size_t kHeaderPieceBytes = 64u << 10;

// Header bytes read front to back in pieces, for walks that fetch them a few
// bytes at a time, and never past the end they are limited to: a pipe or a
// device is read no further than the headers go.
class HeaderReader {
 public:
  // Reads up to `size` bytes into `data`, stopping early only at the end of
  // the input; the byte count, or nothing after a read error (readUpTo()'s
  // contract).
  using Read = std::function<std::optional<size_t>(uint8_t* data, size_t size)>;
  // Moves the input on to `offset` without reading what lies between (a
  // regular file); false when it cannot.
  using Skip = std::function<bool(uint64_t offset)>;

  explicit HeaderReader(Read read, Skip skip = {})
      : read_(std::move(read)), skip_(std::move(skip)) {}

  // No read goes past `end` (the input's offset); 0 until set.
  void limitTo(uint64_t end) { end_ = end; }

  // A regular file of `size` bytes, which nothing else reads meanwhile:
  // reads may go on past the limit, up to its end, so that the headers and
  // the start of the data field come in one read. fetch() still gives
  // nothing past the limit; what was read past it stays for takeBuffered().
  void readAheadTo(uint64_t size) { readAheadEnd_ = size; }

  // Bytes at the input's start that were read from it before: fetched from
  // here, and the reads go on after them.
  void prime(std::span<const uint8_t> bytes);

  // Hands over up to `size` bytes read past the offset last moved to
  // (skipTo()); how many.
  size_t takeBuffered(uint8_t* data, size_t size);

  // The bytes at `offset`, up to `size` of them: fewer only where the input
  // or the limit ends, or a read failed. Bytes before the offset last asked
  // for are forgotten: offsets never go backward past it.
  std::span<const uint8_t> fetch(uint64_t offset, size_t size);

  // Moves on to `offset`, reading or skipping what lies between; false when
  // the input ends first or cannot be read. Bytes read ahead past it are kept.
  bool skipTo(uint64_t offset);

  bool failed() const { return failed_; }
  uint64_t position() const { return position_; }  // bytes consumed from the input
  size_t reads() const { return reads_; }          // reads made, for tests

 private:
  bool readMore(size_t atLeast);

  Read read_;
  Skip skip_;
  uint64_t end_ = 0;
  uint64_t readAheadEnd_ = 0;
  uint64_t position_ = 0;     // the input's offset: where the buffer ends
  uint64_t bufferStart_ = 0;  // the input's offset of buffer_[0]
  std::vector<uint8_t> buffer_;
  bool failed_ = false;
  size_t reads_ = 0;
};

class XritInput : public ChunkSource {
 public:
  // With `keepHeaders`, every header byte is kept, for an output that
  // carries the headers on (headers()).
  explicit XritInput(FileHandle file, bool keepHeaders = false);
  // A file known to be a regular file of `size` bytes (the open that found
  // it said so): it is not asked again. `alreadyRead` are its first bytes,
  // read from `file` before (its read position is past them).
  XritInput(FileHandle file, bool keepHeaders, uint64_t regularFileSize,
            std::span<const uint8_t> alreadyRead = {});

  enum class Outcome { ok, readFailed, invalid };

  // Keeps the headers (headers()) where they are no longer than `limit`,
  // for a caller that reads their records too; longer ones are read as
  // without it. Before readHeaders().
  void keepHeadersUpTo(uint32_t limit) { keepUpTo_ = limit; }

  // Reads the primary header and walks the header records up to the key
  // header, then moves to the start of the data field. For a regular file the
  // headers and the data field are checked against its size before any of
  // the data field is read. On `invalid`, `status` says why. Headers that
  // are to be kept and are longer than kMaxKeptHeaderBytes are `invalid`
  // (a damaged header).
  Outcome readHeaders(XritFields& fields, XritStatus& status);

  // The system's reason when a read (or the query before it) failed.
  const SystemError& readError() const { return readError_; }

  // Every header byte, as received; empty unless kept (keepHeaders, or
  // keepHeadersUpTo() as far as it reaches).
  std::span<const uint8_t> headers() const { return kept_; }

  // Reads data field bytes, as decryptStream() asks for them.
  std::optional<size_t> read(uint8_t* data, size_t size) override;
  // Makes a read that waits for a pipe or a device give up.
  void stopWaiting() override { interrupt_.fire(); }

  // The reads the headers took, for tests.
  size_t headerReads() const { return reader_.reads(); }

 private:
  Outcome invalid(XritStatus why, XritStatus& status) const;
  // All of the headers kept in memory, then the walk over them there.
  Outcome readKeptHeaders(const PrimaryHeaderCheck& primary, XritFields& fields,
                          XritStatus& status);

  FileHandle file_;
  bool keepHeaders_ = false;
  uint32_t keepUpTo_ = 0;
  std::optional<uint64_t> fileSize_;  // for a regular file
  bool kindKnown_ = false;            // a regular file of fileSize_ bytes, from the open
  std::vector<uint8_t> alreadyRead_;  // its first bytes, read before
  HeaderReader reader_;
  std::vector<uint8_t> kept_;
  ReadInterrupt interrupt_;
  SystemError readError_;  // the system's reason for the read that failed
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_INPUT_H
