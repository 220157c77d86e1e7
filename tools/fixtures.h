// Builders of key messages, key tables and XRIT files, for the tests, the
// sample tool, the fuzz seeds and the benchmarks. Everything encrypted here
// goes through DES::encrypt, the cipher layer the programs decrypt with.
#ifndef XRIT_TOOLS_FIXTURES_H
#define XRIT_TOOLS_FIXTURES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xrit::fixtures {

using Bytes = std::vector<uint8_t>;

struct KeyTableEntry {
  uint16_t keyIndex = 0;
  uint64_t key = 0;
};

using KeyTableEntries = std::array<KeyTableEntry, 30>;

// 30 entries with distinct keys and key indexes 1 to 30, made from `seed`.
KeyTableEntries sampleEntries(uint32_t seed = 1);

// The DES key value of a 12-digit station key: the digits as one hexadecimal
// number, shifted up by 16 bits.
uint64_t stationKeyValue(std::string_view twelveHexDigits);

// A 550-byte key message holding `records` encrypted under the station key.
// With `badFillerRecord`, that record's filler bytes are damaged.
Bytes makeKeyMessage(uint64_t stationKey, const KeyTableEntries& records,
                     std::optional<size_t> badFillerRecord = std::nullopt);

// The key table the key message decryptor writes for `records`.
Bytes makeKeyTable(std::span<const KeyTableEntry> entries);
// A key table with any entry count written into its header.
Bytes makeKeyTable(std::span<const KeyTableEntry> entries, uint16_t entryCount);

Bytes headerRecord(uint8_t type, size_t contentsSize, uint8_t fill = 0);
Bytes keyHeader(uint32_t keyIndex);

// The header records of the standard image layout, after the primary header:
// image structure (9 bytes), image navigation (51), image data function
// (`dataFunctionLength`), annotation (`annotationLength`), time stamp (10) and
// key header (7).
std::vector<Bytes> standardRecords(uint32_t keyIndex, uint16_t dataFunctionLength = 32,
                                   uint16_t annotationLength = 53);

// Header records shaped as received files carry them: image structure (9
// bytes), image navigation (51, the projection name padded with spaces to
// 32 characters), a text record (image data function 3, annotation 4,
// ancillary text 6), a CCSDS day-segmented time stamp (10) and the type-128
// segment record (7).
Bytes imageStructureRecord(uint8_t bitsPerPixel, uint16_t columns, uint16_t lines,
                           uint8_t compression);
Bytes imageNavigationRecord(std::string_view projection, int32_t columnScaling, int32_t lineScaling,
                            int32_t columnOffset, int32_t lineOffset);
Bytes textRecord(uint8_t type, std::string_view text);
Bytes timeStampRecord(uint16_t daysSince1958, uint32_t millisecondsOfDay);
Bytes segmentRecord(uint8_t segment, uint8_t segments, uint16_t firstLine);

struct XritLayout {
  std::vector<Bytes> records;  // header records after the primary header
  Bytes dataField;
  std::optional<uint32_t> totalHeaderLength;  // default: the records' sizes
  std::optional<uint64_t> dataFieldBits;      // default: 8 bits a byte of dataField
};

Bytes makeXritFile(const XritLayout& layout);

// `clear` encrypted under `key` with DES in ECB, a trailing partial block left as it is.
Bytes encrypt(Bytes clear, uint64_t key);

// Bytes that start with a JPEG start-of-image marker and end with an
// end-of-image marker, `size` bytes in all (at least 4).
Bytes jpegLikeData(size_t size, uint32_t seed = 7);

// The station key used by the samples and many tests.
inline constexpr std::string_view kSampleStationKey = "7E3A61B8D0C2";

// Paths are UTF-8 text, on every platform.
std::filesystem::path pathFromUtf8(const std::string& path);
std::string utf8Of(const std::filesystem::path& path);

bool writeFile(const std::string& path, std::span<const uint8_t> bytes);
std::optional<Bytes> readFile(const std::string& path);

}  // namespace xrit::fixtures

#endif  // XRIT_TOOLS_FIXTURES_H
