// Every way a key message's decryption ends, with the exit status and the
// words of the key message decryptor for it. The watch that applies key
// messages tells them in the same words.
#ifndef XRIT_COMMON_FORMAT_KEY_MESSAGE_STATUS_H
#define XRIT_COMMON_FORMAT_KEY_MESSAGE_STATUS_H

#include "utils/common/text/status_table.h"

namespace xrit {

// Every way the key message decryptor ends.
enum class KeyMessageStatus {
  ok,
  wrongArguments,        // the command line is wrong (main's)
  refused,               // the output path is the key message
  cannotOpen,            // the key message cannot be opened
  tooShort,              // the key message is shorter than 550 bytes, or cannot be read
  badStationKey,         // the station key is not 12 hexadecimal digits
  cannotWrite,           // the key table cannot be written, flushed or renamed
  cannotCreate,          // the key table cannot be created
  cipherFailed,          // the cipher library refuses DES
  wrongStationKey,       // a record's filler bytes are wrong: not this key message's station key
  standardOutputFailed,  // standard output cannot be written; the key table is complete (main's)
};

// A status with its exit status and the message the program prints on
// standard output for it, with no line end ("" for none). A run that ends
// well prints the key table's path and "Done." instead.
using KeyMessageStatusRow = StatusRow<KeyMessageStatus>;

inline constexpr KeyMessageStatusRow kKeyMessageStatuses[] = {
    {KeyMessageStatus::ok, 0, ""},
    {KeyMessageStatus::wrongArguments, -1,
     "Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \r\n"
     "     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2"},
    {KeyMessageStatus::refused, -1, ""},
    {KeyMessageStatus::cannotOpen, -2, "Can not found input file path."},
    {KeyMessageStatus::tooShort, -3, "Input data size must be 550 byte."},
    {KeyMessageStatus::badStationKey, -4, "Invalid input key."},
    {KeyMessageStatus::cannotWrite, -5, "Can not write output file."},
    {KeyMessageStatus::cannotCreate, -6, "Output file exists already."},
    {KeyMessageStatus::cipherFailed, -8, "Can not set up the DES cipher."},
    {KeyMessageStatus::wrongStationKey, 1, "Decryption key is not correct."},
    {KeyMessageStatus::standardOutputFailed, -9, ""},
};

static_assert(rowsInEnumOrder(kKeyMessageStatuses, KeyMessageStatus::standardOutputFailed));

// The row of `status` in kKeyMessageStatuses.
constexpr const KeyMessageStatusRow& keyMessageStatusRow(KeyMessageStatus status) {
  return statusRow(kKeyMessageStatuses, status);
}
constexpr int statusCode(KeyMessageStatus status) { return keyMessageStatusRow(status).code; }
constexpr const char* statusMessage(KeyMessageStatus status) {
  return keyMessageStatusRow(status).message;
}

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_KEY_MESSAGE_STATUS_H
