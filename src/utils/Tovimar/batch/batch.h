// Many XRIT files in one run: the files named, and the XRIT files in the
// folders named (with `recursive`, in their subfolders too), decrypted with
// one key table read once, several files at a time.
//
// What is taken: every file named, whatever it holds (as a single run
// would take it). In a folder, the regular files whose first bytes are a
// primary header; the others are skipped and counted: files that are no
// XRIT files, outputs of earlier runs (names ending in ".dec", and the
// temporary files of runs in progress), files still being written under a
// name they have only until they are whole (hidden names, ".part", ".tmp",
// "~" and the like, and those of `skip`: walk.h), whose first bytes are
// never read, and symbolic links, which are followed for named paths only.
// A folder is walked once however many links and names lead to it, so a
// loop cannot make the walk go on for ever, and the output folder is never
// walked, unless it is named itself: its outputs then go beside their
// inputs. A file taken from a folder is read only as the regular file the
// walk saw: a link, a FIFO or another file put in its place since is not
// followed (-2).
//
// Outputs: as a single run makes them (whole or not at all), beside each
// input or in `outputFolder`, where the walk's subfolders are made. Before
// anything is decrypted, in input order, an input is refused (-1) whose
// output path an earlier input of the run has taken already, or whose
// output would replace an input of the run. With `onlyNew`, an input whose
// output is up to date (made from the input as it is, or newer than its
// last change: plan.cc) is skipped, so that a run over a receive folder
// decrypts only what arrived since the last one, and a file that was still
// being written then (and failed) is tried again. Only a regular file at
// the output path is up to date. Each output takes its input's change time
// as the run read it as its modification time, where that read began late
// enough to have seen every write of that time (item.cc).
//
// Flushing: outputs are written in groups; each group is flushed with one
// flush of its file system (syncfs) before its renames, and each folder
// once after them; a group of a few small outputs flushes each output's
// data instead, and never waits for the rest of the file system (run.cc). Groups are large where
// temporary files have no names; that is asked of the folder an output is really written to, once
// it is made. Where that call is missing (Windows), each output is flushed on its own, and a group
// is no more than the files decrypted at once: a run that is stopped keeps what it finished. A
// result is reported only once its output is on the disk.
//
// Memory that cannot be had fails the file it was wanted for (-2, "out of
// memory"), never the process.
//
// The run goes in steps, each in a file of its own: find the inputs (the
// walk, walk.h), plan the outputs (collisions, --new: plan.h), then group by
// group decrypt each item (on a pool of worker threads started once:
// item.h), commit (flush, put in place) and report (result lines, the
// summary's counts: run.h). Inputs are planned only as
// their group forms and dropped once reported, so memory holds two groups
// and the set of output paths taken, not the whole run. With fewer jobs
// than CPUs, a large field gets the CPUs the others leave.
//
// The walk runs on a thread of its own and hands its inputs on as it finds
// them, so that the first files are decrypted while it goes on; an output
// path where a file stands already waits for the walk's end before it is
// checked against the inputs. A walked XRIT file stays open from the read
// of its first bytes to its decryption (within a share of the open-file
// limit; beyond it, it is opened again), and is decrypted only while its
// path still is that file itself; a change to it from that read on is a
// change while it is read. Each output path is looked at once, when it is
// planned, and the decryption is told what stood there.
#ifndef XRIT_TOVIMAR_BATCH_BATCH_H
#define XRIT_TOVIMAR_BATCH_BATCH_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/status.h"
#include "utils/common/os/files.h"
#include "utils/common/text/name_template.h"

