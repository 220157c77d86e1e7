/*
 * Runs the chunked decryption from an in-memory source to an in-memory sink and compares the bytes
 * with one decryption of the whole field. The stream() helper joins the two steps callers must
 * take in order: read the first chunk, then hand it over with the same source, which already
 * stands behind it. Source and sink can be told to stop or fail at a chosen byte. Two tests also
 * set process-wide limits on thread starts and DES objects, which must be lifted again before
 * other code runs.
 */
#include "utils/Tovimar/stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "cipher/des.h"
#include "fixtures.h"

namespace {

using xrit::StreamResult;
using xrit::fixtures::Bytes;

constexpr uint64_t kKey = 0x0123456789ABCDEFull;

// A data field held in memory, delivered in reads of any size; it can fail
// or end early after `limit` bytes.
class MemorySource : public xrit::ChunkSource {
 public:
  // Keeps a reference, so the bytes must outlive the source. The limit is cut to the field's size,
  // which keeps `limit_ - position_` in read() from wrapping below zero.
  explicit MemorySource(const Bytes& bytes, size_t limit = SIZE_MAX, bool failAtLimit = false)
      : bytes_(bytes), limit_(std::min(limit, bytes.size())), failAtLimit_(failAtLimit) {}
  std::optional<size_t> read(uint8_t* data, size_t size) override {
    // A failing read delivers nothing, not even the bytes before the limit: with limit 65 and
    // reads of 64, the first succeeds and the second fails, as 128 > 65. Without the flag the
    // second would give 1 byte and the next 0.
    if (failAtLimit_ && position_ + size > limit_) return std::nullopt;
    size_t n = std::min(size, limit_ - position_);
    // An empty field may have a null data(), which memcpy must not be given even for no bytes.
    if (n != 0) std::memcpy(data, bytes_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  size_t limit_;
  bool failAtLimit_;
  size_t position_ = 0;
};

class MemorySink : public xrit::ChunkSink {
 public:
  explicit MemorySink(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  bool write(std::span<const uint8_t> data) override {
    if (abandoned) written.push_back(0);  // a write after the drop: a fault the tests see
    // A piece that does not fit is refused whole. With a limit of 1281 and pieces of 64, twenty
    // are kept (1280 bytes) and the next is turned away.
    if (written.size() + data.size() > failAfter_) return false;
    written.insert(written.end(), data.begin(), data.end());
    return true;
  }
  void abandon() override { abandoned = true; }
  Bytes written;
  bool abandoned = false;

 private:
  size_t failAfter_;
};

// A first chunk that cannot be read becomes readFailed here, so the tests see one kind of result
// whichever step failed.
StreamResult stream(const Bytes& field, MemorySource& source, MemorySink& sink, size_t chunkSize,
                    unsigned workers, bool overlap = true) {
  xrit::StreamOptions options{chunkSize, workers, overlap};
  std::optional<xrit::Chunk> first = xrit::readFirstChunk(source, field.size(), options);
  if (!first) return StreamResult::readFailed;
  return xrit::decryptStream(std::move(*first), field.size(), source, sink, kKey, options);
}

// The reference: one decryption of the whole field in one buffer, on one thread.
Bytes decryptedWhole(Bytes field) {
  DES des;
  des.setKey(kKey);
  des.decrypt(field.data(), static_cast<int>(field.size()));
  return field;
}

TEST(DecryptStream, GivesExactlyWhatOneWholeDecryptionGives) {
  // Sizes around the block, the chunk and the thread threshold.
  for (size_t chunk : {size_t{64}, size_t{4096}, xrit::kChunkSize}) {
    std::vector<size_t> sizes = {0,
                                 7,
                                 8,
                                 9,
                                 chunk - 8,
                                 chunk - 1,
                                 chunk,
                                 chunk + 1,
                                 chunk + 8,
                                 3 * chunk + 5,
                                 9 * chunk + 8};
    // The real chunk size gets a list of its own, placed around the size at which threads come in.
    if (chunk == xrit::kChunkSize) {
      sizes = {xrit::kThreadThreshold - 8,
               xrit::kThreadThreshold,
               xrit::kThreadThreshold + 3,
               chunk - 8,
               chunk + 8,
               3 * chunk + 5};
    }
    for (size_t size : sizes) {
      // The generator is asked for at least 4 bytes and the result cut to size, which is how sizes
      // such as 0 are reached.
      Bytes field =
          xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(std::max<size_t>(size, 4)), kKey);
      field.resize(size);
      Bytes expected = decryptedWhole(field);
      // Seven workers outnumber the chunks of the small fields: 3 * 64 + 5 bytes make only four.
      for (unsigned workers : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message()
                     << "chunk " << chunk << ", size " << size << ", workers " << workers);
        MemorySource source(field);
        MemorySink sink;
        ASSERT_EQ(stream(field, source, sink, chunk, workers), StreamResult::ok);
        ASSERT_EQ(sink.written, expected);
      }
    }
  }
}

TEST(DecryptStream, RestoresTheClearBytesWithThePartialBlockAsItIs) {
  Bytes clear = xrit::fixtures::jpegLikeData(8 * 100 + 5);
  Bytes field = xrit::fixtures::encrypt(clear, kKey);
  // Makes sure that the encryption changed something; otherwise a stream that merely copied would
  // pass. Of the 805 bytes, 100 blocks are encrypted and the last 5 stay clear.
  EXPECT_NE(field, clear);
  MemorySource source(field);
  MemorySink sink;
  ASSERT_EQ(stream(field, source, sink, 64, 1), StreamResult::ok);
  EXPECT_EQ(sink.written, clear);
}

TEST(DecryptStream, AnInputThatEndsEarlyOrFailsStopsTheStream) {
  Bytes field = xrit::fixtures::jpegLikeData(64 * 10 + 3);
  for (unsigned workers : {1u, 3u}) {
    // The limits fall before any byte, inside the first chunk, on its end, just past it, mid-field
    // and one byte short of the end. Even a stop on a chunk's edge must be noticed, from the size
    // given beforehand.
    for (size_t limit :
         {size_t{0}, size_t{10}, size_t{64}, size_t{65}, size_t{300}, field.size() - 1}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", workers " << workers);
      for (bool overlap : {true, false}) {
        MemorySource shrunk(field, limit);
        MemorySink sink;
        EXPECT_EQ(stream(field, shrunk, sink, 64, workers, overlap), StreamResult::endedEarly);
        EXPECT_LT(sink.written.size(), field.size());
        MemorySource failing(field, limit, true);
        // The sink is used a second time, as only the result counts here.
        EXPECT_EQ(stream(field, failing, sink, 64, workers, overlap), StreamResult::readFailed);
      }
    }
  }
}

TEST(DecryptStream, AFailedWriteStopsTheStreamAndDropsTheOutput) {
  // The write fails at the first piece, mid-field, or at the last piece.
  Bytes field = xrit::fixtures::jpegLikeData(64 * 40 + 5);
  Bytes expected = decryptedWhole(field);
  for (unsigned workers : {1u, 4u}) {
    // Of 2565 bytes, a limit of 2560 lets all forty full chunks through and refuses only the last
    // 5 bytes.
    for (size_t failAfter : {size_t{0}, size_t{64}, size_t{64 * 20 + 1}, size_t{64 * 40}}) {
      for (bool overlap : {true, false}) {
        SCOPED_TRACE(testing::Message() << "fail after " << failAfter << ", workers " << workers
                                        << ", overlap " << overlap);
        MemorySource source(field);
        MemorySink sink(failAfter);
        EXPECT_EQ(stream(field, source, sink, 64, workers, overlap), StreamResult::writeFailed);
        // Dropped at once, with no write after it; what came before was right.
        EXPECT_TRUE(sink.abandoned);
        // Must stop the test on failure, since the comparison below would run past `expected` if
        // too much had been written.
        ASSERT_LE(sink.written.size(), failAfter);
        EXPECT_TRUE(std::equal(sink.written.begin(), sink.written.end(), expected.begin()));
      }
    }
  }
}

TEST(DecryptStream, ThreadsOrCiphersThatCannotBeHadLeaveFewerWorkersAndTheSameResult) {
  // The system refuses threads (a process limit, a container's, memory) or
  // the cipher library refuses a worker's DES object: the field is
  // decrypted all the same, by fewer threads.
  Bytes field = xrit::fixtures::jpegLikeData(64 * 100 + 5);
  // Made before any limit is set, because the reference needs a DES object too. The field was
  // never encrypted, which does not matter: both ways decrypt the same bytes.
  Bytes expected = decryptedWhole(field);
  struct Case {
    int threadStarts;   // threads the system lets start; -1: any number
    int ciphersOpened;  // DES objects made before one is refused; -1: all
  };
  for (Case c :
       {Case{0, -1}, Case{1, -1}, Case{2, -1}, Case{3, -1}, Case{-1, 1}, Case{-1, 3}, Case{1, 2}}) {
    SCOPED_TRACE(testing::Message()
                 << "threads " << c.threadStarts << ", ciphers " << c.ciphersOpened);
    for (bool overlap : {true, false}) {
      MemorySource source(field);
      MemorySink sink;
      xrit::StreamOptions options{64, 4, overlap};
      std::optional<xrit::Chunk> first = xrit::readFirstChunk(source, field.size(), options);
      ASSERT_TRUE(first);
      xrit::limitThreadStartsForTesting(c.threadStarts);
      if (c.ciphersOpened >= 0) DES::failOpensForTesting(c.ciphersOpened, 1);
      StreamResult result =
          xrit::decryptStream(std::move(*first), field.size(), source, sink, kKey, options);
      // Both limits are lifted before the checks, so that a failed one cannot leave them in force
      // for later tests.
      xrit::limitThreadStartsForTesting(-1);
      DES::failOpensForTesting(0, 0);
      EXPECT_EQ(result, StreamResult::ok);
      EXPECT_EQ(sink.written, expected);
    }
  }
}

TEST(DecryptStream, ACipherThatCannotBeSetUpEndsTheStreamBeforeAnyWrite) {
  Bytes field = xrit::fixtures::jpegLikeData(64 * 10);
  for (bool overlap : {true, false}) {
    MemorySource source(field);
    MemorySink sink;
    xrit::StreamOptions options{64, 3, overlap};
    std::optional<xrit::Chunk> first = xrit::readFirstChunk(source, field.size(), options);
    ASSERT_TRUE(first);
    // Set after the first chunk is read, so that the refusal falls inside decryptStream().
    DES::failOpensForTesting(0, 1);  // the calling thread's own
    EXPECT_EQ(xrit::decryptStream(std::move(*first), field.size(), source, sink, kKey, options),
              StreamResult::cipherFailed);
    DES::failOpensForTesting(0, 0);
    EXPECT_TRUE(sink.written.empty());
  }
}

TEST(DecryptWorkersFor, ThreadsOnlyForLargeFieldsAndNoMoreThanTheCpus) {
  EXPECT_EQ(xrit::decryptWorkersFor(0, 15), 1u);
  EXPECT_EQ(xrit::decryptWorkersFor(xrit::kThreadThreshold - 1, 15), 1u);
  // At the threshold itself 3 workers are expected although 15 are allowed, so the number grows
  // with the field; the second argument is only a ceiling, as the 1 GiB cases with 2 and 1 show.
  EXPECT_EQ(xrit::decryptWorkersFor(xrit::kThreadThreshold, 15), 3u);
  EXPECT_EQ(xrit::decryptWorkersFor(size_t{1} << 20, 15), 15u);
  EXPECT_EQ(xrit::decryptWorkersFor(size_t{1} << 30, 2), 2u);
  EXPECT_EQ(xrit::decryptWorkersFor(size_t{1} << 30, 1), 1u);
}

}  // namespace
