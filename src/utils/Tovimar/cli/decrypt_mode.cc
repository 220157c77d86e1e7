#include "utils/Tovimar/cli/decrypt_mode.h"

#include <optional>
#include <string>

#include "utils/Tovimar/cli/file_hints.h"
#include "utils/Tovimar/decryption.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/os/console.h"

namespace xrit::tovimar {
namespace {

// Prints the result of one run, its messages in the order they have always
// come, and returns its status. A refused output path prints nothing of a
// decryption: no key was used for anything.
int report(const Log& log, const DecryptRequest& request, const DecryptResult& result) {
  if (result.status == TovimarStatus::outputIsAnInput) {
    log.note("the output path " + result.outputPath +
             " is one of the inputs: refused, nothing written");
    return result.code();
  }
  for (int i = 0; i < result.failedAttempts; ++i) printLine("Decryption Failed!");
  if (result.keyFound) printLine("Decryption Successful!");
  if (result.status == TovimarStatus::ok) {
    printOut("Decrypted Data File Name: " + result.outputPath + "\r\n");
    printLine("Done.");
    return result.code();
  }
  printLine(result.message());
  switch (result.status) {
    case TovimarStatus::cannotReadXrit:
      systemReason(log, request.xritPath, result.systemError);
      if (request.xritPath.find_first_of("*?") != std::string::npos) {
        log.note("a wildcard is expanded only in the batch form: Tovimar -k KEY_TABLE PATH...");
      }
      break;
    case TovimarStatus::damagedHeader:
    case TovimarStatus::noKeyHeader:
    case TovimarStatus::dataFieldExceedsFile:
      if (!result.keyFound) hintMixUp(log, request.xritPath, GivenAs::xritFile);
      break;
    case TovimarStatus::cannotReadKeyTable:
      systemReason(log, request.keyTablePath, result.systemError);
      break;
    case TovimarStatus::noKey:
      // Key index 0 is no key to look for: the hint below says why.
      if (!result.keyReason.empty() && result.keyIndex != 0u) log.note(result.keyReason);
      hintMixUp(log, request.keyTablePath, GivenAs::keyTable);
      if (result.keyIndex) {
        if (auto hint = notEncryptedHint(request.xritPath, *result.keyIndex)) log.note(*hint);
      }
      break;
    case TovimarStatus::cipherFailed:
      if (!result.cipherError.empty()) log.note("libgcrypt: " + result.cipherError);
      break;
    case TovimarStatus::writeFailed:
      systemReason(log, result.outputPath, result.systemError);
      break;
    default:
      break;
  }
  return result.code();
}

}  // namespace

int runDecryptMode(const Options& options, const Log& log) {
  int status = report(log, options.request, decryptXritFile(options.request));
  if (status != 0) log.notes(options.hints);
  return status;
}

}  // namespace xrit::tovimar
