#include "utils/Tovimar/stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "cipher/des.h"
#include "utils/Tovimar/threads.h"
#include "utils/common/os/signals.h"

namespace xrit {

namespace {

std::atomic<int> threadStartsLeft{-1};

// Starts `work` on a new thread where one can be had (and, in tests, while
// the thread starts they allow last); nothing else: the stream is then done
// with fewer threads.
template <typename Work>
std::optional<std::thread> startThread(Work&& work) {
  int left = threadStartsLeft.load();
  while (left >= 0) {
    if (left == 0) return std::nullopt;
    if (threadStartsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  std::thread thread = threadIfPossible(std::forward<Work>(work));
  if (!thread.joinable()) return std::nullopt;
  return thread;
}

// Decrypts chunks on up to `workers` threads: the calling one and the others
// started once, each with its own DES object keyed with `key`. Threads and
// DES objects that cannot be had are done without.
class DecryptPool {
 public:
  DecryptPool(uint64_t key, unsigned workers);
  ~DecryptPool();
  DecryptPool(const DecryptPool&) = delete;
  DecryptPool& operator=(const DecryptPool&) = delete;

  // False when not even the calling thread's DES object could be set up.
  bool ok() const { return !ciphers_.empty(); }
  // Why not ok(): memory for the ciphers could not be had.
  bool outOfMemory() const { return outOfMemory_; }

  // Decrypts `data` in place and returns when all of it is done. False when
  // the cipher library refused any of it.
  bool decrypt(std::span<uint8_t> data);

 private:
  void work(unsigned index);
  void prepareSlices(std::span<uint8_t> data);
  void decryptSlices(unsigned worker);
  bool ciphersOk() const;

  static constexpr size_t kSlicesPerWorker = 4;

  unsigned workers_ = 0;
  std::vector<std::unique_ptr<DES>> ciphers_;  // one per worker, keyed once
  bool outOfMemory_ = false;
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

DecryptPool::DecryptPool(uint64_t key, unsigned workers) {
  workers = std::max(workers, 1u);
  try {
    ciphers_.reserve(workers);
    threads_.reserve(workers - 1);
    for (unsigned i = 0; i < workers; ++i) {
      auto cipher = std::make_unique<DES>();
      cipher->setKey(key);
      // A worker whose cipher the library refused is left out; without the
      // calling thread's own, nothing can be decrypted.
      if (!cipher->ok()) {
        outOfMemory_ = cipher->outOfMemory();
        break;
      }
      ciphers_.push_back(std::move(cipher));
    }
  } catch (const std::bad_alloc&) {
    // Fewer workers, then.
    outOfMemory_ = true;
  }
  workers_ = 1;
  for (unsigned i = 1; i < ciphers_.size(); ++i) {
    std::optional<std::thread> thread = startThread([this, i] { work(i); });
    if (!thread) break;
    threads_.push_back(std::move(*thread));
    ++workers_;
  }
  ciphers_.resize(std::min<size_t>(ciphers_.size(), workers_));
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

bool DecryptPool::ciphersOk() const {
  return std::all_of(ciphers_.begin(), ciphers_.end(),
                     [](const std::unique_ptr<DES>& cipher) { return cipher->ok(); });
}

bool DecryptPool::decrypt(std::span<uint8_t> data) {
  if (threads_.empty()) {
    ciphers_[0]->decrypt(data.data(), static_cast<int>(data.size()));
    return ciphers_[0]->ok();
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
  return ciphersOk();
}

}  // namespace

void limitThreadStartsForTesting(int count) { threadStartsLeft.store(count < 0 ? -1 : count); }

unsigned decryptWorkersFor(size_t fieldBytes, unsigned usableCpus) {
  if (fieldBytes < kThreadThreshold || usableCpus < 2) return 1;
  size_t wanted = fieldBytes / kBytesPerWorker;
  return static_cast<unsigned>(std::min<size_t>(wanted, usableCpus));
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

namespace {

// One piece after the other, on the calling thread (and the pool's).
StreamResult decryptSequential(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                               DecryptPool& pool) {
  const size_t bufferSize = first.size;
  size_t left = fieldBytes;
  Chunk chunk = std::move(first);
  for (;;) {
    if (!pool.decrypt(chunk.span())) return StreamResult::cipherFailed;
    if (!sink.write(chunk.span())) {
      sink.abandon();
      return StreamResult::writeFailed;
    }
    left -= chunk.size;
    if (left == 0) return StreamResult::ok;
    size_t size = std::min(left, bufferSize);
    std::optional<Chunk> next = readChunk(source, std::move(chunk), size);
    if (!next) return StreamResult::readFailed;
    if (next->size < size) return StreamResult::endedEarly;
    chunk = std::move(*next);
  }
}

// Reading and writing on threads of their own, decrypting on the calling one
// (and the pool's): the reader fills buffers, the calling thread decrypts
// them, the writer writes them and hands them back to the reader.
class OverlappedStream {
 public:
  OverlappedStream(size_t fieldBytes, size_t bufferSize, ChunkSource& source, ChunkSink& sink,
                   DecryptPool& pool)
      : rest_(fieldBytes - bufferSize),
        bufferSize_(bufferSize),
        source_(source),
        sink_(sink),
        pool_(pool) {}

  // Nothing, and `first` untouched, when the reader or the writer cannot be
  // started: nothing has been read or written then.
  std::optional<StreamResult> run(Chunk& first);

 private:
  void fail(StreamResult why);
  void writeChunks();
  void readChunks();
  std::optional<Chunk> nextBuffer(size_t& allocated);
  void decryptChunks();

  const size_t rest_;  // the bytes after the first chunk
  const size_t bufferSize_;
  ChunkSource& source_;
  ChunkSink& sink_;
  DecryptPool& pool_;
  std::atomic<StreamResult> result_{StreamResult::ok};
  Channel<Chunk> spare_, read_, decrypted_;
};

// The first failure wins; a reader waiting for more input is released.
void OverlappedStream::fail(StreamResult why) {
  StreamResult expected = StreamResult::ok;
  if (result_.compare_exchange_strong(expected, why)) source_.stopWaiting();
}

void OverlappedStream::writeChunks() {
  while (std::optional<Chunk> chunk = decrypted_.pop()) {
    if (result_.load() != StreamResult::ok) break;
    if (!sink_.write(chunk->span())) {
      fail(StreamResult::writeFailed);
      // A full disk: give its room back now, not once the input has ended.
      sink_.abandon();
      break;
    }
    if (!spare_.push(std::move(*chunk))) break;
  }
  // Wake a reader waiting for a spare buffer after a failure.
  spare_.close();
}

// A buffer to read into: a new one while fewer than kBuffersInFlight exist
// (or memory for one can be had), else one the writer is done with.
std::optional<Chunk> OverlappedStream::nextBuffer(size_t& allocated) {
  if (allocated < kBuffersInFlight) {
    if (std::optional<Chunk> buffer = allocateChunk(bufferSize_)) {
      ++allocated;
      return buffer;
    }
  }
  return spare_.pop();
}

void OverlappedStream::readChunks() {
  size_t allocated = 1;  // the first chunk's
  size_t left = rest_;
  while (left > 0 && result_.load() == StreamResult::ok) {
    std::optional<Chunk> buffer = nextBuffer(allocated);
    if (!buffer) break;
    size_t size = std::min(left, bufferSize_);
    buffer = readChunk(source_, std::move(*buffer), size);
    if (!buffer) {
      fail(StreamResult::readFailed);
      break;
    }
    if (buffer->size < size) {
      fail(StreamResult::endedEarly);
      break;
    }
    left -= size;
    if (!read_.push(std::move(*buffer))) break;
  }
  read_.close();
}

void OverlappedStream::decryptChunks() {
  while (std::optional<Chunk> chunk = read_.pop()) {
    if (result_.load() != StreamResult::ok) break;
    if (!pool_.decrypt(chunk->span())) {
      fail(StreamResult::cipherFailed);
      break;
    }
    if (!decrypted_.push(std::move(*chunk))) break;
  }
}

std::optional<StreamResult> OverlappedStream::run(Chunk& first) {
  // The writer starts first: until the reader runs, nothing has been taken
  // from the input, so a reader that cannot be started leaves all as it was.
  std::optional<std::thread> writer = startThread([this] { writeChunks(); });
  if (!writer) return std::nullopt;
  // The first chunk goes ahead of everything the reader brings.
  read_.push(std::move(first));
  std::optional<std::thread> reader = startThread([this] { readChunks(); });
  if (!reader) {
    first = std::move(*read_.pop());
    decrypted_.close();
    writer->join();
    return std::nullopt;
  }
  decryptChunks();
  decrypted_.close();
  writer->join();
  // After a failure the reader may wait for a spare buffer or to push one more
  // chunk: closing both channels releases it.
  spare_.close();
  read_.close();
  reader->join();
  return result_.load();
}

}  // namespace

StreamResult decryptStream(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                           uint64_t key, const StreamOptions& options) {
  if (first.size < std::min(fieldBytes, options.chunkSize)) return StreamResult::endedEarly;
  DecryptPool pool(key, options.workers);
  if (!pool.ok())
    return pool.outOfMemory() ? StreamResult::outOfMemory : StreamResult::cipherFailed;
  if (options.overlap && first.size != fieldBytes) {
    OverlappedStream stream(fieldBytes, first.size, source, sink, pool);
    if (std::optional<StreamResult> result = stream.run(first)) {
      return *result;
    }
  }
  return decryptSequential(std::move(first), fieldBytes, source, sink, pool);
}

}  // namespace xrit
