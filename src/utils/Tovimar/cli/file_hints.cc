/*
 * Explains troubles with input files in notes to the log: the system's reason, or a hint when
 * guessFileAt finds that a file looks like another kind than it was given as. No guess, or no hint
 * from mixUpHint, means no note.
 */
#include "utils/Tovimar/cli/file_hints.h"

#include <optional>

#include "utils/Tovimar/status.h"
#include "utils/common/os/console.h"
#include "utils/common/text/json.h"
#include "utils/common/text/times.h"

namespace xrit::tovimar {

void systemReason(const Log& log, const std::string& path, const std::string& reason) {
  if (!reason.empty()) log.note(path + ": " + reason);
}

void hintMixUp(const Log& log, const std::string& path, GivenAs givenAs) {
  if (std::optional<Guess> guess = guessFileAt(path)) {
    if (std::optional<std::string> hint = xrit::mixUpHint(path, *guess, givenAs)) log.note(*hint);
  }
}

// Stays silent for other looks; a match is guessed again inside hintMixUp, which words the note.
void keyTableMixUp(const Log& log, const std::string& path) {
  std::optional<Guess> guess = guessFileAt(path);
  if (guess && (guess->looks == FileLooks::keyMessage || guess->looks == FileLooks::xritFile)) {
    hintMixUp(log, path, GivenAs::keyTable);
  }
}

// The status returned is the one in the JSON line; runBatchMode ends with it before runBatch
// starts.
int keyTableUnread(const Log& log, const std::string& path, const std::string& reason) {
  const char* message = statusMessage(TovimarStatus::cannotReadKeyTable);
  if (log.jsonLines()) {
    printOutText(JsonObject()
                     .text("time", utcNow())
                     .number("status", statusCode(TovimarStatus::cannotReadKeyTable))
                     .fileName("key_table", path)
                     .text("error", message)
                     .str() +
                 "\n");
  } else {
    printLine(message);
  }
  systemReason(log, path, reason);
  hintMixUp(log, path, GivenAs::keyTable);
  return statusCode(TovimarStatus::cannotReadKeyTable);
}

}  // namespace xrit::tovimar
