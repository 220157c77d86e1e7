#include "utils/Tovimar/tovimar.h"

#include <algorithm>
#include <cstring>

#include "cipher/des.h"
#include "utils/Tovimar/byte_order.h"
#include "utils/common/key_table.h"
#include "utils/common/output_file.h"

namespace xrit {

std::optional<std::span<const uint8_t>> XritInput::fetch(uint64_t offset, size_t size) {
  // The walk starts over at the primary header, which was read first: its
  // 16 bytes are kept for that, and a record that begins inside them takes
  // its first bytes from there. Every other fetch begins where the one
  // before it ended, or further on.
  size_t head = 0;
  if (position_ >= primary_.size() && offset < primary_.size()) {
    head = std::min<size_t>(size, primary_.size() - offset);
    if (head == size) return std::span<const uint8_t>(primary_).subspan(offset, size);
    if (position_ != primary_.size()) return std::nullopt;
    window_.assign(primary_.begin() + offset, primary_.end());
    offset = primary_.size();
  }
  if (!skipTo(offset)) return std::nullopt;
  window_.resize(size);
  std::optional<size_t> n = readUpTo(file_, window_.data() + head, size - head);
  if (!n) {
    readFailed_ = true;
    return std::nullopt;
  }
  position_ += *n;
  if (*n < size - head) return std::nullopt;
  return std::span<const uint8_t>(window_);
}

bool XritInput::skipTo(uint64_t offset) {
  if (offset < position_) return false;
  if (offset == position_) return true;
  if (fileSize_) {
    // A regular file: move there without reading what lies between.
    if (!seekTo(file_, offset)) {
      readFailed_ = true;
      return false;
    }
    position_ = offset;
    return true;
  }
  uint8_t discard[64 * 1024];
  while (position_ < offset) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, offset - position_));
    std::optional<size_t> n = readUpTo(file_, discard, want);
    if (!n) {
      readFailed_ = true;
      return false;
    }
    position_ += *n;
    if (*n < want) return false;
  }
  return true;
}

XritInput::Outcome XritInput::readHeaders(XritFields& fields, XritStatus& status) {
  std::optional<FileKind> kind = fileKind(file_);
  if (!kind) return Outcome::readFailed;
  if (kind->regular) fileSize_ = kind->size;

  auto invalid = [&](XritStatus why) {
    if (readFailed_) return Outcome::readFailed;
    status = why;
    return Outcome::invalid;
  };
  auto primaryBytes = fetch(0, kPrimaryHeaderSize);
  if (!primaryBytes) return invalid(XritStatus::damagedHeader);
  std::copy(primaryBytes->begin(), primaryBytes->end(), primary_.begin());
  PrimaryHeader primary = checkPrimaryHeader(primary_, fileSize_);
  if (primary.status != XritStatus::ok) return invalid(primary.status);
  fields.totalHeaderLength = primary.totalHeaderLength;
  fields.dataFieldBits = primary.dataFieldBits;

  KeyIndexResult key = walkHeaderRecords(
      fields.totalHeaderLength, [this](size_t offset, size_t size) { return fetch(offset, size); });
  if (key.status != XritStatus::ok) return invalid(key.status);
  fields.keyIndex = key.keyIndex;

  XritStatus field = checkDataField(fields, fileSize_);
  if (field != XritStatus::ok) return invalid(field);
  // The rest of the headers. For a stream that ends inside them, the headers
  // reach past the end of the file.
  if (!skipTo(fields.totalHeaderLength)) return invalid(XritStatus::damagedHeader);
  window_.clear();
  window_.shrink_to_fit();
  return Outcome::ok;
}

std::optional<size_t> XritInput::read(uint8_t* data, size_t size) {
  // Only a pipe or a device can keep a read waiting.
  std::optional<size_t> n = readUpTo(file_, data, size, fileSize_ ? nullptr : &interrupt_);
  if (n) position_ += *n;
  return n;
}

namespace {

bool startsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> signature) {
  return bytes.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), bytes.begin());
}

