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
#include "utils/common/file_io.h"

namespace xrit {

namespace {

std::atomic<int> threadStartsLeft{-1};

// Starts `work` on a new thread, with the signals that remove a temporary
// file held back in it, so that they always reach the main thread. Nothing
// when the system refuses to start one.
template <typename Work>
std::optional<std::thread> startThread(Work&& work) {
  int left = threadStartsLeft.load();
  while (left >= 0) {
    if (left == 0) return std::nullopt;
    if (threadStartsLeft.compare_exchange_weak(left, left - 1)) break;
  }
  SignalsHeld held;
  try {
    return std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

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

// Decrypts pieces on up to `workers` threads: the calling one (while it
// waits in work()) and the others started once, each with its own DES object
// keyed with `key`. Each piece is cut into slices of whole blocks, and the
// threads take the next slice of the oldest piece that has one left, so that
// a thread done with one piece goes on with the next at once instead of
// waiting for the others at the end of each piece. Pieces come out whole and
// in the order they went in. Threads and DES objects that cannot be had are
// done without.
class DecryptPool {
 public:
  DecryptPool(uint64_t key, unsigned workers, Channel<Chunk>& decrypted);
  ~DecryptPool();
  DecryptPool(const DecryptPool&) = delete;
  DecryptPool& operator=(const DecryptPool&) = delete;

  // False when not even the calling thread's DES object could be set up.
  bool ok() const { return !ciphers_.empty(); }

  // Queues a piece; it goes on to the `decrypted` channel once all of it is
  // decrypted, after every piece queued before it.
  void submit(Chunk chunk);
  // No more pieces come: work() returns once the queued ones are out.
  void close();
  // Drops the queued pieces and ends work(): the stream has failed.
  void stop();

  // Decrypts beside the other threads until `pieces` pieces in all have gone
  // out, or until close() and every queued piece out, or until stop(). False
  // when the cipher library refused any of it.
  bool work(uint64_t pieces = UINT64_MAX);

 private:
  struct Piece {
    Chunk chunk;
    size_t sliceBytes = 0;
    size_t slices = 0;
    std::atomic<size_t> next{0};      // the next slice to take
    std::atomic<size_t> finished{0};  // slices done
    unsigned holders = 0;             // threads taking its slices, under mutex_
  };

  void run(unsigned worker);
  Piece* takePiece();
  bool decryptPiece(unsigned worker, Piece& piece);
  bool releasePiece(Piece& piece, bool cipherOk);
  bool workDone(uint64_t pieces) const;

  static constexpr size_t kSlicesPerWorker = 4;

  Channel<Chunk>& decrypted_;
  std::vector<std::unique_ptr<DES>> ciphers_;  // one per worker, keyed once
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable sliceReady_;  // for the other threads: a piece queued, a stop
  std::condition_variable progress_;    // for work(): a piece queued or out, a close, a stop
  std::deque<Piece> pieces_;            // in order; a piece stays put until it goes out
  uint64_t out_ = 0;                    // pieces gone out
  unsigned busy_ = 0;                   // threads holding a piece
  bool closed_ = false;
  std::atomic<bool> stopping_{false};
  bool failed_ = false;
};

DecryptPool::DecryptPool(uint64_t key, unsigned workers, Channel<Chunk>& decrypted)
    : decrypted_(decrypted) {
  workers = std::max(workers, 1u);
  try {
    ciphers_.reserve(workers);
    threads_.reserve(workers - 1);
    for (unsigned i = 0; i < workers; ++i) {
      auto cipher = std::make_unique<DES>();
      cipher->setKey(key);
      // A worker whose cipher the library refused is left out; without the
      // calling thread's own, nothing can be decrypted.
      if (!cipher->ok()) break;
      ciphers_.push_back(std::move(cipher));
    }
  } catch (const std::bad_alloc&) {
    // Fewer workers, then.
  }
  size_t started = 1;
  for (unsigned i = 1; i < ciphers_.size(); ++i) {
    std::optional<std::thread> thread = startThread([this, i] { run(i); });
    if (!thread) break;
    threads_.push_back(std::move(*thread));
    ++started;
  }
  ciphers_.resize(std::min(ciphers_.size(), started));
}

DecryptPool::~DecryptPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sliceReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DecryptPool::submit(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Piece& piece = pieces_.emplace_back();
    const size_t workers = ciphers_.size();
    size_t perSlice = (chunk.size + workers * kSlicesPerWorker - 1) / (workers * kSlicesPerWorker);
    piece.sliceBytes = std::max<size_t>(
        DES::kBlockSize, (perSlice + DES::kBlockSize - 1) / DES::kBlockSize * DES::kBlockSize);
    // An empty piece still has one (empty) slice, so that it goes out.
    piece.slices = std::max<size_t>(1, (chunk.size + piece.sliceBytes - 1) / piece.sliceBytes);
    piece.chunk = std::move(chunk);
  }
  sliceReady_.notify_all();
  progress_.notify_all();
}

void DecryptPool::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  progress_.notify_all();
}

void DecryptPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  sliceReady_.notify_all();
  progress_.notify_all();
}

// Under mutex_. The oldest piece with a slice left to take, now held by the
// calling thread; nothing when there is none or the pool stops.
DecryptPool::Piece* DecryptPool::takePiece() {
  if (stopping_) return nullptr;
  for (Piece& piece : pieces_) {
    if (piece.next.load(std::memory_order_relaxed) < piece.slices) {
      ++piece.holders;
      ++busy_;
      return &piece;
    }
  }
  return nullptr;
}

// Takes slices of `piece` until none is left, without the lock: each thread
// takes the next slice, so that a thread held up (by the reader or the
// writer on the same CPUs) leaves its share to the others. False when the
// cipher library refused a slice.
bool DecryptPool::decryptPiece(unsigned worker, Piece& piece) {
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return true;
    size_t slice = piece.next.fetch_add(1, std::memory_order_relaxed);
    if (slice >= piece.slices) return true;
    size_t begin = std::min(slice * piece.sliceBytes, piece.chunk.size);
    // Slices are whole blocks; the last one also takes a trailing partial block.
    size_t end = slice + 1 == piece.slices ? piece.chunk.size : begin + piece.sliceBytes;
    ciphers_[worker]->decrypt(piece.chunk.bytes.get() + begin, static_cast<int>(end - begin));
    if (!ciphers_[worker]->ok()) return false;
    piece.finished.fetch_add(1, std::memory_order_relaxed);
  }
}

