#include "picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace xrit::fixtures {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// One quantisation table for all three components: a gentle ramp from the
// low to the high frequencies.
std::array<uint8_t, 64> quantTable() {
  std::array<uint8_t, 64> q;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) q[y * 8 + x] = static_cast<uint8_t>(4 + 2 * (x + y));
  return q;
}

// A Huffman table in the file's form (code counts by length, symbols) with
// every symbol at the same length. With fewer symbols than codes of that
// length, no code is all ones, as the format requires.
struct HuffmanTable {
  std::array<uint8_t, 16> counts{};
  Bytes symbols;
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> length{};
};

HuffmanTable flatTable(const Bytes& symbols, int bits) {
  HuffmanTable table;
  table.counts[bits - 1] = static_cast<uint8_t>(symbols.size());
  table.symbols = symbols;
  for (size_t i = 0; i < symbols.size(); ++i) {
    table.code[symbols[i]] = static_cast<uint16_t>(i);
    table.length[symbols[i]] = static_cast<uint8_t>(bits);
  }
  return table;
}

HuffmanTable dcTable() {
  Bytes symbols;
  for (uint8_t s = 0; s <= 11; ++s) symbols.push_back(s);
  return flatTable(symbols, 4);
}

HuffmanTable acTable() {
  Bytes symbols = {0x00, 0xF0};  // end of block, run of 16 zeros
  for (int run = 0; run < 16; ++run)
    for (int size = 1; size <= 10; ++size) symbols.push_back(static_cast<uint8_t>(run << 4 | size));
  return flatTable(symbols, 8);
}

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<uint8_t>(byte_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) flushByte();
    }
  }
  void finish() {
    while (filled_ != 0) put(1, 1);
  }

 private:
  void flushByte() {
    out_.push_back(byte_);
    if (byte_ == 0xFF) out_.push_back(0x00);  // byte stuffing
    byte_ = 0;
    filled_ = 0;
  }
  Bytes& out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

int magnitudeBits(int value) {
  int v = std::abs(value), bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

void putValue(BitWriter& bits, int value, int size) {
  if (size == 0) return;
  uint32_t raw =
      value >= 0 ? static_cast<uint32_t>(value) : static_cast<uint32_t>(value + (1 << size) - 1);
  bits.put(raw, size);
}

void putSymbol(BitWriter& bits, const HuffmanTable& table, uint8_t symbol) {
  bits.put(table.code[symbol], table.length[symbol]);
}

// Forward DCT, quantisation and entropy coding of one 8x8 block.
void encodeBlock(BitWriter& bits, const std::array<double, 64>& samples,
                 const std::array<uint8_t, 64>& quant, int& previousDc, const HuffmanTable& dc,
                 const HuffmanTable& ac) {
  std::array<int, 64> coefficients;
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += samples[y * 8 + x] * std::cos((2 * x + 1) * u * std::numbers::pi / 16) *
                 std::cos((2 * y + 1) * v * std::numbers::pi / 16);
      double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1, cv = v == 0 ? std::numbers::sqrt2 / 2 : 1;
      coefficients[v * 8 + u] = static_cast<int>(std::lround(sum * cu * cv / 4 / quant[v * 8 + u]));
    }
  }
  int diff = coefficients[0] - previousDc;
  previousDc = coefficients[0];
  int size = magnitudeBits(diff);
  putSymbol(bits, dc, static_cast<uint8_t>(size));
  putValue(bits, diff, size);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    int value = std::clamp(coefficients[kZigzag[k]], -1023, 1023);
    if (value == 0) {
      ++run;
      continue;
    }
    for (; run >= 16; run -= 16) putSymbol(bits, ac, 0xF0);
    size = magnitudeBits(value);
    putSymbol(bits, ac, static_cast<uint8_t>(run << 4 | size));
    putValue(bits, value, size);
    run = 0;
  }
  if (run > 0) putSymbol(bits, ac, 0x00);
}

void put16(Bytes& out, int value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putHuffmanTable(Bytes& out, uint8_t classAndId, const HuffmanTable& table) {
  out.push_back(classAndId);
  out.insert(out.end(), table.counts.begin(), table.counts.end());
  out.insert(out.end(), table.symbols.begin(), table.symbols.end());
}

struct Rgb {
  double r, g, b;
};

// A planet with oceans, land and cloud bands, lit from the left.
Rgb pixel(int px, int py, int width, int height) {
  double cx = width * 0.5, cy = height * 0.5, radius = height * 0.45;
  double dx = (px - cx) / radius, dy = (py - cy) / radius, d2 = dx * dx + dy * dy;
  if (d2 > 1) {
    uint32_t hash = static_cast<uint32_t>(px) * 73856093u ^ static_cast<uint32_t>(py) * 19349663u;
    bool star = hash % 157 == 0;
    return star ? Rgb{200, 200, 210} : Rgb{4, 6, 16};
  }
  double dz = std::sqrt(1 - d2);
  double light = std::clamp(0.25 + 0.75 * (-0.6 * dx - 0.3 * dy + 0.75 * dz), 0.08, 1.0);
  double land = std::sin(dx * 5.1 + std::sin(dy * 3.3)) * std::cos(dy * 4.2 - dx * 1.7);
  Rgb colour = land > 0.35 ? Rgb{70, 130, 55} : Rgb{20, 60, 150};
  double cloud = std::sin(dy * 14 + std::sin(dx * 6) * 1.8);
  if (cloud > 0.75) colour = Rgb{235, 235, 240};
  return {colour.r * light, colour.g * light, colour.b * light};
}

}  // namespace

std::vector<uint8_t> makeSamplePicture(int width, int height) {
  width = (std::max(width, 8) + 7) / 8 * 8;
  height = (std::max(height, 8) + 7) / 8 * 8;
  const std::array<uint8_t, 64> quant = quantTable();
  const HuffmanTable dc = dcTable(), ac = acTable();

  Bytes out = {0xFF, 0xD8};                                                 // start of image
  out.insert(out.end(), {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,  // JFIF header
                         0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00});
  out.insert(out.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});  // one quantisation table
  for (int k = 0; k < 64; ++k) out.push_back(quant[kZigzag[k]]);
  out.insert(out.end(), {0xFF, 0xC0});  // baseline frame, three components, no subsampling
  put16(out, 17);
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  out.insert(out.end(), {3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
  Bytes tables;
  putHuffmanTable(tables, 0x00, dc);
  putHuffmanTable(tables, 0x10, ac);
  out.insert(out.end(), {0xFF, 0xC4});
  put16(out, static_cast<int>(tables.size()) + 2);
  out.insert(out.end(), tables.begin(), tables.end());
  out.insert(out.end(), {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0});

  BitWriter bits(out);
  int previousDc[3] = {0, 0, 0};
  for (int by = 0; by < height; by += 8) {
    for (int bx = 0; bx < width; bx += 8) {
      std::array<std::array<double, 64>, 3> blocks;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          Rgb c = pixel(bx + x, by + y, width, height);
          blocks[0][y * 8 + x] = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b - 128;
          blocks[1][y * 8 + x] = -0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
          blocks[2][y * 8 + x] = 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
        }
      }
      for (int c = 0; c < 3; ++c) encodeBlock(bits, blocks[c], quant, previousDc[c], dc, ac);
    }
  }
  bits.finish();
  out.insert(out.end(), {0xFF, 0xD9});  // end of image
  return out;
}

}  // namespace xrit::fixtures
