// Key messages applied by the watch: a key message that arrives in a folder
// of them is decrypted under the station key, with the checks and in the
// words of the key message decryptor, and its keys join the key ring as a
// table held in memory; nothing of it is written to disk.
//
// The station key stands in a file of its own, its 12 hexadecimal digits
// first (as the key message decryptor takes its argument), that only its
// owner may read: a file its group or others may read or write is refused,
// as a private key is. It is read for each key message and wiped once the
// message is decrypted, so that it is never held between messages.
#ifndef XRIT_TOVIMAR_WATCH_KEY_MESSAGES_H
#define XRIT_TOVIMAR_WATCH_KEY_MESSAGES_H

#include <cstdint>
#include <optional>
#include <string>

#include "utils/common/format/key_message_status.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/secret.h"

namespace xrit {

struct StationKeyFileRead {
  std::optional<Secret<uint64_t>> key;  // the DES key value of the station key
  std::string reason;                   // without a key: why, in words
};

// The station key of the file at `path`.
StationKeyFileRead readStationKeyFile(const std::string& path);

struct KeyMessageApplied {
  // ok, cannotOpen, tooShort, badStationKey (the station key file's fault:
  // `reason`), cipherFailed or wrongStationKey.
  KeyMessageStatus status = KeyMessageStatus::ok;
  std::string reason;  // the system's, the station key file's or the cipher's words
  // The key message looks like another kind of file (file_guess.h's hint).
  std::optional<std::string> mixUpHint;
  // With ok: the key table of the message's keys, named by the message's path.
  std::optional<KeyTableFile> table;
};

// Decrypts the key message at `messagePath` under the station key of the
// file at `stationKeyFile`.
KeyMessageApplied applyKeyMessage(const std::string& messagePath,
                                  const std::string& stationKeyFile);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_KEY_MESSAGES_H
