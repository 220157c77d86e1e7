// The key message decryptor's run: one key message file and a station key
// in, one key table file out. Everything it found and did comes back in one
// result; `main` prints it.
#ifndef XRIT_LEDRANE_RUN_H
#define XRIT_LEDRANE_RUN_H

#include <optional>
#include <string>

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
