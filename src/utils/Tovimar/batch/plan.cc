#include "utils/Tovimar/batch/plan.h"

#include <algorithm>
#include <filesystem>

#include "utils/Tovimar/batch/failure_record.h"
#include "utils/Tovimar/segment_headers.h"
#include "utils/common/format/key_table.h"
#include "utils/common/format/picture_kind.h"
#include "utils/common/os/folders.h"

namespace xrit {

// What tells two output paths apart: the folder they name, as a file (so
// that "rx/a", "./rx/a" and a path through a link to rx are one), and the
// file name. A folder that does not exist yet (one the batch is to make)
// is told by its path, made plain.
std::string outputKey(const std::string& output,
                      std::map<std::string, std::optional<std::string>>& folders) {
  size_t name = fileNameOffset(output);
  std::string folder = output.substr(0, name);
  auto known = folders.find(folder);
  if (known == folders.end()) {
    std::optional<std::string> key;
    if (auto identity = folderIdentity(folder.empty() ? "." : folder)) {
      key = std::to_string(identity->device) + ":" + std::to_string(identity->number) + "/";
    }
    known = folders.emplace(folder, key).first;
  }
  if (known->second) return *known->second + output.substr(name);
  return std::filesystem::path(output).lexically_normal().string();
}

DecryptRequest requestFor(const BatchRequest& batch, const BatchInput& input) {
  DecryptRequest request;
  request.xritPath = input.path;
  request.output = input.outputFolder.empty() ? "" : joinPath(input.outputFolder, "");
  request.xritOutput = batch.xritOutput;
  request.pictureName = batch.pictureName;
  request.layoutNames = input.layoutNames;
  if (batch.layout) {
    // Below the output folder itself, not the walk's subfolder of it.
    const std::string base = batch.outputFolder.empty()
                                 ? input.path.substr(0, fileNameOffset(input.path))
                                 : joinPath(batch.outputFolder, "");
    request.output = base;
  }
  request.batch.walked = input.walked;
  request.batch.segmentHeaders = batch.segmentHeaders;
  return request;
}

std::vector<std::string> possibleOutputs(const DecryptRequest& request) {
  if (!request.layoutNames.empty() && !request.xritOutput) {
    std::vector<std::string> paths;
    // The pictures first, as with names by kind; a field of no picture's kind last.
    for (PictureKind kind : {PictureKind::jpeg, PictureKind::jpeg2000, PictureKind::jp2,
                             PictureKind::png, PictureKind::none}) {
      paths.push_back(outputPathOf(request, kind));
    }
    return paths;
  }
  if (!request.pictureName || request.xritOutput) return {outputPathOf(request, PictureKind::none)};
  std::vector<std::string> paths;
  for (PictureKind kind :
       {PictureKind::jpeg, PictureKind::jpeg2000, PictureKind::jp2, PictureKind::png}) {
    paths.push_back(outputPathOf(request, kind));
  }
  return paths;
}

namespace {

// The file that stands at an output path already (not a link, which is
// replaced): two output paths that lead to one such file are one output
// under two names, as the file system folds them.
std::optional<FileIdentity> standingFile(const std::optional<PathFacts>& facts) {
  if (!facts || facts->kind != PathFacts::Kind::file) return std::nullopt;
  return facts->identity;
}

// The file an output path leads to, through a link that stands there.
std::optional<FileIdentity> ledTo(const std::string& output,
                                  const std::optional<PathFacts>& facts) {
  if (!facts) return std::nullopt;
  if (facts->kind == PathFacts::Kind::link) return folderIdentity(output);
  return facts->identity;
}

// An output is up to date when it is a regular file whose modification
// time is its input's status change time now, to the nanosecond: the run
// that made it stamped it so (item.cc) from an input that had not changed
// between its read and the look after it, and only where the read began
// long enough after that change to have seen every write the clock stamped
// with that time. Every later write, truncation, rename or touch of the
// input sets its change time to the clock's time, later than the stamp, and
// no touch can set it back: however coarse the clock, an unchanged input
// is never taken again, and a changed one always is.
//
// An output that kept the time of its last write (made by an earlier
// version, or where the stamp could not be set) is up to date when it was
// written after its input's last change: later than the input's
// modification time and than its change time. Its last byte was written
// before the input was last looked at, so an input changed after that look
// is taken again; one made in the very step of its input's last change is
// taken again too, as it cannot be told from one the input changed after.
bool isUpToDate(PlannedFile& file) {
  // A file with no output standing (a new arrival) is not looked at again.
  const auto isFile = [](const std::optional<PathFacts>& output) {
    return output && output->kind == PathFacts::Kind::file;
  };
  if (std::none_of(file.standing.begin(), file.standing.end(), isFile)) return false;
  // Looked at now, not when the walk found it: a change since counts.
  std::optional<FileState> input = fileState(file.input.path);
  if (!input) return false;
  for (const std::optional<PathFacts>& output : file.standing) {
    if (!output || output->kind != PathFacts::Kind::file) continue;
    if (output->modified == input->changed ||
        (output->modified > input->modified && output->modified > input->changed)) {
      file.upToDateAs = input;
      return true;
    }
  }
  return false;
}

// The path of the file that stands at `output` under a name of its own,
// when its folder keeps it under another name than the output's.
std::optional<std::string> underOtherName(const std::string& output) {
  size_t name = fileNameOffset(output);
  std::optional<std::string> stored = nameInFolder(output);
  if (!stored || output.compare(name, std::string::npos, *stored) == 0) return std::nullopt;
  return output.substr(0, name) + *stored;
}

// A layout's output paths for `input`, one for each PictureKind, from its
// headers read again (bounded by their length). A file whose headers do not
// read is named by what is known ("unknown" fields): it fails as it would
// without a layout.
std::vector<std::string> layoutNamesOf(const NameTemplate& layout, const BatchInput& input,
                                       bool xritOutput) {
  const SegmentHeaders headers = readSegmentHeaders(input.path);
  std::vector<std::string> names;
  for (PictureKind kind : {PictureKind::none, PictureKind::jpeg, PictureKind::jpeg2000,
                           PictureKind::jp2, PictureKind::png}) {
    names.push_back(layoutOutputName(layout, headers, input.path, kind, xritOutput));
  }
  return names;
}

std::string takenBy(const std::string& output, std::string_view input) {
  return "the output path " + output + " is taken by " + std::string(input);
}

}  // namespace

PlannedFile lookBeforePlan(const BatchRequest& request, BatchInput input) {
  PlannedFile file;
  file.input = std::move(input);
  if (!file.input.problem.empty()) return file;
  if (request.layout)
    file.input.layoutNames = layoutNamesOf(*request.layout, file.input, request.xritOutput);
  file.outputs = possibleOutputs(requestFor(request, file.input));
  // What stands at each output path, looked at once for all the checks.
  for (const std::string& output : file.outputs) {
    file.standing.push_back(factsOfPath(output));
    file.ledTo.push_back(ledTo(output, file.standing.back()));
    file.underOtherName.push_back(request.refuseOtherNames && standingFile(file.standing.back())
                                      ? underOtherName(output)
                                      : std::nullopt);
  }
  if (request.onlyNew) {
    file.upToDate = isUpToDate(file);
    if (!file.upToDate) {
      file.failureRecord = failureRecordPath(file);
      if (!file.failureRecord.empty())
        file.failedAsBefore = failedAsBefore(file.failureRecord, file.input.path);
    }
  }
  return file;
}

Planner::Planner(const BatchRequest& request, const std::deque<BatchInput>& inputs,
                 const KeyRing* ring)
    : request_(request) {
  if (ring != nullptr) {
    for (const KeyTableFile& table : ring->tables()) {
      if (auto identity = folderIdentity(table.path)) protected_.insert(*identity);
    }
  }
  for (const BatchInput& input : inputs) addInput(input);
}

void Planner::addInput(const BatchInput& input) {
  std::optional<FileIdentity> identity;
  if (input.walked) identity = input.walked->identity();
  if (!identity) identity = folderIdentity(input.path);
  if (identity) inputFiles_.add(*identity, true);
}

PlannedFile Planner::plan(BatchInput input) {
  return plan(lookBeforePlan(request_, std::move(input)));
}

PlannedFile Planner::plan(PlannedFile looked) {
  lastTaken_.reset();
  PlannedFile file = std::move(looked);
  if (!file.input.problem.empty()) {
    file.plan = PlannedFile::Plan::unreadable;
    return file;
  }
  refuseTaken(file);
  if (file.plan == PlannedFile::Plan::refused) {
    // A refused file keeps no record: it was never read.
    file.failureRecord.clear();
    return file;
  }
  if (request_.onlyNew) lookForEarlierRun(file);
  take(file);
  return file;
}

// With onlyNew: whether an earlier run made the output of `file` from it as
// it is, or failed it as it is for a cause inside it.
void Planner::lookForEarlierRun(PlannedFile& file) {
  if (file.upToDate) {
    file.plan = PlannedFile::Plan::upToDate;
    return;
  }
  if (file.failureRecord.empty()) return;
  file.failureRecorded = file.failedAsBefore.has_value();
  if (file.failedAsBefore.value_or(false)) file.plan = PlannedFile::Plan::failedEarlier;
}

namespace {

// `path` without the extension of its file name (from its last '.', where
// the name does not begin there).
std::string withoutExtension(const std::string& path) {
  const size_t name = fileNameOffset(path);
  const size_t dot = path.find_last_of('.');
  return dot != std::string::npos && dot > name ? path.substr(0, dot) : path;
}

}  // namespace

void Planner::refuseTaken(PlannedFile& file) {
  auto refusalAt = [&](size_t i, const std::string& shown) {
    if (file.ledTo[i] && allInputs_) {
      std::function<void()> allInputs = std::move(allInputs_);
      allInputs_ = nullptr;
      allInputs();
    }
    return refusalOf(file, i, shown);
  };
  for (size_t i = 0; i < file.outputs.size(); ++i) {
    file.refusal = refusalAt(i, file.outputs[i]);
    if (file.refusal.empty()) continue;
    file.plan = PlannedFile::Plan::refused;
    // The outputs of several kinds are guessed before the file is
    // decrypted: the first refused is the first kind's (a .jpg), not what
    // the file holds. Where the output of every kind is refused alike
    // under one name but for its extension, the refusal names that name.
    if (file.outputs.size() > 1) {
      const std::string name = withoutExtension(file.outputs[i]);
      const std::string alike = refusalAt(i, name);
      bool everyKind = true;
      for (size_t j = 0; j < file.outputs.size() && everyKind; ++j) {
        everyKind =
            j == i || (withoutExtension(file.outputs[j]) == name && refusalAt(j, name) == alike);
      }
      if (everyKind) file.refusal = alike;
    }
    return;
  }
}

// Why output `i` of `file` is refused, naming it `shown`; "" when it is not.
std::string Planner::refusalOf(const PlannedFile& file, size_t i, const std::string& shown) {
  const std::string& output = file.outputs[i];
  if (auto earlier = taken_.find(outputKey(output, folderKeys_))) return takenBy(shown, *earlier);
  if (auto standing = standingFile(file.standing[i])) {
    auto same = standing_.find(*standing);
    if (same != standing_.end()) return takenBy(shown, same->second);
  }
  if (file.ledTo[i] && inputFiles_.find(*file.ledTo[i])) {
    return "the output path " + shown + " is one of the inputs";
  }
  if (i < file.underOtherName.size() && file.underOtherName[i]) {
    return takenBy(shown, *file.underOtherName[i]);
  }
  return "";
}

void Planner::take(const PlannedFile& file) {
  for (size_t i = 0; i < file.outputs.size(); ++i) {
    lastTaken_ = taken_.take(outputKey(file.outputs[i], folderKeys_), file.input.path);
    if (auto identity = standingFile(file.standing[i])) {
      standing_.emplace(*identity, file.input.path);
    }
  }
}

}  // namespace xrit
