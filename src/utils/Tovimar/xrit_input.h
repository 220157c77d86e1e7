// An XRIT file opened for reading, read front to back and never past the
// end that its headers declare: a pipe or a device that goes on delivering
// is read only that far.
#ifndef XRIT_TOVIMAR_XRIT_INPUT_H
#define XRIT_TOVIMAR_XRIT_INPUT_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/Tovimar/stream.h"
#include "utils/Tovimar/xrit_header.h"
#include "utils/common/file_io.h"

namespace xrit {

// The most header bytes an input keeps for a whole-file output (--xrit):
// real headers are far below a kilobyte.
inline constexpr uint32_t kMaxKeptHeaderBytes = 16u << 20;
// A regular file's headers up to this long are read in one piece.
inline constexpr uint32_t kWholeHeaderBytes = 64u << 10;

class XritInput : public ChunkSource {
 public:
  // With `keepHeaders`, every header byte is kept, for an output that
  // carries the headers on (headers()).
  explicit XritInput(FileHandle file, bool keepHeaders = false)
      : file_(std::move(file)), keepHeaders_(keepHeaders) {}

  enum class Outcome { ok, readFailed, invalid };

  // Reads the primary header and walks the header records up to the key
  // header, then moves to the start of the data field. For a regular file the
  // headers and the data field are checked against its size before any of
  // the data field is read. On `invalid`, `status` says why. Headers that
  // are to be kept and are longer than kMaxKeptHeaderBytes are `invalid`
  // (a damaged header).
  Outcome readHeaders(XritFields& fields, XritStatus& status);

  // The system's reason when a read (or the query before it) failed.
  const SystemError& readError() const { return readError_; }

  // Every header byte, as received; empty unless kept.
  std::span<const uint8_t> headers() const { return kept_; }

  // Reads data field bytes, as decryptStream() asks for them.
  std::optional<size_t> read(uint8_t* data, size_t size) override;
  // Makes a read that waits for a pipe or a device give up.
  void stopWaiting() override { interrupt_.fire(); }

 private:
  std::optional<std::span<const uint8_t>> fetch(uint64_t offset, size_t size);
  bool skipTo(uint64_t offset);
  // All of the headers in one read, then the walk over them in memory;
  // nothing when they are too long to be read so and not to be kept.
  std::optional<Outcome> readWholeHeaders(XritFields& fields, XritStatus& status);

  FileHandle file_;
  bool keepHeaders_ = false;
  std::optional<uint64_t> fileSize_;  // for a regular file
  uint64_t position_ = 0;             // bytes consumed from the start of the file
  std::vector<uint8_t> window_;       // the bytes last fetched
  std::array<uint8_t, kPrimaryHeaderSize> primary_{};
  std::vector<uint8_t> kept_;
  bool readFailed_ = false;
  SystemError readError_;  // the system's reason for the read that failed
  ReadInterrupt interrupt_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_XRIT_INPUT_H
