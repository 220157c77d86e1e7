#include "utils/Tovimar/assembly/png_writer.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace xrit {

namespace {

// The size of the IDAT chunks, fixed so that they do not follow a
// library's default.
constexpr size_t kChunkBytes = 1 << 16;

constexpr char kSinkRefused[] = "the picture's file takes no more bytes";

// --- 8 bits: the PNG and its deflate stream written here ---
//
// A received 8-bit picture is sensor noise over the planet and long runs of
// black around it: with the up filter, a filtered line holds few matches
// worth a search, and zlib's cheapest strategy that finds runs (Z_RLE) spent
// most of its time tallying symbols and emitting its blocks. This encoder
// does what that strategy does, a run of one byte as a match at distance 1,
// every other byte a literal, in blocks with Huffman codes of their own:
// each block's bytes counted, its runs found eight bytes at a time, then its
// codes written. On a drawn full disk of 2200 x 2200 it takes 12 ms of one
// core against zlib's 42, for a picture the same size within 1 %
// (bench/picture_bench.cc). Its output depends on the lines alone, never on
// a library's version or the system.

// A block holds this many filtered bytes (the lines that reach it): its
// codes follow the lines it covers, and its tables cost a few
// hundred bytes.
constexpr size_t kBlockBytes = 1 << 16;
// The shortest run taken as a match is deflate's shortest, 3 bytes: the
// look for one below compares three.
constexpr size_t kLongestRun = 258;

constexpr int kLiteralSymbols = 286;  // literals, end of block, 29 lengths
constexpr int kDistanceSymbols = 30;
constexpr int kLengthCodeSymbols = 19;  // of the code lengths
constexpr int kEndOfBlock = 256;

// Deflate's code of each match length 3 to 258 (RFC 1951, 3.2.5): its
// symbol and extra bits.
struct LengthCode {
  uint16_t symbol = 0;
  uint8_t extraBits = 0;
  uint16_t extra = 0;
};

constexpr std::array<LengthCode, kLongestRun + 1> kLengthCodes = [] {
  constexpr uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr uint8_t extraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, kLongestRun + 1> codes{};
  int code = 0;
  for (size_t length = 3; length <= kLongestRun; ++length) {
    while (code + 1 < 29 && base[code + 1] <= length) ++code;
    codes[length] = {static_cast<uint16_t>(kEndOfBlock + 1 + code), extraBits[code],
                     static_cast<uint16_t>(length - base[code])};
  }
  return codes;
}();

// The order in which a block's header gives the code lengths' own lengths.
constexpr uint8_t kLengthCodeOrder[kLengthCodeSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman code lengths of at most `limit` bits for `frequencies` (changed:
// a code needs two symbols, so where fewer than two occur the first unused
// ones are counted once), 0 for a symbol that does not occur.
void codeLengths(uint32_t* frequencies, int count, int limit, uint8_t* lengths) {
  int occurring = 0;
  for (int s = 0; s < count; ++s) occurring += frequencies[s] != 0;
  for (int s = 0; s < count && occurring < 2; ++s) {
    if (frequencies[s] == 0) {
      frequencies[s] = 1;
      ++occurring;
    }
  }
  // The occurring symbols by frequency, the rarest first (ties by symbol).
  std::array<std::pair<uint32_t, uint16_t>, kLiteralSymbols> order{};
  int n = 0;
  for (int s = 0; s < count; ++s) {
    if (frequencies[s] != 0) order[n++] = {frequencies[s], static_cast<uint16_t>(s)};
  }
  std::sort(order.begin(), order.begin() + n);
  // The depth of each in a minimum-redundancy code, computed in place
  // (Moffat and Katajainen): A holds weights, then parents, then depths.
  std::array<uint32_t, kLiteralSymbols> a{};
  for (int i = 0; i < n; ++i) a[i] = order[i].first;
  a[0] += a[1];
  int root = 0, leaf = 2;
  for (int next = 1; next < n - 1; ++next) {
    if (leaf >= n || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= n || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  int available = 1, used = 0, next = n - 1;
  uint32_t depth = 0;
  root = n - 2;
  while (available > 0) {
    while (root >= 0 && a[root] == depth) {
      ++used;
      --root;
    }
    while (available > used) {
      a[next--] = depth;
      --available;
    }
    available = 2 * used;
    ++depth;
    used = 0;
  }
  // The count of codes of each length, those longer than `limit` made
  // `limit` long and the code made whole again by lengthening shorter ones.
  std::array<uint32_t, 64> ofLength{};
  for (int i = 0; i < n; ++i) ++ofLength[std::min<uint32_t>(a[i], 63)];
  for (int l = limit + 1; l < 64; ++l) {
    ofLength[limit] += ofLength[l];
    ofLength[l] = 0;
  }
  uint64_t total = 0;
  for (int l = 1; l <= limit; ++l) total += uint64_t{ofLength[l]} << (limit - l);
  while (total > (uint64_t{1} << limit)) {
    --ofLength[limit];
    for (int l = limit - 1; l > 0; --l) {
      if (ofLength[l] != 0) {
        --ofLength[l];
        ofLength[l + 1] += 2;
        break;
      }
    }
    --total;
  }
  // The longest codes to the rarest symbols.
  std::fill(lengths, lengths + count, uint8_t{0});
  int rarest = 0;
  for (int l = limit; l >= 1; --l) {
    for (uint32_t k = 0; k < ofLength[l]; ++k) lengths[order[rarest++].second] = uint8_t(l);
  }
}

// The canonical codes of `lengths`, bit-reversed: deflate sends a code's
// first bit first, and bits go out from the low end.
void canonicalCodes(const uint8_t* lengths, int count, uint16_t* codes) {
  uint16_t ofLength[16] = {};
  for (int s = 0; s < count; ++s) ++ofLength[lengths[s]];
  ofLength[0] = 0;
  uint16_t next[16] = {};
  uint32_t code = 0;
  for (int l = 1; l < 16; ++l) {
    code = (code + ofLength[l - 1]) << 1;
    next[l] = static_cast<uint16_t>(code);
  }
  for (int s = 0; s < count; ++s) {
    const int length = lengths[s];
    if (length == 0) {
      codes[s] = 0;
      continue;
    }
    uint32_t value = next[length]++, reversed = 0;
    for (int b = 0; b < length; ++b) reversed |= ((value >> b) & 1u) << (length - 1 - b);
    codes[s] = static_cast<uint16_t>(reversed);
  }
}

void putBigEndian(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Bytes whose room is not filled in before they are written: a line and a
// block's codes are written over it at once.
class ByteBuffer {
 public:
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
  // Room for `count` bytes more, not counted yet.
  uint8_t* room(size_t count) {
    if (size_ + count > capacity_) {
      const size_t capacity = std::max(size_ + count, 2 * capacity_);
      auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
      if (size_ != 0) std::memcpy(bigger.get(), bytes_.get(), size_);
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    }
    return bytes_.get() + size_;
  }
  // `count` bytes more, written (or to be written) from room().
  uint8_t* grow(size_t count) {
    uint8_t* at = room(count);
    size_ += count;
    return at;
  }
  void setSize(size_t size) { size_ = size; }  // at most the room given
  void push(uint8_t byte) { *grow(1) = byte; }
  void putBigEndian(uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) push(static_cast<uint8_t>(value >> shift));
  }
  void dropFront(size_t count) {
    if (count != 0 && count < size_)
      std::memmove(bytes_.get(), bytes_.get() + count, size_ - count);
    size_ -= count;
  }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0, capacity_ = 0;
};

class EightBitPng {
 public:
  EightBitPng(uint32_t width, uint32_t height, PngWriter::ByteSink sink)
      : width_(width), height_(height), sink_(std::move(sink)), previous_(width, 0) {
    pending_.room(kBlockBytes + width + 1);
  }

  // The signature and IHDR.
  bool start() {
    static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!send(std::span<const uint8_t>(signature))) return false;
    std::vector<uint8_t> header;
    putBigEndian(header, width_);
    putBigEndian(header, height_);
    header.insert(header.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, filters, no interlace
    if (!chunk("IHDR", header)) return false;
    // The zlib stream's header: deflate with a window of 32 KiB, the
    // fastest kind of compression, no dictionary.
    compressed_.push(0x78);
    compressed_.push(0x01);
    return true;
  }

  // A line of `samples` (each 255 at most, else false and `above` the
  // first larger one), or of zeros where `samples` is empty, filtered "up".
  bool line(std::span<const uint16_t> samples, uint16_t& above) {
    uint8_t* out = pending_.grow(1 + size_t{width_});
    uint8_t* previous = previous_.data();
    // The first line has no line above it: filter "none", the same bytes.
    out[0] = first_ ? 0 : 2;
    first_ = false;
    ++out;
    // The width in a local: a member might change through `out`, for all
    // the compiler knows, and the loops would go one sample at a time.
    const size_t width = width_;
    if (samples.empty()) {
      for (size_t i = 0; i < width; ++i) {
        out[i] = static_cast<uint8_t>(-previous[i]);
        previous[i] = 0;
      }
    } else {
      const uint16_t* in = samples.data();
      uint16_t any = 0;
      for (size_t i = 0; i < width; ++i) {
        const uint16_t sample = in[i];
        any |= sample;
        const auto value = static_cast<uint8_t>(sample);
        out[i] = static_cast<uint8_t>(value - previous[i]);
        previous[i] = value;
      }
      if (any > 0xFF) {
        above = *std::find_if(samples.begin(), samples.end(), [](uint16_t s) { return s > 0xFF; });
        return false;
      }
    }
    if (pending_.size() >= kBlockBytes) return block(false) && sendFullChunks(false);
    return true;
  }

  // A text chunk, before the first line.
  bool text(std::span<const uint8_t> data) { return chunk("tEXt", data); }

  // After the last line: the last block, the stream's checksum, IEND.
  bool end() {
    if (!block(true)) return false;
    if (bitCount_ > 0) compressed_.push(static_cast<uint8_t>(bits_));
    compressed_.putBigEndian(adler_);
    return sendFullChunks(true) && chunk("IEND", {});
  }

 private:
  // A run of the byte before it, 3 to 258 long: a match at distance 1.
  struct Run {
    uint32_t at;
    uint16_t length;
  };

  // Eight bytes, the first in the low end.
  static uint64_t load64(const uint8_t* bytes) {
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, bytes, sizeof value);
    } else {
      for (int b = 0; b < 8; ++b) value |= uint64_t{bytes[b]} << (8 * b);
    }
    return value;
  }

  // The counts of the bytes of `data` into `literals`: four tables, so
  // that a byte repeated does not wait for its own count.
  static void countBytes(const uint8_t* data, size_t size, uint32_t* literals) {
    uint32_t counts[4][256] = {};
    size_t k = 0;
    for (; k + 4 <= size; k += 4) {
      ++counts[0][data[k]];
      ++counts[1][data[k + 1]];
      ++counts[2][data[k + 2]];
      ++counts[3][data[k + 3]];
    }
    for (; k < size; ++k) ++counts[0][data[k]];
    for (int b = 0; b < 256; ++b)
      literals[b] += counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
  }

  // The runs of `data` into runs_, in order. The first byte is a literal;
  // a run starts wherever three bytes repeat the one before.
  void findRuns(const uint8_t* data, size_t size) {
    runs_.clear();
    constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7F, kHigh = 0x8080808080808080;
    size_t i = 1;  // past the last run, or the first byte
    while (i < size) {
      // The next place p >= i whose three bytes repeat the one before:
      // eight at a time, a byte's top bit set where it equals the one
      // before it, and the places with three such in a row.
      size_t p = i;
      bool found = false;
      while (p + 8 <= size) {
        const uint64_t differ = load64(data + p) ^ load64(data + p - 1);
        const uint64_t equal = ~(((differ & kLow) + kLow) | differ) & kHigh;
        const uint64_t starts = equal & (equal >> 8) & (equal >> 16);  // places 0 to 5
        if (starts != 0) {
          p += static_cast<size_t>(std::countr_zero(starts)) / 8;
          found = true;
          break;
        }
        p += 6;
      }
      if (!found) {
        while (p + 3 <= size && !(data[p] == data[p - 1] && data[p + 1] == data[p - 1] &&
                                  data[p + 2] == data[p - 1])) {
          ++p;
        }
        if (p + 3 > size) return;
      }
      const uint8_t byte = data[p - 1];
      const size_t end = std::min(size, p + kLongestRun);
      size_t j = p + 3;
      const uint64_t repeated = byte * 0x0101010101010101u;
      while (j + 8 <= end) {
        const uint64_t differ = load64(data + j) ^ repeated;
        if (differ != 0) {
          j += static_cast<size_t>(std::countr_zero(differ)) / 8;
          break;
        }
        j += 8;
      }
      while (j < end && data[j] == byte) ++j;
      runs_.push_back({static_cast<uint32_t>(p), static_cast<uint16_t>(j - p)});
      i = j;
    }
  }

  // Bits out from the low end: a put stores eight bytes and keeps the
  // bits of the last byte not yet whole, so the buffer needs 8 bytes of
  // room past the end.
  struct Bits {
    uint64_t bits;
    unsigned count;
    uint8_t* out;
    void put(uint64_t value, unsigned n) {
      bits |= value << count;
      count += n;
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &bits, sizeof bits);
      } else {
        for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(bits >> (8 * b));
      }
      out += count >> 3;
      bits >>= count & ~7u;
      count &= 7;
    }
  };

  // The pending lines as one deflate block with codes of its own.
  bool block(bool last) {
    const uint8_t* data = pending_.data();
    const size_t size = pending_.size();
    // Room for the block: its header and at most 15 bits a byte.
    Bits out{bits_, bitCount_, compressed_.room(2 * size + 1024)};
    auto put = [&out](uint64_t value, unsigned n) { out.put(value, n); };
    auto done = [&] {
      bits_ = out.bits;
      bitCount_ = out.count;
      compressed_.setSize(static_cast<size_t>(out.out - compressed_.data()));
    };
    uint32_t literals[kLiteralSymbols] = {}, distances[kDistanceSymbols] = {};
    // Every byte counted as a literal, then those of the runs taken off.
    countBytes(data, size, literals);
    findRuns(data, size);
    for (const Run& run : runs_) {
      literals[data[run.at - 1]] -= run.length;
      ++literals[kLengthCodes[run.length].symbol];
    }
    const auto runs = static_cast<uint32_t>(runs_.size());
    literals[kEndOfBlock] = 1;
    distances[0] = runs;  // a run's distance is 1
    uint8_t literalLengths[kLiteralSymbols], distanceLengths[kDistanceSymbols];
    codeLengths(literals, kLiteralSymbols, 15, literalLengths);
    codeLengths(distances, kDistanceSymbols, 15, distanceLengths);
    uint16_t literalCodes[kLiteralSymbols], distanceCodes[kDistanceSymbols];
    canonicalCodes(literalLengths, kLiteralSymbols, literalCodes);
    canonicalCodes(distanceLengths, kDistanceSymbols, distanceCodes);

    int literalCount = kLiteralSymbols, distanceCount = kDistanceSymbols;
    while (literalCount > 257 && literalLengths[literalCount - 1] == 0) --literalCount;
    while (distanceCount > 1 && distanceLengths[distanceCount - 1] == 0) --distanceCount;
    // The code lengths of both, in one sequence with runs coded (16: the
    // length before 3 to 6 times, 17: 3 to 10 zeros, 18: 11 to 138).
    uint8_t sequence[kLiteralSymbols + kDistanceSymbols];
    std::copy(literalLengths, literalLengths + literalCount, sequence);
    std::copy(distanceLengths, distanceLengths + distanceCount, sequence + literalCount);
    const int sequenceLength = literalCount + distanceCount;
    struct LengthToken {
      uint8_t symbol, extra;
    };
    std::array<LengthToken, kLiteralSymbols + kDistanceSymbols> lengthTokens;
    int tokenCount = 0;
    uint32_t lengthFrequencies[kLengthCodeSymbols] = {};
    auto emit = [&](uint8_t symbol, uint8_t extra) {
      lengthTokens[tokenCount++] = {symbol, extra};
      ++lengthFrequencies[symbol];
    };
    for (int i = 0; i < sequenceLength;) {
      const uint8_t value = sequence[i];
      int repeat = 1;
      while (i + repeat < sequenceLength && sequence[i + repeat] == value) ++repeat;
      i += repeat;
      if (value == 0) {
        while (repeat >= 11) {
          const int take = std::min(repeat, 138);
          emit(18, static_cast<uint8_t>(take - 11));
          repeat -= take;
        }
        if (repeat >= 3) {
          emit(17, static_cast<uint8_t>(repeat - 3));
          repeat = 0;
        }
      } else {
        emit(value, 0);
        --repeat;
        while (repeat >= 3) {
          const int take = std::min(repeat, 6);
          emit(16, static_cast<uint8_t>(take - 3));
          repeat -= take;
        }
      }
      while (repeat-- > 0) emit(value, 0);
    }
    uint8_t lengthLengths[kLengthCodeSymbols];
    uint16_t lengthCodes[kLengthCodeSymbols];
    codeLengths(lengthFrequencies, kLengthCodeSymbols, 7, lengthLengths);
    canonicalCodes(lengthLengths, kLengthCodeSymbols, lengthCodes);
    int lengthCount = kLengthCodeSymbols;
    while (lengthCount > 4 && lengthLengths[kLengthCodeOrder[lengthCount - 1]] == 0) --lengthCount;

    put(last ? 1 : 0, 1);
    put(2, 2);  // Huffman codes of its own
    put(static_cast<uint64_t>(literalCount - 257), 5);
    put(static_cast<uint64_t>(distanceCount - 1), 5);
    put(static_cast<uint64_t>(lengthCount - 4), 4);
    for (int i = 0; i < lengthCount; ++i) put(lengthLengths[kLengthCodeOrder[i]], 3);
    for (int i = 0; i < tokenCount; ++i) {
      const LengthToken token = lengthTokens[i];
      put(lengthCodes[token.symbol], lengthLengths[token.symbol]);
      if (token.symbol >= 16) put(token.extra, token.symbol == 16 ? 2 : token.symbol == 17 ? 3 : 7);
    }
    const uint64_t distanceCode = distanceCodes[0];
    const unsigned distanceBits = distanceLengths[0];
    // The literals two at a time (30 bits at most), and the runs.
    auto literalsUpTo = [&](size_t at, size_t end) {
      for (; at + 2 <= end; at += 2) {
        const uint8_t first = data[at], second = data[at + 1];
        put(literalCodes[first] | uint64_t{literalCodes[second]} << literalLengths[first],
            unsigned{literalLengths[first]} + literalLengths[second]);
      }
      if (at < end) put(literalCodes[data[at]], literalLengths[data[at]]);
    };
    size_t at = 0;
    for (const Run& run : runs_) {
      literalsUpTo(at, run.at);
      const LengthCode& code = kLengthCodes[run.length];
      const unsigned bits = literalLengths[code.symbol];
      put(literalCodes[code.symbol] | uint64_t{code.extra} << bits, bits + code.extraBits);
      put(distanceCode, distanceBits);
      at = size_t{run.at} + run.length;
    }
    literalsUpTo(at, size);
    put(literalCodes[kEndOfBlock], literalLengths[kEndOfBlock]);
    done();
    adler_ = static_cast<uint32_t>(adler32_z(adler_, data, size));
    pending_.clear();
    return true;
  }

  // The IDAT chunks of the compressed bytes, each kChunkBytes long; with
  // `all`, the rest too.
  bool sendFullChunks(bool all) {
    size_t sent = 0;
    while (compressed_.size() - sent >= kChunkBytes || (all && compressed_.size() > sent)) {
      const size_t size = std::min(kChunkBytes, compressed_.size() - sent);
      if (!chunk("IDAT", compressed_.bytes().subspan(sent, size))) return false;
      sent += size;
    }
    compressed_.dropFront(sent);
    return true;
  }

  // A chunk: its length, type, data and CRC, in one call of the sink.
  bool chunk(const char (&type)[5], std::span<const uint8_t> data) {
    chunkBytes_.clear();
    putBigEndian(chunkBytes_, static_cast<uint32_t>(data.size()));
    chunkBytes_.insert(chunkBytes_.end(), type, type + 4);
    chunkBytes_.insert(chunkBytes_.end(), data.begin(), data.end());
    const uLong crc = crc32_z(0, chunkBytes_.data() + 4, chunkBytes_.size() - 4);
    putBigEndian(chunkBytes_, static_cast<uint32_t>(crc));
    return send(chunkBytes_);
  }

  bool send(std::span<const uint8_t> bytes) {
    if (sink_(bytes)) return true;
    message = kSinkRefused;
    return false;
  }

 public:
  std::string message;

 private:
  uint32_t width_, height_;
  PngWriter::ByteSink sink_;
  std::vector<uint8_t> previous_;  // the line before, as samples
  ByteBuffer pending_;             // filtered lines not in a block yet
  ByteBuffer compressed_;          // the stream not in a chunk yet
  std::vector<uint8_t> chunkBytes_;
  std::vector<Run> runs_;  // of the block being written
  bool first_ = true;
  uint32_t adler_ = 1;  // of the filtered lines
  uint64_t bits_ = 0;   // of the last byte, not yet whole
  unsigned bitCount_ = 0;
};

// --- 16 bits: libpng and zlib ---
//
// Chosen by measuring zlib levels 1 to 6 with each filter on a full disk
// with a little sensor noise, 2750 x 2750 at 16 bits, and zlib's
// strategies on it and on the same disk with black space around the
// planet (bench/picture_bench.cc). Level 2 with the sub filter writes the
// picture in about 75 ms on one core; level 3 takes half as long again for
// one 15 % smaller, the up filter and the strategies that look for no
// matches (run lengths, Huffman codes only) give pictures larger by a half
// or more: the two bytes of a sample interleave, and the low ones are
// noise.
constexpr int kSixteenBitLevel = 2;
constexpr int kSixteenBitStrategy = Z_DEFAULT_STRATEGY;
constexpr int kSixteenBitFilters = PNG_FILTER_SUB;

// libpng reports an error by a jump out of the library (longjmp). Each call
// into it is made from a function below that holds nothing needing
// destruction and whose setjmp the jump lands on; the sink takes its bytes
// in writeBytes, which returns before any jump.
struct Session {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriter::ByteSink sink;
  std::vector<uint8_t> row;
  char message[256] = {};
  uint32_t width = 0, height = 0;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

void writeBytes(png_structp png, png_bytep data, size_t size) {
  auto* session = static_cast<Session*>(png_get_io_ptr(png));
  if (!session->sink(std::span<const uint8_t>(data, size))) png_error(png, kSinkRefused);
}

void failWith(png_structp png, png_const_charp message) {
  auto* session = static_cast<Session*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

bool start(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_set_write_fn(session->png, session, writeBytes, nullptr);
  png_set_compression_level(session->png, kSixteenBitLevel);
  png_set_compression_strategy(session->png, kSixteenBitStrategy);
  png_set_compression_buffer_size(session->png, kChunkBytes);
  png_set_filter(session->png, PNG_FILTER_TYPE_BASE, kSixteenBitFilters);
  png_set_IHDR(session->png, session->info, session->width, session->height, 16,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(session->png, session->info);
  return true;
}

bool writeRow(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_row(session->png, session->row.data());
  return true;
}

bool writeChunk(Session* session, const char* type, std::span<const uint8_t> data) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_chunk(session->png, reinterpret_cast<png_const_bytep>(type), data.data(), data.size());
  return true;
}

bool end(Session* session) {
  if (setjmp(png_jmpbuf(session->png))) return false;
  png_write_end(session->png, nullptr);
  return true;
}

}  // namespace

struct PngWriter::State {
  std::unique_ptr<EightBitPng> eight;  // 8 bits
  std::unique_ptr<Session> sixteen;    // 16 bits
  bool failed = false;
  bool finished = false;
  uint32_t width = 0, height = 0;
};

PngWriter::PngWriter(uint32_t width, uint32_t height, int bitDepth, ByteSink sink)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.width = width;
  state.height = height;
  if (bitDepth != 8 && bitDepth != 16) {
    problem_ = "a PNG of " + std::to_string(bitDepth) + " bits a sample";
  } else if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) {
    problem_ = "a PNG of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  } else if (bitDepth == 8) {
    state.eight = std::make_unique<EightBitPng>(width, height, std::move(sink));
    if (!state.eight->start()) problem_ = state.eight->message;
  } else {
    state.sixteen = std::make_unique<Session>();
    Session& session = *state.sixteen;
    session.sink = std::move(sink);
    session.width = width;
    session.height = height;
    session.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &session, failWith, ignoreWarning);
    // libpng's own limit is a million lines; a picture of 255 segments of
    // tall strips has more, and PNG allows 2^31 - 1.
    if (session.png) png_set_user_limits(session.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    if (session.png) session.info = png_create_info_struct(session.png);
    if (!session.info) {
      problem_ = "out of memory";
    } else {
      session.row.resize(size_t(width) * 2);
      if (!start(&session)) problem_ = session.message;
    }
  }
  state.failed = !problem_.empty();
}