// JPEG 2000: the start of a codestream followed by the image and tile size
// marker; the JP2 file format's signature box; the PNG file signature.
constexpr uint8_t kJpeg2000Codestream[] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr uint8_t kJp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                     0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The longest signature lies in the first two blocks.
constexpr size_t kTestedBytes = 2 * DES::kBlockSize;
static_assert(sizeof kJp2Signature <= kTestedBytes);

// Decrypts a copy of the data field's first two blocks under `key` and tests
// it. A field shorter than that is tested as decryption leaves it: its whole
// blocks decrypted, a trailing partial block as it stands. Nothing when the
// cipher library refused: `des` then tells why.
std::optional<bool> keyGivesAcceptedField(DES& des, uint64_t key,
                                          std::span<const uint8_t> dataField) {
  unsigned char start[kTestedBytes];
  size_t n = std::min(dataField.size(), sizeof start);
  if (n != 0) std::memcpy(start, dataField.data(), n);
  des.setKey(key);
  des.decrypt(start, static_cast<int>(n));
  bool accepted = isAcceptedDataField({start, n});
  wipe(start, sizeof start);
  if (!des.ok()) return std::nullopt;
  return accepted;
}

}  // namespace

bool isAcceptedDataField(std::span<const uint8_t> decrypted) {
  bool jpeg = decrypted.size() >= 2 && decrypted[0] == 0xFF &&
              (decrypted[1] == 0xD8 || decrypted[1] == 0xD9);
  return jpeg || startsWith(decrypted, kJpeg2000Codestream) ||
         startsWith(decrypted, kJp2Signature) || startsWith(decrypted, kPngSignature);
}

namespace {

// The output side of the stream: the temporary file that becomes the output.
class OutputSink : public ChunkSink {
 public:
  explicit OutputSink(OutputFile& output) : output_(output) {}
  bool write(std::span<const uint8_t> data) override { return output_.write(data); }
  void abandon() override { output_.discard(); }

 private:
  OutputFile& output_;
};

}  // namespace

KeySearch findDecryptionKey(std::span<const uint8_t> keyTable, uint32_t keyIndex,
                            std::span<const uint8_t> fieldStart) {
  KeySearch search;
  auto count = readBigEndian16(keyTable, 0);
  if (!count || *count <= 0) return search;
  size_t entries = std::min<size_t>(static_cast<size_t>(*count), kKeyTableEntries);
  DES des;
  for (size_t i = 0; i < entries; ++i) {
    auto entryIndex = readBigEndian16(keyTable, keyEntryOffset(i));
    auto key = readBigEndian64(keyTable, keyEntryKeyOffset(i));
    if (!entryIndex || !key) break;  // the table ends inside this entry
    if (static_cast<int32_t>(*entryIndex) != static_cast<int32_t>(keyIndex)) continue;
    std::optional<bool> accepted = keyGivesAcceptedField(des, *key, fieldStart);
    if (!accepted) {
      search.cipherFailed = true;
      search.cipherError = des.errorText();
      return search;
    }
    if (*accepted) {
      search.key = key;
      return search;
    }
    ++search.failedAttempts;
  }
  return search;
}

void decryptDataField(std::span<uint8_t> dataField, uint64_t key) {
  DES des;
  des.setKey(key);
  des.decrypt(dataField.data(), static_cast<int>(dataField.size()));
}

WriteResult writeDecryptedFile(const std::string& outputPath, Chunk first, size_t fieldBytes,
                               XritInput& input, uint64_t key, const StreamOptions& options) {
  {
    // The cipher is known to work before the output is created.
    DES probe;
    probe.setKey(key);
    if (!probe.ok()) return WriteResult::cipherFailed;
  }
  OutputFile output(outputPath, OutputKind::data);
  if (!output.isOpen()) return WriteResult::writeFailed;
  OutputSink sink(output);
  switch (decryptStream(std::move(first), fieldBytes, input, sink, key, options)) {
    case StreamResult::ok:
      break;
    case StreamResult::readFailed:
      return WriteResult::inputReadFailed;
    case StreamResult::endedEarly:
      return WriteResult::inputEndedEarly;
    case StreamResult::writeFailed:
      return WriteResult::writeFailed;
    case StreamResult::cipherFailed:
      return WriteResult::cipherFailed;
  }
  return output.commit() ? WriteResult::ok : WriteResult::writeFailed;
}

}  // namespace xrit
