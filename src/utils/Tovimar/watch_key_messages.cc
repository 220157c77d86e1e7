/*
 * Decrypts a key message with a station key read from its own file and returns the resulting key
 * table in memory. applyKeyMessage() reads the message first, then calls readStationKeyFile(),
 * which checks the file's kind and access before its content, and then builds the table. Failures
 * come back as a status, with a reason where there is one, in place of a table.
 */
#include "utils/Tovimar/watch_key_messages.h"

#include <algorithm>
#include <array>

#include "utils/common/format/file_guess.h"
#include "utils/common/format/key_message_decryption.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/system_error.h"

namespace xrit {

namespace {

// A station key file holds its 12 digits and perhaps a line end; what
// stands after them is not read.
constexpr size_t kStationKeyFileRead = 64;

// Four octal digits, from the highest three bits down: mode 0640 gives 0, 6, 4 and 0, so "0640".
std::string octal(uint32_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3)
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  return digits;
}

// Why a station key file that its group or others may read or write is
// refused; "" for one of its owner's alone. An access list may grant it to
// the user the watch runs as, as a service's credential is given. Windows
// tells no mode bits: its access list names those it lets in.
std::string accessRefusal(const FileHandle& file) {
  std::optional<SharedAccess> access = sharedAccessOf(file);
  if (!access || access->shared == 0) return "";
  if (!access->grantedTo.empty()) {
    // Windows: the accounts its access list lets in.
    std::string names;
    for (const std::string& name : access->grantedTo) names += (names.empty() ? "" : ", ") + name;
    return "its access list lets other users or groups read or write it (" + names +
           "): a station key file must be its owner's alone (icacls FILE /inheritance:r "
           "/grant:r %USERNAME%:F /remove NAME)";
  }
  // Under a POSIX access list the group bits of the mode show the list's mask, not the group's own
  // rights, so the words name the list as well as the mode.
  if (access->accessList) {
    return "its access list lets other users or groups read or write it (mode " +
           octal(access->mode) +
           " and an access list): a station key file must be its owner's alone (chmod 600, "
           "setfacl -b)";
  }
  return "its group or others may read or write it (mode " + octal(access->mode) +
         "): a station key file must be its owner's alone (chmod 600)";
}

}  // namespace

StationKeyFileRead readStationKeyFile(const std::string& path) {
  StationKeyFileRead result;
  SystemError error;
  FileHandle file = openForReading(path, &error);
  if (!file.isOpen()) {
    result.reason = error.text;
    return result;
  }
  // Kind and access are asked of the open handle, not the path, so they describe the very file
  // read below even if the path is replaced meanwhile.
  std::optional<FileKind> kind = fileKind(file, &error);
  Secret<std::array<char, kStationKeyFileRead + 1>> text;
  std::optional<size_t> n;
  if (!kind) {
    result.reason = error.text;
  } else if (!kind->regular) {
    result.reason = "is not a regular file";
  } else if (result.reason = accessRefusal(file); result.reason.empty()) {
    n = readUpTo(file, reinterpret_cast<uint8_t*>(text->data()), kStationKeyFileRead, nullptr,
                 &error);
    if (!n) result.reason = error.text;
  }
  // Closed whatever came before; a failed close is reported only when no earlier reason stands,
  // and then it refuses the key too.
  if (!closeFile(file, &error) && result.reason.empty()) result.reason = error.text;
  if (!result.reason.empty()) return result;
  result.key = stationKeyValue(text->data());
  if (!result.key) result.reason = "does not begin with the 12 hexadecimal digits of a station key";
  return result;
}

KeyMessageApplied applyKeyMessage(const std::string& messagePath,
                                  const std::string& stationKeyFile) {
  KeyMessageApplied result;
  SecretBytes<kKeyMessageSize> message;
  SystemError error;
  FileHandle input = openForReading(messagePath, &error);
  if (!input.isOpen()) {
    result.status = KeyMessageStatus::cannotOpen;
    result.reason = error.text;
    return result;
  }
  std::optional<size_t> n = readUpTo(input, message->data(), message->size(), nullptr, &error);
  // A failed close after a full read empties n, so the test below takes it as a failure with the
  // system's words. A message merely short keeps its count and gets no reason.
  if (!closeFile(input, &error) && n == message->size()) n.reset();
  if (n != message->size()) {
    result.status = KeyMessageStatus::tooShort;
    if (!n) result.reason = error.text;
    if (std::optional<Guess> guess = guessFileAt(messagePath)) {
      result.mixUpHint = mixUpHint(messagePath, *guess, GivenAs::keyMessage);
    }
    return result;
  }
  // Read only once the message is whole, so a short message never brings the station key into
  // memory.
  StationKeyFileRead stationKey = readStationKeyFile(stationKeyFile);
  if (!stationKey.key) {
    result.status = KeyMessageStatus::badStationKey;
    result.reason = stationKeyFile + ": " + stationKey.reason;
    return result;
  }
  KeyTableResult keys = buildKeyTable(KeyMessage(*message), **stationKey.key);
  message.clear();
  stationKey.key.reset();
  if (keys.cipherFailed) {
    result.status = KeyMessageStatus::cipherFailed;
    result.reason = keys.cipherError;
  } else if (keys.badRecord) {
    result.status = KeyMessageStatus::wrongStationKey;
    // A file long enough that is no key message may end here too, hence the guess.
    if (std::optional<Guess> guess = guessFileAt(messagePath)) {
      result.mixUpHint = mixUpHint(messagePath, *guess, GivenAs::keyMessage);
    }
  } else {
    // Named by the message's path, so that KeyTables::hold() replaces the earlier table when a
    // message arrives there again.
    KeyTableFile table{messagePath, {}};
    std::copy(keys.table->begin(), keys.table->end(), table.bytes.room().begin());
    table.bytes.fill(kKeyTableSize);
    result.table = std::move(table);
  }
  return result;
}

}  // namespace xrit
