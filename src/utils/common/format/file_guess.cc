#include "utils/common/format/file_guess.h"

#include "utils/common/format/byte_order.h"
#include "utils/common/format/key_message.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/xrit_records.h"
#include "utils/common/os/files.h"

namespace xrit {

namespace {

bool startsWithPrimaryHeader(std::span<const uint8_t> bytes) {
  std::optional<PrimaryHeader> primary = PrimaryHeader::read(bytes);
  return primary && PrimaryHeader::declared(bytes) &&
         primary->totalHeaderLength >= PrimaryHeader::kLength;
}

// Whether the primary header's two lengths add up to `size`: the headers
// and the data field (its last byte partial or not) fill the file exactly.
bool lengthsAddUpTo(std::span<const uint8_t> bytes, uint64_t size) {
  std::optional<PrimaryHeader> primary = PrimaryHeader::read(bytes);
  if (!primary || primary->totalHeaderLength > size) return false;
  uint64_t fieldBytes = size - primary->totalHeaderLength;
  uint64_t wholeBytes = primary->dataFieldBits / 8;
  return wholeBytes == fieldBytes ||
         (primary->dataFieldBits % 8 != 0 && wholeBytes + 1 == fieldBytes);
}

const char* nameOf(GivenAs givenAs) {
  switch (givenAs) {
    case GivenAs::keyMessage:
      return "a key message";
    case GivenAs::keyTable:
      return "a key table";
    case GivenAs::xritFile:
      break;
  }
  return "an XRIT file";
}

}  // namespace

Guess guessFile(std::span<const uint8_t> firstBytes, std::optional<uint64_t> size) {
  Guess guess;
  if (size && *size < firstBytes.size()) firstBytes = firstBytes.first(*size);
  const bool keyFileSize = size == kKeyMessageSize || size == kKeyTableSize;
  if (startsWithPrimaryHeader(firstBytes) && (!keyFileSize || lengthsAddUpTo(firstBytes, *size))) {
    guess.looks = FileLooks::xritFile;
  } else if (size == kKeyMessageSize) {
    guess.looks = FileLooks::keyMessage;
  } else if (size == kKeyTableSize && firstBytes.size() >= 2) {
    guess.looks = FileLooks::keyTable;
    guess.entryCount = *readBigEndian16(firstBytes, 0);
  }
  return guess;
}

bool headerFieldsMayBeShown(std::span<const uint8_t> firstBytes, std::optional<uint64_t> size) {
  if (!size || lengthsAddUpTo(firstBytes, *size)) return true;
  std::optional<PrimaryHeader> primary = PrimaryHeader::read(firstBytes);
  return primary && primary->totalHeaderLength <= *size;
}

std::optional<Guess> guessFileAt(const std::string& path) {
  // Never open anything else: a FIFO would wait for a writer, and what a
  // pipe delivers here would be lost to the run.
  if (!isRegularFile(path)) return std::nullopt;
  FileHandle file = openForReading(path);
  if (!file.isOpen()) return std::nullopt;
  std::optional<FileKind> kind = fileKind(file);
  if (!kind || !kind->regular) return std::nullopt;
  uint8_t first[kGuessBytes];
  std::optional<size_t> n = readUpTo(file, first, sizeof first);
  if (!n) return std::nullopt;
  return guessFile({first, *n}, kind->size);
}

std::optional<std::string> mixUpHint(const std::string& path, const Guess& guess, GivenAs givenAs) {
  switch (guess.looks) {
    case FileLooks::keyMessage:
      if (givenAs == GivenAs::keyTable) {
        return path +
               " looks like a key message, not a key table: run Ledrane on it with the "
               "station key first";
      }
      if (givenAs == GivenAs::xritFile) {
        return path +
               " looks like a key message, not an XRIT file: run Ledrane on it with the "
               "station key";
      }
      return std::nullopt;
    case FileLooks::keyTable:
      if (guess.entryCount != kKeyTableEntries) {
        return path + " has the size of a key table but an entry count of " +
               std::to_string(guess.entryCount) + ", not 30: it may be damaged";
      }
      if (givenAs == GivenAs::keyMessage) {
        return path + " looks like a key table already: pass it to Tovimar as the key table";
      }
      if (givenAs == GivenAs::xritFile) {
        return path +
               " looks like a key table, not an XRIT file: pass it to Tovimar as the key table";
      }
      return std::nullopt;
    case FileLooks::xritFile:
      if (givenAs == GivenAs::xritFile) return std::nullopt;
      return path + " looks like an XRIT file, not " + nameOf(givenAs);
    case FileLooks::other:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> notEncryptedHint(const std::string& path, uint32_t keyIndex) {
  if (keyIndex != 0) return std::nullopt;
  return path +
         ": key index 0 marks a data field that is not encrypted: there is nothing to decrypt";
}

}  // namespace xrit
