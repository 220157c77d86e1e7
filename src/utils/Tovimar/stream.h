// Streamed decryption of a data field: read a chunk, decrypt it, write it,
// with reading, decrypting and writing overlapping, so that memory stays at a
// few chunks whatever the size of the field. ECB blocks are independent, so
// a chunk is also cut into slices of whole blocks that worker threads decrypt
// side by side, each under its own DES object. Only the last chunk may end in
// a partial block, which is left as it stands: the output is byte for byte
// what one decryption of the whole field in one buffer gives.
#ifndef XRIT_TOVIMAR_STREAM_H
#define XRIT_TOVIMAR_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace xrit {

// One piece of the data field, in a buffer left uninitialised.
struct Chunk {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;

  std::span<uint8_t> span() { return {bytes.get(), size}; }
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Reads up to `size` bytes; fewer means the input ended. Nothing after a read error.
  virtual std::optional<size_t> read(uint8_t* data, size_t size) = 0;
  // Called from another thread when the stream has failed: a read that
  // waits for more input should give up.
  virtual void stopWaiting() {}
};

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::span<const uint8_t> data) = 0;
  // Called as soon as a write has failed, before the stream waits for its
  // other threads: a sink drops what it holds (a temporary file) at once,
  // so that a full disk has its room back without waiting for the input.
  virtual void abandon() {}
};

// The bytes of a chunk: a multiple of the DES block size.
inline constexpr size_t kChunkSize = size_t{2} << 20;

// Fields below this many bytes are decrypted on the calling thread alone:
// in a fresh process, starting threads costs more than they save there.
inline constexpr size_t kThreadThreshold = 192 * 1024;
// Above it, one thread for every this many bytes of the field, up to the
// number of usable CPUs: a thread that has less to do than this costs more
// to start than it saves (script/bench measures both figures).
inline constexpr size_t kBytesPerWorker = 64 * 1024;

// How many threads decrypt a field of `fieldBytes`.
unsigned decryptWorkersFor(size_t fieldBytes, unsigned usableCpus);

enum class StreamResult {
  ok,
  readFailed,  // the input could not be read
  endedEarly,  // the input ended before the whole field had arrived
  writeFailed,
  cipherFailed,  // the cipher library refused to decrypt
  outOfMemory,   // the cipher library had no memory to set DES up
};

struct StreamOptions {
  size_t chunkSize = kChunkSize;  // a multiple of 8
  // Threads that decrypt, the calling one included. Threads that the system
  // refuses to start are done without: the work then falls to fewer threads,
  // with the same result.
  unsigned workers = 1;
  // Read and write on threads of their own, beside the decryption. On a
  // single CPU that only adds switches between threads; where those threads
  // cannot be started, the stream runs one piece after the other.
  bool overlap = true;
};

// Reads the first chunk of a field of `fieldBytes`: at most one chunk.
// Nothing after a read error or when no memory could be had for it; a
// shorter chunk when the input ended early.
std::optional<Chunk> readFirstChunk(ChunkSource& source, size_t fieldBytes,
                                    const StreamOptions& options);

// Decrypts a field of `fieldBytes` under `key` and writes it to `sink` in
// order: `first`, as readFirstChunk() gave it, then the rest from `source`.
StreamResult decryptStream(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                           uint64_t key, const StreamOptions& options);

// Tests: at most `count` more threads start from now on, as when the system
// refuses to start more (a process limit, a container's limit, memory); a
// negative count lifts the limit.
void limitThreadStartsForTesting(int count);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_STREAM_H