// Under mutex_. Lets go of `piece` and sends out the pieces that are done
// and held by no thread, in order. True when that, a failure or a stop
// changed what work() waits for.
bool DecryptPool::releasePiece(Piece& piece, bool cipherOk) {
  --piece.holders;
  --busy_;
  if (!cipherOk) {
    failed_ = true;
    stopping_ = true;
  }
  // After a stop nothing more goes out; work() drops the pieces once no
  // thread holds one.
  if (stopping_) return true;
  bool out = false;
  while (!pieces_.empty() && pieces_.front().holders == 0 &&
         pieces_.front().finished.load(std::memory_order_relaxed) == pieces_.front().slices) {
    // A writer that has failed has closed the channel: the piece is dropped.
    static_cast<void>(decrypted_.push(std::move(pieces_.front().chunk)));
    pieces_.pop_front();
    ++out_;
    out = true;
  }
  return out;
}

// Under mutex_.
bool DecryptPool::workDone(uint64_t pieces) const {
  return stopping_ || out_ >= pieces || (closed_ && pieces_.empty());
}

void DecryptPool::run(unsigned worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Piece* piece = takePiece();
    if (piece == nullptr) {
      if (stopping_) return;
      sliceReady_.wait(lock);
      continue;
    }
    lock.unlock();
    bool cipherOk = decryptPiece(worker, *piece);
    lock.lock();
    if (releasePiece(*piece, cipherOk)) progress_.notify_all();
  }
}

bool DecryptPool::work(uint64_t pieces) {
  std::unique_lock lock(mutex_);
  while (!workDone(pieces)) {
    Piece* piece = takePiece();
    if (piece == nullptr) {
      progress_.wait(lock);
      continue;
    }
    lock.unlock();
    bool cipherOk = decryptPiece(0, *piece);
    lock.lock();
    releasePiece(*piece, cipherOk);
  }
  if (stopping_) {
    // The pieces other threads hold are theirs until they let go of them.
    progress_.wait(lock, [&] { return busy_ == 0; });
    pieces_.clear();
  }
  return !failed_;
}

}  // namespace

