/*
 * Turns results and counts into finished text, each piece with its own line end, and leaves the
 * writing to the caller. The two line makers offer a plain form and a JSON form; nothing is kept
 * between calls. resultLine makes a line for whatever result it gets, so a caller that wants the
 * quiet cases left out has to ask hasLine first.
 */
#include "utils/Tovimar/cli/result_lines.h"

#include <cstdint>
#include <cstdio>

#include "utils/common/text/json.h"
#include "utils/common/text/shown_text.h"
#include "utils/common/text/times.h"

namespace xrit::tovimar {

// In the text form a success gives three fields: code, input, output. A failure gives code, input,
// message and, only when there is one, the reason, so a reader must accept three or four.
std::string resultLine(const FileResult& result, bool json) {
  const bool ok = result.status == TovimarStatus::ok;
  if (json) {
    JsonObject object;
    object.text("time", utcNow()).number("status", result.code()).fileName("input", result.input);
    if (ok) {
      object.fileName("output", result.output);
      // Only JSON tells this: in text, a clear file copied looks like a decrypted one.
      if (result.notEncrypted) object.boolean("not_encrypted", true);
    } else {
      object.text("error", result.message());
      if (!result.reason.empty()) object.text("reason", result.reason);
    }
    return object.str() + "\n";
  }
  // Names as the text outputs show them: a tab or a line end in a name
  // cannot split the line.
  std::string line = std::to_string(result.code());
  line.append("\t").append(shownText(result.input)).append("\t");
  line.append(ok ? shownText(result.output) : std::string(result.message()));
  if (!ok && !result.reason.empty()) line.append("\t").append(shownText(result.reason));
  return line + "\n";
}

// Waiting settles it first, whatever the status. After that an encrypted file has a line for
// success and failure alike, one not encrypted only when its status is ok.
bool hasLine(const FileResult& result) {
  if (result.waiting) return false;
  return !result.notEncrypted || result.status == TovimarStatus::ok;
}

std::string summaryLine(const BatchResult& summary, const BatchRequest& request, double seconds,
                        bool json, const PictureCounts* pictures) {
  if (json) {
    JsonObject failures;
    // The codes become strings, as JSON keys must be: two files failed with -7 give "-7" the
    // number 2.
    for (const auto& [status, count] : summary.failures)
      failures.number(std::to_string(status), count);
    JsonArray paths;
    for (const std::string& path : request.paths) paths.raw(jsonString(path));
    JsonObject object;
    object.text("time", utcNow())
        .raw("paths", paths.str())
        .number("decrypted", summary.decrypted)
        .number("failed", summary.failed)
        .raw("failures", failures.str())
        .number("waiting", summary.waiting)
        .number("not_encrypted", summary.notEncrypted)
        .number("copied", summary.copied)
        .number("up_to_date", summary.upToDate)
        .number("failed_earlier", summary.failedEarlier)
        .number("not_xrit", summary.walked.notXrit)
        .number("earlier_outputs", summary.walked.earlierOutputs)
        .number("links", summary.walked.links)
        .number("temporary_names", summary.walked.temporaryNames);
    // Left out when null, so a run without pictures differs from one whose counts are all zero.
    if (pictures != nullptr) {
      object.raw("pictures", JsonObject()
                                 .number("whole", pictures->whole)
                                 .number("with_gaps", pictures->withGaps)
                                 .number("failed", pictures->failed)
                                 .number("waiting", pictures->waiting)
                                 .number("segment_problems", pictures->problems)
                                 .str());
    }
    // The cast drops the fraction: 1.2399 s gives 1239.
    object.number("milliseconds", static_cast<int64_t>(seconds * 1000));
    return JsonObject().raw("summary", object.str()).str() + "\n";
  }
  std::string text = "Tovimar: " + std::to_string(summary.decrypted) + " decrypted, " +
                     std::to_string(summary.failed) + " failed";
  // Each status has its own brackets after the total, such as "3 failed (-7: 2) (-1: 1)".
  for (const auto& [status, count] : summary.failures) {
    text += " (" + std::to_string(status) + ": " + std::to_string(count) + ")";
  }
  text += ", " + std::to_string(summary.waiting) + " waiting, " +
          std::to_string(summary.notEncrypted) + " not encrypted (" +
          std::to_string(summary.copied) + " copied)";
  text += ", skipped " + std::to_string(summary.upToDate) + " up to date, " +
          std::to_string(summary.failedEarlier) + " failed earlier, " +
          std::to_string(summary.walked.notXrit) + " not XRIT, " +
          std::to_string(summary.walked.earlierOutputs) + " earlier outputs, " +
          std::to_string(summary.walked.links) + " links, " +
          std::to_string(summary.walked.temporaryNames) + " temporary names";
  if (pictures != nullptr) {
    text += "; pictures " + std::to_string(pictures->whole) + " whole, " +
            std::to_string(pictures->withGaps) + " with gaps, " + std::to_string(pictures->failed) +
            " failed, " + std::to_string(pictures->waiting) + " waiting, " +
            std::to_string(pictures->problems) + " segment problems";
  }
  char elapsed[32];
  // The text form gets its line end here, so anything added to the summary must go before this.
  std::snprintf(elapsed, sizeof elapsed, "; %.2f s\n", seconds);
  return text + elapsed;
}

}  // namespace xrit::tovimar
