// The lines of the batch form and the watch: a result line per file on
// standard output, and the summary on standard error.
#ifndef XRIT_TOVIMAR_CLI_RESULT_LINES_H
#define XRIT_TOVIMAR_CLI_RESULT_LINES_H

#include <string>

#include "utils/Tovimar/batch/batch.h"

namespace xrit::tovimar {

// One result line: tab-separated, or with --json one JSON object.
std::string resultLine(const FileResult& result, bool json);

// Whether a result has a line: a file waiting for the next pass has none,
// nor has a clear file left where it is; a clear file copied has one.
bool hasLine(const FileResult& result);

// The summary on standard error, with the time the run took; with --json
// one JSON object that names the paths the run covered.
std::string summaryLine(const BatchResult& summary, const BatchRequest& request, double seconds,
                        bool json);

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_RESULT_LINES_H