PngWriter::~PngWriter() = default;

bool PngWriter::writeLine(std::span<const uint16_t> samples) {
  State& state = *state_;
  if (state.failed) return false;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (state.finished || linesWritten_ == state.height) {
    return fail("a line beyond the picture's " + std::to_string(state.height));
  }
  if (samples.size() != state.width) {
    return fail("a line of " + std::to_string(samples.size()) + " samples in a picture " +
                std::to_string(state.width) + " wide");
  }
  if (state.eight) {
    uint16_t above = 0;
    if (!state.eight->line(samples, above)) {
      return fail(above != 0 ? "the sample " + std::to_string(above) + " in an 8-bit picture"
                             : state.eight->message);
    }
  } else {
    Session& session = *state.sixteen;
    for (size_t i = 0; i < samples.size(); ++i) {
      session.row[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      session.row[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
    if (!writeRow(&session)) return fail(session.message);
  }
  ++linesWritten_;
  return true;
}

bool PngWriter::writeBlackLine() {
  State& state = *state_;
  if (state.failed) return false;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (state.finished || linesWritten_ == state.height) {
    return fail("a line beyond the picture's " + std::to_string(state.height));
  }
  if (state.eight) {
    uint16_t above = 0;
    if (!state.eight->line({}, above)) return fail(state.eight->message);
  } else {
    Session& session = *state.sixteen;
    std::fill(session.row.begin(), session.row.end(), uint8_t{0});
    if (!writeRow(&session)) return fail(session.message);
  }
  ++linesWritten_;
  return true;
}

bool PngWriter::finish() {
  State& state = *state_;
  if (state.failed) return false;
  if (state.finished) return true;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (linesWritten_ != state.height) {
    return fail("only " + std::to_string(linesWritten_) + " of the picture's " +
                std::to_string(state.height) + " lines");
  }
  if (state.eight) {
    if (!state.eight->end()) return fail(state.eight->message);
  } else if (!end(state.sixteen.get())) {
    return fail(state.sixteen->message);
  }
  state.finished = true;
  return true;
}

// Written as a chunk of its own (the chunks so far are the signature and
// IHDR, the rows not begun), so that it stands before the first IDAT,
// where a reader finds it without reading the picture.
bool PngWriter::writeText(std::string_view keyword, std::string_view text) {
  State& state = *state_;
  if (state.failed) return false;
  auto fail = [&](std::string problem) {
    state.failed = true;
    problem_ = std::move(problem);
    return false;
  };
  if (linesWritten_ != 0) return fail("a text chunk after the picture's first line");
  auto printable = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= ' ' && c <= '~'; });
  };
  if (keyword.empty() || keyword.size() > 79 || !printable(keyword) || !printable(text) ||
      keyword.front() == ' ' || keyword.back() == ' ') {
    return fail("a text chunk of characters it cannot hold");
  }
  std::vector<uint8_t> data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  if (state.eight) {
    if (!state.eight->text(data)) return fail(state.eight->message);
  } else if (!writeChunk(state.sixteen.get(), "tEXt", data)) {
    return fail(state.sixteen->message);
  }
  return true;
}

}  // namespace xrit
