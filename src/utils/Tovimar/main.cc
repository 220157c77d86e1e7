// Tovimar: finds the key for one XRIT file in a key table, decrypts the
// file's data field and writes it next to the file.
#include <new>
#include <string>

#include "utils/Tovimar/tovimar.h"
#include "utils/Tovimar/xrit_header.h"
#include "utils/common/file_io.h"
#include "utils/common/key_table.h"
#include "utils/common/output_file.h"

namespace {

void printLine(const std::string& text) { xrit::printOut(text + "\n"); }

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
constexpr const char* kCipherFailed = "Can not set up the DES cipher";

int cipherFailed(const std::string& reason) {
  printLine(kCipherFailed);
  if (!reason.empty()) xrit::printErr("Tovimar: libgcrypt: " + reason + "\n");
  return -8;
}

int run(int argc, char** argv) {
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
  xrit::wipe(keyTable, sizeof keyTable);
  for (int i = 0; i < search.failedAttempts; ++i) printLine("Decryption Failed!");
  if (search.cipherFailed) return cipherFailed(search.cipherError);
  if (!search.key) {
    printLine("Can not found the coincident KEY INDEX");
    return -7;
  }

  printLine("Decryption Successful!");
  const std::string outputPath = xrit::outputPathFor(argv[1]);
  xrit::WriteResult written = xrit::writeDecryptedFile(outputPath, std::move(*first), fieldBytes,
                                                       input, *search.key, options);
  search.key.reset();
  switch (written) {
    case xrit::WriteResult::ok:
      xrit::printOut("Decrypted Data File Name: " + outputPath + "\r\n");
      printLine("Done.");
      return 0;
    case xrit::WriteResult::writeFailed:
      printLine("Writing File Error!");
      return -6;
    case xrit::WriteResult::inputReadFailed:
      printLine(kCannotReadXrit);
      return -2;
    case xrit::WriteResult::inputEndedEarly:
      printLine(invalidFileMessage(xrit::XritStatus::dataFieldExceedsFile));
      return -3;
    case xrit::WriteResult::cipherFailed:
      return cipherFailed("");
  }
  return -6;
}

}  // namespace

int main(int argc, char** argv) {
  xrit::prepareStandardOutput();
  xrit::prepareSignals();
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever the run had begun is undone on the way here: a temporary
    // file is removed, an earlier output kept.
    printLine(kCannotReadXrit);
    xrit::printErr("Tovimar: out of memory\n");
    status = -2;
  }
  if (!xrit::finishStandardOutput() && status == 0) {
    xrit::printErr("Tovimar: standard output could not be written\n");
    return -9;
  }
  return status;
}
