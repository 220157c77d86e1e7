// Tovimar's command line as one set of options: the mode it asks for and
// what that mode takes, or the reason the command line is wrong.
#ifndef XRIT_TOVIMAR_CLI_OPTIONS_H
#define XRIT_TOVIMAR_CLI_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/Tovimar/assembly/assembler.h"
#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/decryption.h"

namespace xrit::tovimar {

struct Options {
  enum class Mode { decrypt, batch, watch, info, help, version } mode = Mode::decrypt;
  DecryptRequest request;
  BatchRequest batch;
  bool watch = false;
  std::optional<int64_t> rescanSeconds;  // --rescan, of the watch
  std::string keyMessageFolder;          // --key-messages, of the watch
  std::string stationKeyFile;            // --station-key-file, with it
  std::string statusPath;                // --status, of the watch: JSON
  std::string statusPromPath;            // --status-prom, of the watch: Prometheus text
  // --assemble: whole pictures from the segments taken, written once their
  // last segment is in or their wait (--assemble-wait) has passed.
  bool assemble = false;
  int64_t assembleWaitSeconds = kDefaultAssembleWaitSeconds;
  bool json = false;
  std::string logPath;                 // --log: both streams appended to this file
  std::vector<std::string> keyTables;  // for --info (one) and the batch form
  std::vector<std::string> files;
  // What some arguments look like they were meant to be, shown when the
  // command line or the run does not work out.
  std::vector<std::string> hints;

  // The batch form or the watch: standard output holds result lines only.
  bool batchForm() const { return mode == Mode::batch || mode == Mode::watch; }
};

// Parses argv[1] to argv[argc - 1] into `options`; the reason the command
// line is wrong, or "".
std::string parseOptions(int argc, const char* const* argv, Options& options);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_OPTIONS_H
