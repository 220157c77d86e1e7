// The lines of the batch form and the watch: a result line per file on
// standard output, and the summary on standard error.
#ifndef XRIT_TOVIMAR_CLI_RESULT_LINES_H
#define XRIT_TOVIMAR_CLI_RESULT_LINES_H

#include <cstddef>
#include <string>

#include "utils/Tovimar/batch/batch.h"

namespace xrit::tovimar {

// One result line: tab-separated, or with --json one JSON object.
std::string resultLine(const FileResult& result, bool json);

// Whether a result has a line: a file waiting for the next pass has none,
// nor has a clear file left where it is; a clear file copied has one.
bool hasLine(const FileResult& result);

// What the summary adds with --assemble (pictures.h).
struct PictureCounts {
  size_t whole = 0;
  size_t withGaps = 0;
  size_t failed = 0;
  size_t waiting = 0;   // in flight at the end of a batch, within their wait
  size_t problems = 0;  // segments left out of their pictures
};

// The summary on standard error, with the time the run took; with --json
// one JSON object that names the paths the run covered. With `pictures`
// (--assemble only), their counts too.
std::string summaryLine(const BatchResult& summary, const BatchRequest& request, double seconds,
                        bool json, const PictureCounts* pictures = nullptr);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_RESULT_LINES_H
