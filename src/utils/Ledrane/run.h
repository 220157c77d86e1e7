// The key message decryptor's run: one key message file and a station key
// in, one key table file out. Everything it found and did comes back in one
// result; `main` prints it.
#ifndef XRIT_LEDRANE_RUN_H
#define XRIT_LEDRANE_RUN_H

#include <optional>
#include <string>

#include "utils/common/format/key_message_status.h"

namespace xrit {

struct KeyMessageRequest {
  std::string messagePath;
  // As given: its first 12 characters are the station key's hexadecimal
  // digits, in either case; any after them are ignored.
  std::string stationKey;
  // Where the key table goes: "" for beside the key message (its path with
  // ".dec" appended); a folder for into it under that name; anything else
  // is the key table's path itself.
  std::string output;
};

struct KeyMessageResult {
  KeyMessageStatus status = KeyMessageStatus::ok;
  std::string outputPath;   // where the key table went, or would have gone
  std::string systemError;  // the system's words, where the system refused a step
  std::string cipherError;  // the cipher library's words
  // The key message looks like another kind of file (file_guess.h's hint).
  std::optional<std::string> mixUpHint;
  // The table replaced an earlier one whose owner, group or access by
  // others the new one does not have (OutputFile::accessCarried()): what
  // of it was not kept, in words.
  std::optional<std::string> accessHint;
};

// Where the key table of `request` goes.
std::string keyTablePathOf(const KeyMessageRequest& request);

// Decrypts the key message of `request` under its station key and writes
// the key table. Every record is decrypted and tested before the output is
// touched, so a wrong station key never harms a key table from an earlier
// run; the key table is replaced only once complete, readable by its owner
// only, or by the owner and group of the table it replaces. The key message, the station key, the
// decrypted blocks and the key table are wiped on every way out.
KeyMessageResult decryptKeyMessageFile(const KeyMessageRequest& request);

}  // namespace xrit

#endif  // XRIT_LEDRANE_RUN_H