namespace xrit {

// A receiver writes a segment as it comes down, a few times a second; a
// 9 MB HRIT segment takes it some 25 s at 3 Mbit/s. The settle time runs
// from the file's last change, not its first: 30 s covers any pause between
// two writes of a live receiver many times over, and a file cut short that
// stays so for longer is the failure it looks like.
inline constexpr int64_t kDefaultSettleSeconds = 30;

// The file a watch keeps locked in each folder it writes outputs into
// (watch_lock.h): no input and no earlier output, passed over by every walk.
inline constexpr char kWatchLockName[] = ".tovimar-watch.lock";
inline bool isWatchLockName(const std::string& name) { return name == kWatchLockName; }

struct BatchRequest {
  // The key tables and folders of key tables, searched as one ring.
  std::vector<std::string> keyTablePaths;
  std::vector<std::string> paths;
  std::string outputFolder;  // "" for beside each input
  bool recursive = false;
  bool onlyNew = false;
  bool xritOutput = false;
  bool pictureName = false;
  // --layout: each output's path below the output folder (or its input's
  // folder) by the fields of its input's headers (plan.cc).
  std::optional<NameTemplate> layout;
  // Each file's segment headers, read from the bytes that its run took
  // (FileResult::segmentHeaders): for whole pictures and the station's status.
  bool segmentHeaders = false;
  unsigned jobs = 0;  // files decrypted at once; 0 for one per usable CPU
  // A file cut short that changed less than this long ago is still being
  // written: it waits for the next pass instead of failing.
  int64_t settleSeconds = kDefaultSettleSeconds;
  // Name patterns (name_pattern.h) of files that a folder's walk passes
  // over as unfinished, beside the names every walk passes over so.
  std::vector<std::string> skip;
  // An output path where a file stands under another name (one that differs
  // in case, in a folder that takes both for one) is refused: that file is
  // the output of another input. The watch asks for it, as its passes know
  // nothing of the outputs of the passes before.
  bool refuseOtherNames = false;
};

// One file taken, and where its output goes.
struct BatchInput {
  std::string path;
  std::string outputFolder;  // "" for beside the input
  std::string problem;       // a folder that could not be read: the system's words
  // Taken from a folder walk: read only as a regular file, never through a
  // link, and when the walk could open it, only as the file it saw.
  std::optional<WalkedFile> walked;
  // With a layout: its output's path for each PictureKind, set by the plan.
  std::vector<std::string> layoutNames;
  // Its writer was done with it before it was looked at (the system told:
  // closed after writing, renamed in), on a file system that stamps every
  // change after a look with a time of its own
  // (fileSystemStampsChangesAfterLook): its content is read at once after
  // the look, with no wait for the file clock's step (item.cc). A watch's.
  bool readAtOnce = false;

  // A file named, its output going into `outputFolder`.
  static BatchInput named(std::string path, std::string outputFolder) {
    BatchInput input;
    input.path = std::move(path);
    input.outputFolder = std::move(outputFolder);
    return input;
  }
  // A path that gave no file to take, in its place among the inputs: a
  // failure of its own, for `problem`.
  static BatchInput unreadable(std::string path, std::string problem) {
    BatchInput input;
    input.path = std::move(path);
    input.problem = std::move(problem);
    return input;
  }
  // A file taken from a folder walk, as the walk found it.
  static BatchInput walkedFile(std::string path, std::string outputFolder, WalkedFile walked) {
    BatchInput input = named(std::move(path), std::move(outputFolder));
    input.walked = std::move(walked);
    return input;
  }
  // The size of a walked file as the walk saw it.
  std::optional<uint64_t> walkedSize() const {
    if (!walked || !walked->state) return std::nullopt;
    return walked->state->size;
  }
};

// The files a walk passes over, by why.
struct WalkCounts {
  size_t notXrit = 0;
  size_t earlierOutputs = 0;
  size_t links = 0;
  size_t temporaryNames = 0;  // unfinished names (walk.h)

  WalkCounts& operator+=(const WalkCounts& more) {
    notXrit += more.notXrit;
    earlierOutputs += more.earlierOutputs;
    links += more.links;
    temporaryNames += more.temporaryNames;
    return *this;
  }
};

struct WalkResult {
  // In blocks, not one piece: a run frees them as it goes, and a long walk
  // never holds two copies while it grows.
  std::deque<BatchInput> inputs;
  WalkCounts counts;
};

class WorkerPool;
class InputStream;

// Inputs that come to a pass while it runs: moves into `to` what has come,
// waiting a little for some; with `all`, what there is, and the source ends.
// False once it is over and nothing was left. Called on the pass's thread.
using InputSource = std::function<bool(std::deque<BatchInput>& to, bool all)>;

// The walk: the inputs in the order the paths were named, each folder's
// entries sorted by name. The files' first bytes are read on `pool`'s
// threads, or on threads of the walk's own without one.
WalkResult findInputs(const BatchRequest& request, WorkerPool* pool = nullptr);

// Takes the entry `name` of `folder` as the walk takes a file it finds
// there, its output going into `outputFolder` ("" for beside it): a regular
// file itself (not a link), no earlier output, no unfinished name (with the
// patterns of `skip`), an XRIT file by its first bytes. An entry that is no
// longer there, or is no regular file, is passed over; the others that are
// skipped are counted in `found`. With `keep`, an XRIT file stays open
// from that read to its decryption, as the walk keeps its files (within
// keptOpenBudget()).
void takeFolderEntry(const std::string& folder, const std::string& name,
                     const std::string& outputFolder, const std::vector<std::string>& skip,
                     WalkResult& found, bool keep = false);

// How one file ended: its single-run status, and its output or the reason.
struct FileResult {
  TovimarStatus status = TovimarStatus::ok;
  std::string input;
  std::string output;  // ok: where the output is
  std::string reason;  // otherwise: the system's words or why it was refused; may be ""
  // Still being written, or changed while it was read: no output was put in
  // place, and the next pass takes it again. Not a failure.
  bool waiting = false;
  // A file without encryption (no key header, key index 0): not a failure.
  // With --xrit and an output folder it is copied whole (status ok, output
  // set); otherwise nothing is written.
  bool notEncrypted = false;
  // The key index of the file's key header, once the headers were read.
  std::optional<uint32_t> keyIndex;
  // With BatchRequest::segmentHeaders, once the headers were read: the
  // headers of the file that was decrypted, as its run read them. The path
  // may hold another file by the time the result is given (the next image's
  // segment under the same name), so these, not the path, tell which
  // segment the output is.
  std::shared_ptr<const SegmentHeaders> segmentHeaders;

