// The key message path on hostile input: the station key argument and the
// decryption and check of the 30 key records.
//
// Input layout: the first 550 bytes are the key message, the rest is the
// station key argument. An argument that is refused is replaced by the sample
// station key, so that the records are always decrypted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/common/format/key_message_decryption.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < xrit::kKeyMessageSize) return 0;
  std::string argument(reinterpret_cast<const char*>(data) + xrit::kKeyMessageSize,
                       size - xrit::kKeyMessageSize);
  std::optional<xrit::Secret<uint64_t>> key = xrit::stationKeyValue(argument.c_str());
  if (!key) key = xrit::stationKeyValue("7E3A61B8D0C2");
  xrit::KeyTableResult result =
      xrit::buildKeyTable(xrit::KeyMessage(data, xrit::kKeyMessageSize), **key);
  // A table is complete exactly when no record was refused.
  if (!result.badRecord && ((*result.table)[0] != 0 || (*result.table)[1] != 30)) __builtin_trap();
  return 0;
}
