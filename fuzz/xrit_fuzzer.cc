// The XRIT path on hostile input: header walk and field checks, then the key
// table walk with the acceptance test, then the decryption of the field.
//
// Input layout: byte 0 and byte 1 give the key table's length (most
// significant first, taken modulo 400), the key table follows, and the rest
// is the XRIT file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "utils/Tovimar/tovimar.h"
#include "utils/Tovimar/xrit_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t tableSize = (size_t{data[0]} << 8 | data[1]) % 400;
  if (tableSize > size - 2) tableSize = size - 2;
  std::span<const uint8_t> table(data + 2, tableSize);

  // The XRIT file in a buffer of exactly its size, as the program holds it,
  // so that any read past its end is caught.
  size_t fileSize = size - 2 - tableSize;
  std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize]);
  if (fileSize != 0) std::memcpy(file.get(), data + 2 + tableSize, fileSize);
  std::span<uint8_t> bytes(file.get(), fileSize);

  xrit::XritParse parse = xrit::parseXritFile(bytes);
  if (parse.status != xrit::XritStatus::ok) return 0;
  std::span<uint8_t> field = bytes.subspan(parse.fields.totalHeaderLength,
                                           static_cast<size_t>(parse.fields.dataFieldBytes));
  xrit::KeySearch search = xrit::findDecryptionKey(table, parse.fields.keyIndex, field);
  if (search.key) xrit::decryptDataField(field, *search.key);
  return 0;
}