void limitThreadStartsForTesting(int count) { threadStartsLeft.store(count < 0 ? -1 : count); }

unsigned decryptWorkersFor(size_t fieldBytes, unsigned usableCpus) {
  if (fieldBytes < kThreadThreshold || usableCpus < 2) return 1;
  size_t wanted = fieldBytes / kBytesPerWorker;
  return static_cast<unsigned>(std::min<size_t>(wanted, usableCpus));
}

namespace {

// Buffers in flight: one being read, two being decrypted (so that a thread
// done with its share of one piece goes on with the next), one being
// written, and one spare so that a slow stage does not stall the others at
// once.
constexpr size_t kBuffersInFlight = 5;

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
                               DecryptPool& pool, Channel<Chunk>& decrypted) {
  const size_t bufferSize = first.size;
  size_t left = fieldBytes;
  uint64_t pieces = 0;
  Chunk chunk = std::move(first);
  for (;;) {
    pool.submit(std::move(chunk));
    if (!pool.work(++pieces)) return StreamResult::cipherFailed;
    chunk = std::move(*decrypted.pop());  // out, so there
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

// Reading and writing on threads of their own, decrypting on this one (and
// the pool's). Nothing, and `first` untouched, when those threads cannot be
// started: nothing has been read or written then.
std::optional<StreamResult> decryptOverlapped(Chunk& first, size_t fieldBytes, ChunkSource& source,
                                              ChunkSink& sink, DecryptPool& pool,
                                              Channel<Chunk>& decrypted) {
  std::atomic<StreamResult> result{StreamResult::ok};
  Channel<Chunk> spare;
  // The first failure wins; the pool drops what it holds, and a reader
  // waiting for more input is released.
  auto fail = [&](StreamResult why) {
    StreamResult expected = StreamResult::ok;
    if (!result.compare_exchange_strong(expected, why)) return;
    pool.stop();
    source.stopWaiting();
  };
  const size_t bufferSize = first.size;
  const size_t rest = fieldBytes - first.size;

  // The writer starts first: until the reader runs, nothing has been taken
  // from the input, so a reader that cannot be started leaves all as it was.
  std::optional<std::thread> writer = startThread([&] {
    while (std::optional<Chunk> chunk = decrypted.pop()) {
      if (result.load() != StreamResult::ok) break;
      if (!sink.write(chunk->span())) {
        fail(StreamResult::writeFailed);
        // A full disk: give its room back now, not once the input has ended.
        sink.abandon();
        break;
      }
      if (!spare.push(std::move(*chunk))) break;
    }
    // Wake a reader waiting for a spare buffer after a failure.
    spare.close();
  });
  if (!writer) return std::nullopt;
  std::optional<std::thread> reader = startThread([&] {
    // The first chunk goes ahead of everything the reader brings.
    pool.submit(std::move(first));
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
      pool.submit(std::move(*buffer));
    }
    pool.close();
  });
  if (!reader) {
    decrypted.close();
    writer->join();
    return std::nullopt;
  }

  if (!pool.work()) fail(StreamResult::cipherFailed);
  decrypted.close();
  writer->join();
  // After a failure the reader may wait for a spare buffer: closing the
  // channel releases it.
  spare.close();
  reader->join();
  return result.load();
}

}  // namespace

StreamResult decryptStream(Chunk first, size_t fieldBytes, ChunkSource& source, ChunkSink& sink,
                           uint64_t key, const StreamOptions& options) {
  if (first.size < std::min(fieldBytes, options.chunkSize)) return StreamResult::endedEarly;
  Channel<Chunk> decrypted;
  DecryptPool pool(key, options.workers, decrypted);
  if (!pool.ok()) return StreamResult::cipherFailed;
  if (options.overlap && first.size != fieldBytes) {
    if (std::optional<StreamResult> result =
            decryptOverlapped(first, fieldBytes, source, sink, pool, decrypted)) {
      return *result;
    }
  }
  return decryptSequential(std::move(first), fieldBytes, source, sink, pool, decrypted);
}

}  // namespace xrit
