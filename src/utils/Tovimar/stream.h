// Streamed decryption of a data field: read a chunk, decrypt it, write it,
// with reading, decrypting and writing overlapping, so that memory stays at a
// few chunks whatever the size of the field. ECB blocks are independent, so
// a chunk is also cut into slices of whole blocks that worker threads decrypt
// side by side, each under its own DES object. Only the last chunk may end in
// a partial block, which is left as it stands: the output is byte for byte
// what one decryption of the whole field in one buffer gives.
#ifndef XRIT_TOVIMAR_STREAM_H
#define XRIT_TOVIMAR_STREAM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

class DES;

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
};

class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool write(std::span<const uint8_t> data) = 0;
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

// Decrypts chunks on `workers` threads: the calling one and workers - 1
// started once, each with its own DES object keyed with `key`.
class DecryptPool {
 public:
  DecryptPool(uint64_t key, unsigned workers);
  ~DecryptPool();
  DecryptPool(const DecryptPool&) = delete;
  DecryptPool& operator=(const DecryptPool&) = delete;

  // Decrypts `data` in place and returns when all of it is done.
  void decrypt(std::span<uint8_t> data);

 private:
  void work(unsigned index);
  void prepareSlices(std::span<uint8_t> data);
  void decryptSlices(unsigned worker);

  static constexpr size_t kSlicesPerWorker = 4;

  unsigned workers_;
  std::vector<std::unique_ptr<DES>> ciphers_;  // one per worker, keyed once
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  unsigned pending_ = 0;
  bool stopping_ = false;
  std::span<uint8_t> data_;
  size_t sliceBytes_ = 0;
  size_t slices_ = 0;
  std::atomic<size_t> nextSlice_{0};
};

enum class StreamResult {
  ok,
  readFailed,  // the input could not be read
  endedEarly,  // the input ended before the whole field had arrived
  writeFailed,
};

struct StreamOptions {
  size_t chunkSize = kChunkSize;  // a multiple of 8
  unsigned workers = 1;
  // Read and write on threads of their own, beside the decryption. On a
  // single CPU that only adds switches between threads.
  bool overlap = true;
};

// Reads the first chunk of a field of `fieldBytes`: at most one chunk.
// Nothing after a read error; a shorter chunk when the input ended early.
std::optional<Chunk> readFirstChunk(ChunkSource& source, size_t fieldBytes,
                                    const StreamOptions& options);

// Decrypts a field of `fieldBytes` under `key` and writes it to `sink` in
// order: `first`, as readFirstChunk() gave it, then the rest from `source`.
StreamResult decryptStream(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                           uint64_t key, const StreamOptions& options);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_STREAM_H
