#include "utils/Ledrane/run.h"

#include <string>
#include <vector>

#include "utils/common/format/file_guess.h"
#include "utils/common/format/key_message_decryption.h"
#include "utils/common/format/secret.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/system_error.h"

namespace xrit {

std::string keyTablePathOf(const KeyMessageRequest& request) {
  std::string name = outputPathFor(request.messagePath);
  if (request.output.empty()) return name;
  // A path that ends in a separator names a folder, even one still to be made.
  if (!endsInSeparator(request.output) && !leadsToFolder(request.output)) return request.output;
  return joinPath(request.output, name.substr(fileNameOffset(name)));
}

namespace {

using MessageBytes = SecretBytes<kKeyMessageSize>;

// The hint for a key message that looks like another kind of file.
std::optional<std::string> mixUpHintFor(const std::string& path) {
  std::optional<Guess> guess = guessFileAt(path);
  if (!guess) return std::nullopt;
  return mixUpHint(path, *guess, GivenAs::keyMessage);
}

// Reads the first 550 bytes of the key message into `message`; false, with
// `result` telling why, when they cannot be had. The file is closed on return.
bool readKeyMessage(const std::string& path, MessageBytes& message, KeyMessageResult& result) {
  SystemError error;
  FileHandle input = openForReading(path, &error);
  if (!input.isOpen()) {
    result.systemError = error.text;
    result.status = KeyMessageStatus::cannotOpen;
    return false;
  }
  std::optional<size_t> n = readUpTo(input, message->data(), message->size(), nullptr, &error);
  if (n == message->size()) return true;
  if (!n) result.systemError = error.text;
  result.status = KeyMessageStatus::tooShort;
  return false;
}

std::string octal(uint32_t mode) {
  std::string digits;
  for (int shift = 9; shift >= 0; shift -= 3)
    digits += static_cast<char>('0' + ((mode >> shift) & 7));
  return digits;
}

// What of the access of the table replaced the new one does not have, in
// words; nothing when it has all of it.
std::optional<std::string> accessHintFor(const OutputFile::AccessCarried& carried) {
  const FileAccess& was = carried.replaced;
  const FileAccess& is = carried.given;
  std::vector<std::string> lost;
  if (is.owner != was.owner) {
    lost.push_back("its owner, uid " + std::to_string(was.owner) +
                   " (only root gives a file to another user): it belongs to uid " +
                   std::to_string(is.owner));
  }
  if (is.group != was.group) {
    lost.push_back("its group, gid " + std::to_string(was.group) +
                   " (not one of this user's groups): the group of the new one, gid " +
                   std::to_string(is.group) + ", may not read it");
  }
  if ((was.mode & 07) != 0) {
    lost.push_back("the access of others (mode " + octal(was.mode) +
                   "): a key table is never readable by others");
  }
  if (lost.empty()) return std::nullopt;
  std::string text = "not kept from the key table replaced: ";
  for (size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : "; ") + lost[i];
  return text;
}

// Writes `table` as the key table at result.outputPath: into a new private
// file beside it, renamed over it once complete, so that the path never
// holds a partial table and a table that stood there is replaced, never
// written through. A table that replaces another keeps its owner, group
// and mode where it may (OutputFile::accessCarried()).
void writeKeyTable(const KeyMessageRequest& request, const KeyTable& table,
                   KeyMessageResult& result) {
  SystemError error;
  if (endsInSeparator(request.output) && !makeFolders(request.output, &error)) {
    result.status = KeyMessageStatus::cannotCreate;
    result.systemError = cannotMakeFolderReason(request.output, error);
    return;
  }
  OutputFile output(result.outputPath, OutputKind::secret);
  if (!output.isOpen()) {
    result.status = KeyMessageStatus::cannotCreate;
    result.systemError = output.error();
    if (std::string missing = missingFolderReason(result.outputPath); !missing.empty()) {
      result.systemError = missing;
    }
    return;
  }
  output.keepAccessOfReplaced(kKeyTableSize);
  if (!output.write(*table) || !output.commit()) {
    result.status = KeyMessageStatus::cannotWrite;
    result.systemError = output.error();
    return;
  }
  result.outputPath = output.path();
  if (output.accessCarried()) result.accessHint = accessHintFor(*output.accessCarried());
}

}  // namespace

KeyMessageResult decryptKeyMessageFile(const KeyMessageRequest& request) {
  KeyMessageResult result;
  result.outputPath = keyTablePathOf(request);
  if (sameFile(result.outputPath, request.messagePath)) {
    result.status = KeyMessageStatus::refused;
    return result;
  }
  MessageBytes message;
  if (!readKeyMessage(request.messagePath, message, result)) {
    if (result.status == KeyMessageStatus::tooShort) {
      result.mixUpHint = mixUpHintFor(request.messagePath);
    }
    return result;
  }

  std::optional<Secret<uint64_t>> stationKey = stationKeyValue(request.stationKey.c_str());
  if (!stationKey) {
    result.status = KeyMessageStatus::badStationKey;
    return result;
  }
  KeyTableResult keys = buildKeyTable(KeyMessage(*message), **stationKey);
  message.clear();
  stationKey.reset();
  if (keys.cipherFailed) {
    result.status = KeyMessageStatus::cipherFailed;
    result.cipherError = keys.cipherError;
    return result;
  }
  if (keys.badRecord) {
    result.status = KeyMessageStatus::wrongStationKey;
    result.mixUpHint = mixUpHintFor(request.messagePath);
    return result;
  }
  writeKeyTable(request, keys.table, result);
  return result;
}

}  // namespace xrit
