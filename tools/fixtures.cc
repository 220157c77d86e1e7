/*
 * Builds key messages, key tables and XRIT files byte by byte, and reads and writes files on disk.
 * Key entries go either into a key message, which encrypts each key together with its filler, or
 * into a plain key table. Header records and a data field meet in makeXritFile, which puts the
 * primary header in front. It takes the field as given, so a caller who wants it encrypted runs it
 * through encrypt first. Generated content depends only on the seed, so equal arguments give equal
 * bytes.
 */
#include "fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "cipher/des.h"
#include "utils/common/os/files.h"

namespace xrit::fixtures {

namespace {

// A small deterministic generator (xorshift), so fixtures are the same on every run.
struct Random {
  uint64_t state;
  // The added 1 gives seed 0 the state 1; from state 0 the shifts and XORs would yield 0 forever.
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

// Writes the low `width` bytes, highest first, and drops higher ones silently: 0x0123 in 2 bytes
// gives 01 23.
void putBigEndian(Bytes& out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

KeyTableEntries sampleEntries(uint32_t seed) {
  KeyTableEntries records;
  Random random(seed);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].keyIndex = static_cast<uint16_t>(i + 1);
    records[i].key = random.next();
  }
  return records;
}

uint64_t stationKeyValue(std::string_view digits) {
  if (digits.size() != 12) throw std::invalid_argument("a station key has 12 digits");
  // 12 digits fill 48 bits, so the shift loses none: "0123456789AB" gives 0x0123456789AB0000.
  return std::stoull(std::string(digits), nullptr, 16) << 16;
}

Bytes makeKeyMessage(uint64_t stationKey, const KeyTableEntries& records,
                     std::optional<size_t> badFillerRecord) {
  Bytes message;
  // Leading and trailing bytes carry no meaning for the decryptor.
  for (uint8_t b : {0x4B, 0x4D, 0x53, 0x47, 0x00, 0x01, 0x00, 0x1E}) message.push_back(b);
  DES des;
  des.setKey(stationKey);
  for (size_t i = 0; i < records.size(); ++i) {
    // The index stays in clear; only the 16 bytes after it are encrypted. A record thus takes 18
    // bytes, and the message 8 + 30 * 18 + 2 = 550.
    putBigEndian(message, records[i].keyIndex, 2);
    Bytes block;
    putBigEndian(block, records[i].key, 8);
    for (int f = 0; f < 8; ++f) block.push_back(0x08);
    // Damaged before encryption, so the wrong filler shows only after decryption. An empty
    // optional equals no index.
    if (badFillerRecord == i) block[15] = 0x07;
    des.encrypt(block.data(), static_cast<int>(block.size()));
    message.insert(message.end(), block.begin(), block.end());
  }
  message.push_back(0xAA);
  message.push_back(0x55);
  return message;
}

Bytes makeKeyTable(std::span<const KeyTableEntry> entries) {
  return makeKeyTable(entries, static_cast<uint16_t>(entries.size()));
}

// The count is written as given, not checked against `entries`, so a header can disagree with its
// table. Each entry takes 10 bytes, making 302 for 30 entries.
Bytes makeKeyTable(std::span<const KeyTableEntry> entries, uint16_t entryCount) {
  Bytes table;
  putBigEndian(table, entryCount, 2);
  for (const KeyTableEntry& entry : entries) {
    putBigEndian(table, entry.keyIndex, 2);
    putBigEndian(table, entry.key, 8);
  }
  return table;
}

Bytes headerRecord(uint8_t type, size_t contentsSize, uint8_t fill) {
  Bytes record;
  record.push_back(type);
  // The length counts the type byte and its own two bytes: 48 bytes of contents give 51.
  putBigEndian(record, contentsSize + 3, 2);
  record.insert(record.end(), contentsSize, fill);
  return record;
}

Bytes keyHeader(uint32_t keyIndex) {
  Bytes record{7, 0, 7};
  putBigEndian(record, keyIndex, 4);
  return record;
}

std::vector<Bytes> standardRecords(uint32_t keyIndex, uint16_t dataFunctionLength,
                                   uint16_t annotationLength) {
  // Below 3, the unsigned subtractions that follow would wrap to a huge contents size.
  if (dataFunctionLength < 3 || annotationLength < 3) throw std::invalid_argument("record length");
  return {headerRecord(1, 6, 0x11),
          headerRecord(2, 48, 0x22),
          headerRecord(3, dataFunctionLength - 3u, 0x33),
          headerRecord(4, annotationLength - 3u, 0x34),
          headerRecord(5, 7, 0x55),
          keyHeader(keyIndex)};
}

Bytes imageStructureRecord(uint8_t bitsPerPixel, uint16_t columns, uint16_t lines,
                           uint8_t compression) {
  Bytes record{1, 0, 9, bitsPerPixel};
  putBigEndian(record, columns, 2);
  putBigEndian(record, lines, 2);
  record.push_back(compression);
  return record;
}

Bytes imageNavigationRecord(std::string_view projection, int32_t columnScaling, int32_t lineScaling,
                            int32_t columnOffset, int32_t lineOffset) {
  if (projection.size() > 32) throw std::invalid_argument("a projection name has 32 characters");
  // 51 is 3 bytes of type and length, 32 of name and four 4-byte numbers.
  Bytes record{2, 0, 51};
  for (size_t i = 0; i < 32; ++i) {
    record.push_back(static_cast<uint8_t>(i < projection.size() ? projection[i] : ' '));
  }
  for (int32_t value : {columnScaling, lineScaling, columnOffset, lineOffset}) {
    putBigEndian(record, static_cast<uint32_t>(value), 4);
  }
  return record;
}

Bytes textRecord(uint8_t type, std::string_view text) {
  Bytes record{type};
  putBigEndian(record, text.size() + 3, 2);
  for (char c : text) record.push_back(static_cast<uint8_t>(c));
  return record;
}

Bytes timeStampRecord(uint16_t daysSince1958, uint32_t millisecondsOfDay) {
  Bytes record{5, 0, 10, 0x40};
  putBigEndian(record, daysSince1958, 2);
  putBigEndian(record, millisecondsOfDay, 4);
  return record;
}

Bytes segmentRecord(uint8_t segment, uint8_t segments, uint16_t firstLine) {
  Bytes record{128, 0, 7, segment, segments};
  putBigEndian(record, firstLine, 2);
  return record;
}

Bytes makeXritFile(const XritLayout& layout) {
  // The primary header's own size: 4 fixed bytes, a 4-byte header length and an 8-byte field
  // length in bits.
  size_t headerSize = 16;
  for (const Bytes& record : layout.records) headerSize += record.size();
  Bytes file{0, 0, 16, 0};
  // A length set in the layout replaces the computed one even when it contradicts the contents.
  putBigEndian(file, layout.totalHeaderLength.value_or(static_cast<uint32_t>(headerSize)), 4);
  putBigEndian(file, layout.dataFieldBits.value_or(uint64_t{8} * layout.dataField.size()), 8);
  for (const Bytes& record : layout.records) file.insert(file.end(), record.begin(), record.end());
  file.insert(file.end(), layout.dataField.begin(), layout.dataField.end());
  return file;
}

Bytes encrypt(Bytes clear, uint64_t key) {
  DES des;
  des.setKey(key);
  des.encrypt(clear.data(), static_cast<int>(clear.size()));
  return clear;
}

Bytes jpegLikeData(size_t size, uint32_t seed) {
  if (size < 4) throw std::invalid_argument("too small for two markers");
  Bytes data(size);
  Random random(seed);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random.next());
  data[0] = 0xFF;
  data[1] = 0xD8;
  data[size - 2] = 0xFF;
  data[size - 1] = 0xD9;
  return data;
}

std::filesystem::path pathFromUtf8(const std::string& path) {
  // Going through u8string makes the path read the bytes as UTF-8 instead of the platform's narrow
  // encoding.
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string utf8Of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream file(pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still makes the result false.
  file.close();
  return !file.fail();
}

std::optional<Bytes> readFile(const std::string& path) {
  std::error_code error;
  // Turns away folders and missing paths; the error_code overload reports failure without
  // throwing.
  if (!std::filesystem::is_regular_file(pathFromUtf8(path), error)) return std::nullopt;
  std::ifstream file(pathFromUtf8(path), std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty vector, not nullopt.
  Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace xrit::fixtures
