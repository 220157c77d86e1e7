/*
 * Turns each note into one standard-error line, its form picked by the log's flag, and sends plain
 * message lines to standard output.
 */
#include "utils/Tovimar/cli/log.h"

#include "utils/common/os/console.h"
#include "utils/common/text/json.h"
#include "utils/common/text/shown_text.h"
#include "utils/common/text/times.h"

namespace xrit::tovimar {

void Log::note(const std::string& text) const {
  if (jsonLines_) {
    printErrText(JsonObject().text("time", utcNow()).text("note", text).str() + "\n");
  } else {
    printErrText("Tovimar: " + shownText(text) + "\n");
  }
}

void Log::notes(const std::vector<std::string>& texts) const {
  // An empty list prints nothing; in a JSON log each text gets its own object and time.
  for (const std::string& text : texts) note(text);
}

// Plain text whatever the log's form, so main skips it for a batch or a watch.
void printLine(const std::string& text) { printOut(text + "\n"); }

}  // namespace xrit::tovimar
