// What the program says on standard error beside its results: notes and
// hints, as "Tovimar: TEXT" lines, or in a JSON log one JSON object a line.
#ifndef XRIT_TOVIMAR_CLI_LOG_H
#define XRIT_TOVIMAR_CLI_LOG_H

#include <string>
#include <vector>

namespace xrit::tovimar {

class Log {
 public:
  // `jsonLines`: a batch or a watch with --json, where every line of both
  // streams is one JSON object, so that a log taking both stays JSON lines.
  explicit Log(bool jsonLines = false) : jsonLines_(jsonLines) {}

  bool jsonLines() const { return jsonLines_; }

  // A line on standard error: "Tovimar: TEXT", or {"time", "note"} in a JSON log.
  void note(const std::string& text) const;
  void notes(const std::vector<std::string>& texts) const;

 private:
  bool jsonLines_;
};

// A message of the status table on standard output, with the line end it
// has always had.
void printLine(const std::string& text);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_LOG_H
