#include "utils/Tovimar/batch/item.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <thread>

#include "utils/common/os/folders.h"
#include "utils/common/os/system_error.h"
#include "utils/common/os/system_facts.h"

namespace xrit {

std::optional<StreamOptions> streamFor(const BatchInput& input, unsigned jobs, unsigned cpus) {
  const std::optional<uint64_t> size = input.walkedSize();
  if (!size) {
    if (jobs == 1) return std::nullopt;
    return StreamOptions{kChunkSize, 1, false};
  }
  const unsigned perFile = std::max(1u, cpus / jobs);
  const unsigned workers =
      decryptWorkersFor(static_cast<size_t>(std::min<uint64_t>(*size, SIZE_MAX)), perFile);
  return StreamOptions{kChunkSize, workers, jobs == 1 ? cpus > 1 : workers > 1};
}

namespace {

// What the plan found standing at an output path, as the output is told it.
OutputPathSeen standingAsTold(const std::optional<PathFacts>& standing,
                              const std::optional<FileIdentity>& ledTo) {
  if (!standing) return OutputPathSeen::nothing;
  switch (standing->kind) {
    case PathFacts::Kind::file:
      return OutputPathSeen::file;
    case PathFacts::Kind::link:
      // What a link leads to is not known but that it is there.
      return ledTo ? OutputPathSeen::unknown : OutputPathSeen::nothing;
    case PathFacts::Kind::folder:
    case PathFacts::Kind::other:
      break;
  }
  return OutputPathSeen::other;
}

// What the plan saw at the output paths of `planned`, as the decryption is told it.
OutputCheck checkOf(const PlannedFile& planned, const std::set<FileIdentity>& protectedFiles) {
  OutputCheck check;
  for (size_t i = 0; i < planned.outputs.size(); ++i) {
    check.paths.push_back({planned.outputs[i], planned.ledTo[i],
                           standingAsTold(planned.standing[i], planned.ledTo[i])});
  }
  check.protectedFiles = &protectedFiles;
  return check;
}

// The group's open output folder while its path still leads to it: one moved
// or replaced since gets no output begun after (the output opens the folder
// its path leads to now, as each output did on its own).
std::shared_ptr<const Folder> stillThere(const std::shared_ptr<const OpenOutputFolder>& open) {
  if (!open || !open->identity) return nullptr;
  std::optional<FileIdentity> now = folderIdentity(open->folder->path);
  if (!now || *now != *open->identity) return nullptr;
  return open->folder;
}

// Makes the output folder of `item` where the plan did not: false, with
// `result` saying why, when it cannot be made.
bool makeOutputFolder(const Item& item, DecryptResult& result) {
  const std::string& folder = item.planned.input.outputFolder;
  SystemError error;
  if (item.folderMade || folder.empty() || !item.planned.input.layoutNames.empty() ||
      makeFolders(folder, &error)) {
    return true;
  }
  result.status = TovimarStatus::writeFailed;
  result.outputPath = folder;
  result.systemError = pathAndReason(withoutTrailingSeparators(folder), error);
  return false;
}

// The single run's request for `item`, with what the batch knows already.
// The plan looked at the output paths just now (`check`): they are not
// looked at again.
DecryptRequest requestOf(const BatchRequest& batch, const Item& item, const KeyRing& ring,
                         const OutputCheck& check, std::optional<StreamOptions> stream) {
  DecryptRequest request = requestFor(batch, item.planned.input);
  request.batch.outputCheck = &check;
  request.batch.outputFolder = stillThere(item.folder);
  // Made by makeOutputFolder(), or by the plan.
  request.batch.outputFolderReady = !item.planned.input.outputFolder.empty();
  request.batch.keyRing = &ring;
  request.batch.stream = stream;
  request.batch.deferCommit = true;
  return request;
}

// Decrypts one planned file. This is where a file's run ends: memory that
// cannot be had fails it alone.
DecryptResult decryptPlanned(const BatchRequest& batch, const Item& item, const KeyRing& ring,
                             const std::set<FileIdentity>& protectedFiles,
                             std::optional<StreamOptions> stream, bool& clear) {
  DecryptResult result;
  try {
    if (!makeOutputFolder(item, result)) return result;
    const OutputCheck check = checkOf(item.planned, protectedFiles);
    const DecryptRequest request = requestOf(batch, item, ring, check, stream);
    result = decryptXritFile(request);
    clear = isClearFile(result);
    // A clear file joins the other outputs of the stream in a folder of its own.
    if (clear && batch.xritOutput && !item.planned.input.outputFolder.empty()) {
      std::optional<FileState> walkedState = result.walkedState;
      std::shared_ptr<const SegmentHeaders> headers = result.segmentHeaders;
      result = copyXritFile(request);
      result.walkedState = walkedState;
      result.segmentHeaders = std::move(headers);
      clear = result.status == TovimarStatus::ok;  // a copy that failed is a failure
    }
    return result;
  } catch (const std::bad_alloc&) {
    result = DecryptResult{};  // what was pending is dropped: its temporary file goes
    clear = false;
    result.status = TovimarStatus::cannotReadXrit;
    result.systemError = "out of memory";
    return result;
  }
}

// Why a decryption that did not end ok ended so, in the words of its line.
std::string reasonOf(const DecryptResult& decrypted) {
  if (decrypted.status == TovimarStatus::outputIsAnInput) {
    return "the output path " + decrypted.outputPath + " is one of the inputs";
  }
  if (!decrypted.cipherError.empty()) return decrypted.cipherError;
  if (decrypted.status == TovimarStatus::noKey) return decrypted.keyReason;
  return decrypted.systemError;
}

// Whether a file is still being written or was changed while it was read,
// by the looks before and after its run: it then waits for the next pass.
// A fresh file cut short waits, and so does a fresh one whose picture does
// not end yet: a file made at its full size and filled in place.
bool isWaiting(const BatchRequest& batch, const std::optional<FileState>& before,
               const std::optional<FileState>& after, const DecryptResult& decrypted) {
  // A file that could not be looked at: its run said why; a pipe's times
  // tell nothing of its content.
  if (!before || !before->regular) return false;
  if (!after || *after != *before) return true;
  const TovimarStatus status = decrypted.status;
  if (status != TovimarStatus::damagedHeader && status != TovimarStatus::dataFieldExceedsFile &&
      !decrypted.pictureUnended) {
    return false;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now - after->changed < batch.settleSeconds * 1000000000;
}

int64_t clockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How long after a file's last change, stamped `changed`, a read must
// begin to see every write stamped no later. A write is stamped with the
// clock's time less up to one step (fileClockStep()), so that a read one
// step past the stamp has seen all of them, and a write after the read is
// stamped later; two steps leave room to spare. A stamp in whole seconds
// may come from a file system that keeps no more (some keep two).
//
// Where the file system stamps each change after a look with a later time
// of its own, and the writer was done before the look (readAtOnce), every
// write stamped no later than the time looked at came before the look.
int64_t knownWholeAfter(int64_t changed, bool atOnce) {
  if (atOnce) return 0;
  const int64_t steps = 2 * fileClockStep();
  return changed % 1000000000 == 0 ? 2000000000 + steps : steps;
}

// The longest a worker waits for a file changed just now to be known whole.
constexpr int64_t kLongestWaitForStep = 100000000;

// The earliest moment the run of `input` (as `before` found it, or its
// walk) may read its content from. A file changed less than
// knownWholeAfter() ago is waited for, a few milliseconds at most, and a
// walked one is read again from its start: a write in the very step of
// its last change may have come after the walk's read of its first bytes.
int64_t readFrom(BatchInput& input, const std::optional<FileState>& before) {
  const std::optional<FileState>& look = input.walked ? input.walked->state : before;
  if (look && look->regular) {
    const int64_t wait =
        look->changed + knownWholeAfter(look->changed, input.readAtOnce) - clockNow();
    if (wait > 0 && wait <= kLongestWaitForStep) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  }
  if (input.walked && input.walked->opened) {
    const int64_t openedAt = input.walked->opened->openedAt;
    const int64_t changed = input.walked->opened->state.changed;
    if (openedAt - changed >= knownWholeAfter(changed, input.readAtOnce)) return openedAt;
    input.walked->opened.reset();  // opened again by its run, and read from the start
  }
  return clockNow();
}

// Whether a run that read an input from `from` on, the input as `state`
// tells it from the first read to the look after the run, read all of it
// as that state is: it began late enough to have seen every write stamped
// with that change time.
bool readWhole(const std::optional<FileState>& state, int64_t from, bool atOnce) {
  return state && state->regular &&
         from - state->changed >= knownWholeAfter(state->changed, atOnce);
}

// An output made from its input as it was read takes the input's change
// time as its modification time: the next --new pass knows it up to date
// by that time, whatever the clock's step (see plan.cc). Elsewhere it
// keeps the time of its last write, and that pass goes by it.
void stampOutput(Item& item) {
  if (!item.decrypted.pending || !item.readAs) return;
  // An output left with its own time is only taken again by that pass.
  static_cast<void>(item.decrypted.pending->stampModified(item.readAs->changed));
}

}  // namespace

// Runs one item: its output pending, or the reason it has none.
void runItem(const BatchRequest& batch, Item& item, const KeyRing& ring,
             const std::set<FileIdentity>& protectedFiles, std::optional<StreamOptions> stream) {
  // A walked file as the walk's read of its first bytes found it (or as
  // the open that reads it does, without one); a named one as it is before
  // the run. A walked
  // entry that is no longer the file the walk saw is a failure, not a file
  // changing.
  BatchInput& input = item.planned.input;
  std::optional<FileState> before;
  if (!input.walked) before = fileState(input.path);
  const int64_t from = readFrom(input, before);
  item.decrypted = decryptPlanned(batch, item, ring, protectedFiles, stream, item.notEncrypted);
  if (input.walked) before = input.walked->state ? input.walked->state : item.decrypted.walkedState;
  if (!item.decrypted.notAsWalked &&
      isWaiting(batch, before, fileState(input.path), item.decrypted)) {
    item.decrypted.pending.reset();  // its temporary file goes; what stood there stays
    item.waiting = true;
    item.notEncrypted = false;
  } else if (!item.decrypted.notAsWalked && readWhole(before, from, input.readAtOnce)) {
    item.readAs = before;
    stampOutput(item);
  }
  // Asked here, on the worker's thread: the commit compares later outputs'
  // paths against the outputs put in place.
  if (item.decrypted.pending) item.outputIdentity = item.decrypted.pending->identity();
}

// The line of one item, once its output (if any) is in place.
FileResult resultOf(const Item& item) {
  FileResult result;
  result.input = item.planned.input.path;
  switch (item.planned.plan) {
    case PlannedFile::Plan::unreadable:
      result.status = TovimarStatus::cannotReadXrit;
      result.reason = item.planned.input.problem;
      return result;
    case PlannedFile::Plan::refused:
      result.status = TovimarStatus::outputTaken;
      result.reason = item.planned.refusal;
      return result;
    case PlannedFile::Plan::decrypt:
    case PlannedFile::Plan::upToDate:
    case PlannedFile::Plan::failedEarlier:
      break;
  }
  const DecryptResult& decrypted = item.decrypted;
  result.status = decrypted.status;
  result.waiting = item.waiting;
  result.notEncrypted = item.notEncrypted;
  result.keyIndex = decrypted.keyIndex;
  result.segmentHeaders = decrypted.segmentHeaders;
  if (decrypted.status == TovimarStatus::ok) {
    result.output = decrypted.outputPath;
  } else {
    result.reason = reasonOf(decrypted);
  }
  return result;
}

}  // namespace xrit