  int code() const { return statusCode(status); }
  const char* message() const { return statusMessage(status); }  // the single run's
};

struct BatchResult {
  size_t taken = 0;
  size_t decrypted = 0;
  size_t failed = 0;
  std::map<int, size_t> failures;  // by status
  size_t waiting = 0;              // still being written, or changed while read
  size_t notEncrypted = 0;         // files without encryption (copied ones included)
  size_t copied = 0;               // of those, copied whole to the output folder
  size_t upToDate = 0;             // skipped by onlyNew
  // Skipped by onlyNew: failed for a cause inside them by an earlier run,
  // and unchanged since (failure_record.h).
  size_t failedEarlier = 0;
  WalkCounts walked;  // the files the walk passed over
};

// The status of a run in which some file failed (someFilesFailed, -10) is
// none of the single-run statuses, so that a script tells it from a key
// table that cannot be read (-2) or a wrong command line (-1).

// What a run tells its caller as it goes. `onResult` receives each file's
// result in input order, once its output is durable; `onProgress` (done,
// total, failed so far) is called from the calling thread as files finish;
// `onReported` after the results of each group of files committed together,
// so that their lines can go out in one write. Each may be empty.
//
// `onUpToDate` receives each input that onlyNew skips as up to date, its
// output the file that stands at one of its output paths (status ok), in
// input order with the others; no line is meant for it (whole pictures
// take their segments from such outputs).
//
// `onEnd` once the last group is reported, with the signals that end the
// run still held back from its commit: what it writes and lists (the
// pictures that the run's segments finish) is listed before a stop that
// came meanwhile ends the run.
struct BatchCallbacks {
  std::function<void(const FileResult&)> onResult;
  std::function<void(size_t, size_t, size_t)> onProgress;
  std::function<void()> onReported;
  std::function<void(const FileResult&)> onUpToDate = {};
  std::function<void()> onEnd = {};
};

// Runs the batch with the key ring `ring`, read once by the caller
// (request.keyTablePaths unused): the walk, then the plan, decryption,
// commit and report of its inputs as it hands them on.
BatchResult runBatch(const BatchRequest& request, const KeyRing& ring,
                     const BatchCallbacks& callbacks);

// What a run keeps from one pass to the next: its worker threads, started
// once. A watch runs one pass for each set of files that arrive; the key
// ring is the caller's and must outlive the engine, as must `request`.
class BatchEngine {
 public:
  BatchEngine(const BatchRequest& request, const KeyRing& ring);
  ~BatchEngine();
  BatchEngine(const BatchEngine&) = delete;
  BatchEngine& operator=(const BatchEngine&) = delete;

  // Plans, decrypts, commits and reports what `found` holds as runBatch()
  // does, its counts added to the result's.
  BatchResult runPass(WalkResult found, const BatchCallbacks& callbacks);
  // The same over the inputs that a walk on another thread hands on as it
  // finds them, so that the first files are decrypted while it goes on (the
  // walk's counts are the caller's to add).
  BatchResult runPass(InputStream& stream, const BatchCallbacks& callbacks);
  // What `found` holds, then what `more` hands on as it comes, until it ends,
  // in one pass (a watch's events, drained as the pass goes).
  BatchResult runPass(WalkResult found, const BatchCallbacks& callbacks, InputSource more);
  // The walk of `walked` (its paths, its output folder) on a thread of its
  // own and a pass over its inputs as it hands them on, so that memory holds
  // a few groups of a huge walk, never all of it; the inputs whose paths are
  // in `passedOver` are left out. The walk's counts are added to the result's.
  BatchResult runWalkPass(const BatchRequest& walked, const BatchCallbacks& callbacks,
                          const std::set<std::string>& passedOver = {});

  WorkerPool& pool() { return *pool_; }

 private:
  const BatchRequest& request_;
  const KeyRing& ring_;
  unsigned jobs_, cpus_;
  std::unique_ptr<WorkerPool> pool_;
  size_t byOpenFiles_ = 1;  // the outputs a group may hold by the open-file limit
  // The outputs a group holds while none may have a name: grown while the
  // disk is behind, kept from pass to pass (nextGroupSize()).
  size_t groupSize_ = 1;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_BATCH_H
