// Tovimar: finds the key for one XRIT file in a key table, decrypts the
// file's data field and writes it next to the file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "utils/Tovimar/tovimar.h"
#include "utils/Tovimar/xrit_header.h"
#include "utils/common/file_io.h"
#include "utils/common/key_table.h"

namespace {

void printLine(const char* text) { std::printf("%s\n", text); }

const char* invalidFileMessage(xrit::XritStatus status) {
  switch (status) {
    case xrit::XritStatus::damagedHeader:
      return "Invalid XRIT file: damaged header";
    case xrit::XritStatus::noKeyHeader:
      return "Invalid XRIT file: no key header";
    case xrit::XritStatus::dataFieldExceedsFile:
      return "Invalid XRIT file: data field exceeds the file";
    case xrit::XritStatus::ok:
      break;
  }
  return "";
}

constexpr const char* kCannotReadXrit = "Can not found XRIT data input file path";

}  // namespace

int main(int argc, char** argv) {
  xrit::prepareStandardOutput();
  if (argc != 3) {
    printLine("Usage:");
    printLine("      Tovimar servicedata(filePath) decryptKeyTable(filePath)");
    return -1;
  }

  // The headers and the first chunk of the data field are read, and every
  // check of the file made, before the key table is opened.
  xrit::XritInput input(xrit::openForReading(argv[1]));
  xrit::XritFields fields;
  xrit::XritStatus invalid = xrit::XritStatus::ok;
  switch (input.readHeaders(fields, invalid)) {
    case xrit::XritInput::Outcome::ok:
      break;
    case xrit::XritInput::Outcome::readFailed:
      printLine(kCannotReadXrit);
      return -2;
    case xrit::XritInput::Outcome::invalid:
      printLine(invalidFileMessage(invalid));
      return -3;
  }
  const size_t fieldBytes = static_cast<size_t>(fields.dataFieldBytes);
  xrit::StreamOptions options;
  const unsigned cpus = xrit::usableCpuCount();
  options.workers = xrit::decryptWorkersFor(fieldBytes, cpus);
  options.overlap = cpus > 1;
  std::optional<xrit::Chunk> first = xrit::readFirstChunk(input, fieldBytes, options);
  if (!first) {
    printLine(kCannotReadXrit);
    return -2;
  }
  if (first->size < std::min(fieldBytes, options.chunkSize)) {
    printLine(invalidFileMessage(xrit::XritStatus::dataFieldExceedsFile));
    return -3;
  }

  uint8_t keyTable[xrit::kKeyTableSize];
  std::optional<size_t> keyTableSize;
  {
    xrit::FileHandle table = xrit::openForReading(argv[2]);
    if (table.isOpen()) keyTableSize = xrit::readUpTo(table, keyTable, sizeof keyTable);
    if (!keyTableSize) {
      printLine("Can not found decryption input file path");
      return -2;
    }
  }

  xrit::KeySearch search = xrit::findDecryptionKey(
      std::span<const uint8_t>(keyTable, *keyTableSize), fields.keyIndex, first->span());
  for (int i = 0; i < search.failedAttempts; ++i) printLine("Decryption Failed!");
  if (!search.key) {
    printLine("Can not found the coincident KEY INDEX");
    std::exit(-7);
  }

  printLine("Decryption Successful!");
  std::string outputPath;
  int result = 0;
  switch (xrit::writeDecryptedFile(argv[1], std::move(*first), fieldBytes, input, *search.key,
                                   outputPath, options)) {
    case xrit::WriteResult::ok:
      std::printf("Decrypted Data File Name: %s\r\n", outputPath.c_str());
      printLine("Done.");
      break;
    case xrit::WriteResult::writeFailed:
      printLine("Writing File Error!");
      result = -6;
      break;
    case xrit::WriteResult::inputReadFailed:
      printLine(kCannotReadXrit);
      result = -2;
      break;
    case xrit::WriteResult::inputEndedEarly:
      printLine(invalidFileMessage(xrit::XritStatus::dataFieldExceedsFile));
      result = -3;
      break;
  }
  std::exit(result);
}
