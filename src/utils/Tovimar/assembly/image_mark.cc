/*
 * Turns an image's key into one line of printable text, and finds such a text again among the
 * leading chunks of a PNG. The reader needs only a prefix of the file: it steps from chunk to
 * chunk by their lengths and gives up at the first IDAT or at a chunk the prefix cuts short. It
 * returns the text as stored, its %XX escapes left in place.
 */
#include "utils/Tovimar/assembly/image_mark.h"

#include <cstring>
#include <string_view>

#include "utils/common/text/times.h"

namespace xrit {

namespace {

constexpr int64_t kDayMilliseconds = 24 * 60 * 60 * 1000;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t bigEndian32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

}  // namespace

std::string imageMarkOf(const ImageKey& key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Taken as unsigned, so that a byte above 0x7F gives two valid hex digits: 0xE9 becomes %E9, and
  // '%' itself %25.
  for (unsigned char c : key.stem) {
    if (c >= ' ' && c <= '~' && c != '%') {
      text.push_back(static_cast<char>(c));
    } else {
      text.append(1, '%').append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
    }
  }
  // Days counted down for a time before 1970, so that the day's
  // milliseconds are never negative.
  int64_t days = key.timeMilliseconds / kDayMilliseconds;
  int64_t rest = key.timeMilliseconds % kDayMilliseconds;
  // One millisecond before 1970 gives 0 days and rest -1, made day -1 and 86399999 here.
  if (rest < 0) {
    --days;
    rest += kDayMilliseconds;
  }
  return text + ", " + isoTime(days, static_cast<uint32_t>(rest));
}

std::optional<std::string> imageMarkIn(std::span<const uint8_t> start) {
  if (start.size() < sizeof kPngSignature ||
      std::memcmp(start.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return std::nullopt;
  }
  const std::string_view keyword(kImageMarkKeyword);
  size_t at = sizeof kPngSignature;
  // Each chunk: its data's length, its type, the data, a CRC.
  while (start.size() - at >= 8) {
    const uint32_t length = bigEndian32(start.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(start.data() + at + 4), 4);
    if (type == "IDAT" || length > start.size() - at - 8) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(start.data() + at + 8);
    if (type == "tEXt" && length > keyword.size() &&
        std::string_view(data, keyword.size()) == keyword && data[keyword.size()] == '\0') {
      return std::string(data + keyword.size() + 1, length - keyword.size() - 1);
    }
    // Room for the CRC keeps `at` within `start`, so the loop's subtraction cannot wrap.
    if (start.size() - at - 8 - length < 4) return std::nullopt;
    at += 8 + size_t{length} + 4;
  }
  return std::nullopt;
}

}  // namespace xrit
