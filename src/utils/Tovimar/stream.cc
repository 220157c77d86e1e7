#include "utils/Tovimar/stream.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>

#include "cipher/des.h"
#include "utils/common/file_io.h"

namespace xrit {

unsigned decryptWorkersFor(size_t fieldBytes, unsigned usableCpus) {
  if (fieldBytes < kThreadThreshold || usableCpus < 2) return 1;
  size_t wanted = fieldBytes / kBytesPerWorker;
  return static_cast<unsigned>(std::min<size_t>(wanted, usableCpus));
}

DecryptPool::DecryptPool(uint64_t key, unsigned workers) : workers_(std::max(workers, 1u)) {
  ciphers_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    ciphers_.push_back(std::make_unique<DES>());
    ciphers_.back()->setKey(key);
  }
  // The workers start with the cleanup signals held back, so that those
  // signals always reach the main thread.
  SignalsHeld held;
  threads_.reserve(workers_ - 1);
  for (unsigned i = 1; i < workers_; ++i) threads_.emplace_back([this, i] { work(i); });
}

DecryptPool::~DecryptPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DecryptPool::decryptSlices(unsigned worker) {
  // Each thread takes the next slice until none is left, so that a thread
  // held up (by the reader or the writer on the same CPUs) leaves its share
  // to the others instead of making them wait.
  for (;;) {
    size_t slice = nextSlice_.fetch_add(1, std::memory_order_relaxed);
    if (slice >= slices_) return;
    size_t begin = slice * sliceBytes_;
    // Slices are whole blocks; the last one also takes a trailing partial block.
    size_t end = slice + 1 == slices_ ? data_.size() : begin + sliceBytes_;
    ciphers_[worker]->decrypt(data_.data() + begin, static_cast<int>(end - begin));
  }
}

void DecryptPool::prepareSlices(std::span<uint8_t> data) {
  data_ = data;
  size_t perSlice = (data.size() + workers_ * kSlicesPerWorker - 1) / (workers_ * kSlicesPerWorker);
  sliceBytes_ = std::max<size_t>(
      DES::kBlockSize, (perSlice + DES::kBlockSize - 1) / DES::kBlockSize * DES::kBlockSize);
  slices_ = (data.size() + sliceBytes_ - 1) / sliceBytes_;
  nextSlice_.store(0, std::memory_order_relaxed);
}

void DecryptPool::work(unsigned index) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    decryptSlices(index);
    {
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

void DecryptPool::decrypt(std::span<uint8_t> data) {
  if (threads_.empty()) {
    ciphers_[0]->decrypt(data.data(), static_cast<int>(data.size()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    prepareSlices(data);
    pending_ = workers_ - 1;
    ++generation_;
  }
  start_.notify_all();
  decryptSlices(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
}

namespace {

// A queue between two stages of the pipeline. close() ends it: pushes fail
// from then on, and pops return what is left and then nothing.
template <typename T>
class Channel {
 public:
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Buffers in flight: one being read, one being decrypted, one being written,
// and one spare so that a slow stage does not stall the others at once.
constexpr size_t kBuffersInFlight = 4;

std::optional<Chunk> allocateChunk(size_t capacity) {
  Chunk chunk;
  chunk.bytes.reset(new (std::nothrow) uint8_t[std::max<size_t>(capacity, 1)]);
  if (!chunk.bytes) return std::nullopt;
  return chunk;
}

// Reads one chunk of `size` bytes; a shorter chunk when the input ended.
std::optional<Chunk> readChunk(ChunkSource& source, Chunk chunk, size_t size) {
  std::optional<size_t> n = source.read(chunk.bytes.get(), size);
  if (!n) return std::nullopt;
  chunk.size = *n;
  return chunk;
}

}  // namespace

std::optional<Chunk> readFirstChunk(ChunkSource& source, size_t fieldBytes,
                                    const StreamOptions& options) {
  size_t size = std::min(fieldBytes, options.chunkSize);
  std::optional<Chunk> chunk = allocateChunk(size);
  if (!chunk) return std::nullopt;
  return readChunk(source, std::move(*chunk), size);
}

StreamResult decryptStream(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                           uint64_t key, const StreamOptions& options) {
  if (first.size < std::min(fieldBytes, options.chunkSize)) return StreamResult::endedEarly;
  DecryptPool pool(key, options.workers);
  if (!options.overlap || first.size == fieldBytes) {
    // One piece after the other, on this thread: one CPU, or nothing to overlap.
    const size_t bufferSize = first.size;
    size_t left = fieldBytes;
    Chunk chunk = std::move(first);
    for (;;) {
      pool.decrypt(chunk.span());
      if (!sink.write(chunk.span())) return StreamResult::writeFailed;
      left -= chunk.size;
      if (left == 0) return StreamResult::ok;
      size_t size = std::min(left, bufferSize);
      std::optional<Chunk> next = readChunk(source, std::move(chunk), size);
      if (!next) return StreamResult::readFailed;
      if (next->size < size) return StreamResult::endedEarly;
      chunk = std::move(*next);
    }
  }

  std::atomic<StreamResult> result{StreamResult::ok};
  auto fail = [&result](StreamResult why) {
    StreamResult expected = StreamResult::ok;
    result.compare_exchange_strong(expected, why);
  };
  Channel<Chunk> spare, read, decrypted;
  const size_t bufferSize = first.size;
  const size_t rest = fieldBytes - first.size;
  read.push(std::move(first));

  std::thread reader, writer;
  {
    SignalsHeld held;  // see DecryptPool
    reader = std::thread([&] {
      size_t allocated = 1;
      size_t left = rest;
      while (left > 0 && result.load() == StreamResult::ok) {
        std::optional<Chunk> buffer;
        if (allocated < kBuffersInFlight) {
          buffer = allocateChunk(bufferSize);
          if (buffer) ++allocated;
        }
        if (!buffer) buffer = spare.pop();
        if (!buffer) break;
        size_t size = std::min(left, bufferSize);
        buffer = readChunk(source, std::move(*buffer), size);
        if (!buffer) {
          fail(StreamResult::readFailed);
          break;
        }
        if (buffer->size < size) {
          fail(StreamResult::endedEarly);
          break;
        }
        left -= size;
        if (!read.push(std::move(*buffer))) break;
      }
      read.close();
    });
    writer = std::thread([&] {
      while (std::optional<Chunk> chunk = decrypted.pop()) {
        if (result.load() != StreamResult::ok) break;
        if (!sink.write(chunk->span())) {
          fail(StreamResult::writeFailed);
          break;
        }
        if (!spare.push(std::move(*chunk))) break;
      }
      // Wake a reader waiting for a spare buffer after a failure.
      spare.close();
    });
  }

  while (std::optional<Chunk> chunk = read.pop()) {
    if (result.load() != StreamResult::ok) break;
    pool.decrypt(chunk->span());
    if (!decrypted.push(std::move(*chunk))) break;
  }
  decrypted.close();
  writer.join();
  // After a failure the reader may wait for a spare buffer or to push one more
  // chunk: closing both channels releases it.
  spare.close();
  read.close();
  reader.join();
  return result.load();
}

}  // namespace xrit
