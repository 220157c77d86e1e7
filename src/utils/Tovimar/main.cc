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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    printLine("Usage:");
    printLine("      Tovimar servicedata(filePath) decryptKeyTable(filePath)");
    return -1;
  }

  // The whole file stays in this one buffer: the data field is decrypted in
  // place and written from there.
  xrit::Buffer file;
  {
    xrit::FileDescriptor input = xrit::openForReading(argv[1]);
    if (!input.isOpen() || !xrit::readToEnd(input, file)) {
      printLine("Can not found XRIT data input file path");
      return -2;
    }
  }

  xrit::XritParse parsed = xrit::parseXritFile(file.span());
  if (parsed.status != xrit::XritStatus::ok) {
    printLine(invalidFileMessage(parsed.status));
    return -3;
  }
  std::span<uint8_t> dataField = file.span().subspan(
      parsed.fields.totalHeaderLength, static_cast<size_t>(parsed.fields.dataFieldBytes));

  uint8_t keyTable[xrit::kKeyTableSize];
  ssize_t keyTableSize;
  {
    xrit::FileDescriptor table = xrit::openForReading(argv[2]);
    keyTableSize = table.isOpen() ? xrit::readUpTo(table, keyTable, sizeof keyTable) : -1;
    if (keyTableSize < 0) {
      printLine("Can not found decryption input file path");
      return -2;
    }
  }

  xrit::KeySearch search =
      xrit::findDecryptionKey(std::span<const uint8_t>(keyTable, static_cast<size_t>(keyTableSize)),
                              parsed.fields.keyIndex, dataField);
  for (int i = 0; i < search.failedAttempts; ++i) printLine("Decryption Failed!");
  if (!search.key) {
    printLine("Can not found the coincident KEY INDEX");
    std::exit(-7);
  }

  printLine("Decryption Successful!");
  xrit::decryptDataField(dataField, *search.key);
  std::string outputPath;
  int result = xrit::writeDecryptedFile(argv[1], dataField, outputPath);
  if (result == 0) {
    std::printf("Decrypted Data File Name: %s\r\n", outputPath.c_str());
    printLine("Done.");
  } else {
    printLine("Writing File Error!");
  }
  std::exit(result);
}
