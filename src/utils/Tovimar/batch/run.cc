#include "utils/Tovimar/batch/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/Tovimar/batch/failure_record.h"
#include "utils/Tovimar/batch/group_size.h"
#include "utils/Tovimar/batch/item.h"
#include "utils/Tovimar/batch/plan.h"
#include "utils/Tovimar/batch/walk.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/worker_pool.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_facts.h"

namespace xrit {

unsigned jobsFor(const BatchRequest& request) {
  return std::clamp(request.jobs != 0 ? request.jobs : usableCpuCount(), 1u, kMaxJobs);
}

void countResult(BatchResult& summary, const FileResult& result) {
  ++summary.taken;
  if (result.waiting) {
    ++summary.waiting;
  } else if (result.notEncrypted) {
    ++summary.notEncrypted;
    if (result.status == TovimarStatus::ok) ++summary.copied;
  } else if (result.status == TovimarStatus::ok) {
    ++summary.decrypted;
  } else {
    ++summary.failed;
    ++summary.failures[result.code()];
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// A run of consecutive items, decrypted, committed and reported together.
struct Group {
  size_t start = 0, end = 0;  // in the run's input order
  // The items to decrypt, themselves: the deque that holds them changes
  // meanwhile, on the main thread, as groups are planned and dropped.
  std::vector<Item*> items;
  std::shared_ptr<WorkerPool::Job> job;
  // Whether it holds as many files as a group may while none has a name:
  // its timings tell the size of the groups after it.
  bool full = false;
  Clock::time_point started;  // its decryption
  // When its last file was written (ticks of Clock), set by the pool.
  std::shared_ptr<std::atomic<Clock::rep>> written;
  Clock::duration flushTime{0};
  bool flushed = false;                 // its file systems flushed
  std::set<std::string> sharedFlushes;  // the folders whose file system was
  std::vector<bool> flushedOwn;         // by item: its output flushed on its own
};

// A group of a few outputs flushes each of them (its data, before the
// rename) rather than the whole file system: a flush of the file system
// waits for every dirty page of every other process on it, tens of
// milliseconds on a busy disk, where one small output takes a third of a
// millisecond. A larger group keeps the one flush of its file system: one
// journal commit for all, where its outputs one by one pay one each (on an
// idle disk the flush of the file system is cheaper from a few files on;
// 16 outputs of 30 KiB take 4 ms one by one, 2 ms at once plus whatever
// else is waiting). Bytes count as outputs of 64 KiB each: a large output's
// flush waits for its own writes. Either way an output is whole on the
// disk before its rename, and its folder is flushed after it, before its
// line.
inline constexpr size_t kFlushEachUpTo = 16;
inline constexpr uint64_t kFlushEachBytes = kFlushEachUpTo * uint64_t{64 << 10};

// Fewer inputs than this are looked at before their plans on the planning
// thread itself: a few looks take less than waking the pool's threads (a
// watch's lone arrival waits for no thread).
inline constexpr size_t kLooksTogether = 16;

bool flushesEach(const Group& group) {
  if (!fileSystemFlushShared()) return false;  // each is flushed at its commit
  size_t outputs = 0;
  uint64_t bytes = 0;
  for (const Item* one : group.items) {
    if (!one->decrypted.pending) continue;
    ++outputs;
    bytes += one->decrypted.pending->written();
  }
  return outputs <= kFlushEachUpTo && bytes <= kFlushEachBytes;
}

// Flushes the file systems of a group's outputs (one flush of each, for
// them all) on a thread of its own, while the group before is put in place
// and listed: the disk's wait and the renames overlap. Where no thread can
// be had, or nothing would overlap (`here`: the group is a pass's only one),
// here and now.
class Flushing {
 public:
  Flushing(Group& group, bool here) : group_(group) {
    if (!here) thread_ = threadIfPossible([this] { run(); });
    if (!thread_.joinable()) run();
  }
  ~Flushing() {
    if (thread_.joinable()) thread_.join();
  }
  Flushing(const Flushing&) = delete;
  Flushing& operator=(const Flushing&) = delete;

  // Returns once the flush is over; what failed it is thrown here.
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    try {
      const Clock::time_point start = Clock::now();
      if (flushesEach(group_)) {
        flushEach();
      } else {
        flushFileSystems();
      }
      group_.flushTime = Clock::now() - start;
      group_.flushed = true;
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // One flush of each file system; where one fails, its outputs are
  // flushed on their own at their commit.
  void flushFileSystems() {
    for (Item* one : group_.items) {
      std::unique_ptr<OutputFile>& pending = one->decrypted.pending;
      if (!pending || !group_.sharedFlushes.insert(pending->folder().path).second) continue;
      if (!pending->flushFileSystem()) group_.sharedFlushes.erase(pending->folder().path);
    }
  }

  // Each output's data; one that fails is refused by its commit.
  void flushEach() {
    group_.flushedOwn.assign(group_.items.size(), false);
    for (size_t k = 0; k < group_.items.size(); ++k) {
      std::unique_ptr<OutputFile>& pending = group_.items[k]->decrypted.pending;
      if (pending && pending->flushData()) group_.flushedOwn[k] = true;
    }
  }

  Group& group_;
  std::thread thread_;
  std::exception_ptr failure_;
};

// A group of outputs holds its files and their folders open, and three
// groups are in flight: they stay well inside the open-file limit, with
// room for the inputs being read.
size_t groupSizeByOpenFiles(unsigned jobs) {
  const size_t limit = openFileLimit(), reserved = 64 + 4 * size_t{jobs} + keptOpenBudget();
  return std::max<size_t>(1, (limit > reserved ? limit - reserved : 0) / 9);
}

// The most outputs a group holds once one of them may have a name: the
// slots for names. Where the file system has no shared flush (Windows),
// each output is flushed on its own anyway, and holding it back gains
// nothing but losses when the run is stopped: a group is then the files
// decrypted at once, and an output is put in place and listed as soon as
// it and the files started with it are done (with -j 1, each on its own).
size_t namedGroupSize(unsigned jobs) {
  if (fileSystemFlushShared()) return kNamedGroupSize;
  return std::min<size_t>(jobs, kNamedGroupSize);
}

// The output folders of a run: what each is like, asked once, and the few
// of them the group being planned keeps open for its outputs.
class OutputFolders {
 public:
  // Opened anew for each group: a folder moved or replaced meanwhile is
  // left for the one its path leads to.
  void closeAll() { open_.clear(); }

  // Whether the outputs of `item`'s folder are written without names, asked
  // in the folder they will be written to, made first if need be.
  bool withoutNames(Item& item) {
    const std::string& output = item.planned.outputs.front();
    std::string folder = output.substr(0, fileNameOffset(output));
    auto known = facts_.find(folder);
    if (known == facts_.end()) known = facts_.emplace(folder, factsOf(item, output)).first;
    item.folderMade = !item.planned.input.outputFolder.empty() && known->second.made;
    // A layout's output goes into the folder of its kind's path, made by
    // its decryption: no folder is shared.
    item.folder = item.planned.input.layoutNames.empty() ? opened(folder, output) : nullptr;
    return known->second.unnamed;
  }

 private:
  struct FolderFacts {
    bool made = false;     // made by this run (or there already)
    bool unnamed = false;  // outputs written without names
  };
  static constexpr size_t kOpenFolders = 16;

  static FolderFacts factsOf(const Item& item, const std::string& output) {
    FolderFacts facts;
    if (!item.planned.input.outputFolder.empty() && item.planned.input.layoutNames.empty()) {
      facts.made = makeFolders(item.planned.input.outputFolder);
    }
    facts.unnamed = unnamedOutputsPossible(output);
    return facts;
  }

  // The output folder `folder` (that of `output`), opened once for the
  // outputs that go there; a few are kept open at a time, as the walk goes
  // folder by folder. Nothing when it cannot be opened: the output then
  // opens it itself, and fails with the reason.
  std::shared_ptr<const OpenOutputFolder> opened(const std::string& folder,
                                                 const std::string& output) {
    for (const auto& [path, open] : open_) {
      if (path == folder) return open;
    }
    std::optional<Folder> opened = openFolderOf(output);
    if (!opened) return nullptr;
    auto shared = std::make_shared<OpenOutputFolder>();
    shared->identity = identityOf(opened->handle);
    shared->folder = std::make_shared<const Folder>(std::move(*opened));
    if (open_.size() == kOpenFolders) open_.pop_front();
    open_.emplace_back(folder, shared);
    return shared;
  }

  std::deque<std::pair<std::string, std::shared_ptr<const OpenOutputFolder>>> open_;
  std::map<std::string, FolderFacts> facts_;  // by output folder
};

// The commit of a group's outputs: put in place, and an output refused
// whose path the file system takes for that of an earlier output.
class Commit {
 public:
  // One flush of each file system (or of each output, in a small group),
  // then the renames, then each folder.
  // Once more after memory ran out, for the items not yet put in place.
  void commit(const Group& group) {
    // Flushed on a thread of its own (Flushing) while the group before was
    // put in place; where that failed, each output is flushed on its own.
    const std::set<std::string> none;
    const std::set<std::string>& flushedFolders = group.flushed ? group.sharedFlushes : none;
    std::vector<const Folder*> folders;
    folders.reserve(group.items.size());
    for (size_t k = 0; k < group.items.size(); ++k) {
      Item* one = group.items[k];
      if (one->committed) continue;
      DecryptResult& decrypted = one->decrypted;
      const bool own = group.flushed && k < group.flushedOwn.size() && group.flushedOwn[k];
      const bool shared =
          decrypted.pending && (own || flushedFolders.count(decrypted.pending->folder().path) != 0);
      if (place(*one, shared) && shared) folders.push_back(&decrypted.pending->folder());
    }
    std::set<std::string> synced;
    for (const Folder* folder : folders) {
      if (synced.insert(folder->path).second) syncFolder(*folder);
    }
  }

 private:
  // Puts one item's output in place (flushed already with its file system
  // where `shared`): true when it is there. A commit allocates nothing once
  // its output is in place: one that ran out of memory is tried again.
  bool place(Item& one, bool shared) {
    DecryptResult& decrypted = one.decrypted;
    if (!decrypted.pending) {
      one.committed = true;
      return false;
    }
    const std::optional<bool> placed = putInPlace(one, shared);
    one.committed = true;
    if (!placed) return false;  // refused
    if (!*placed) {
      decrypted.status = TovimarStatus::writeFailed;
      decrypted.systemError = decrypted.pending->error();
      return false;
    }
    if (one.outputIdentity && one.takenBy) placed_.add(*one.outputIdentity, *one.takenBy);
    return true;
  }

  // Whether the pending output of `one` is in place now; nothing when it is
  // refused (refuseSameFile). What stands at the output path is looked at
  // only when something does.
  std::optional<bool> putInPlace(Item& one, bool shared) {
    OutputFile& pending = *one.decrypted.pending;
    switch (pending.placeWhereNothingStands(!shared)) {
      case OutputFile::Placing::placed:
        return true;
      case OutputFile::Placing::failed:
        return false;
      case OutputFile::Placing::taken:
        break;
    }
    if (refuseSameFile(one)) return std::nullopt;
    return pending.commit(!shared);
  }

  // An output whose path leads to a file that an earlier output of this run
  // was put in place as is refused: the file system takes the two names for
  // one (names that differ in case or Unicode form, in a folder that folds
  // them), whatever its rules, and the rename would replace that output.
  // The file that stands at the path tells, just before the rename.
  bool refuseSameFile(Item& item) {
    DecryptResult& decrypted = item.decrypted;
    // A link that stands there is replaced, never written through.
    std::optional<PathFacts> standing = factsOfPath(decrypted.pending->path());
    if (!standing || standing->kind != PathFacts::Kind::file) return false;
    decrypted.pending->fileStandsThere();  // the commit goes straight to the rename
    std::optional<std::string_view> earlier =
        placed_.find({standing->identity.device, standing->identity.number});
    if (!earlier) return false;
    decrypted.pending->discard();
    decrypted.status = TovimarStatus::outputTaken;
    decrypted.systemError =
        "the output path " + decrypted.pending->path() + " is taken by " + std::string(*earlier);
    return true;
  }

  // The outputs put in place so far, by the file they are: the input of each.
  FileIndex<std::string_view> placed_;
};

// One pass over given inputs, group by group: each input is planned only
// when its group is formed, and dropped once its line is out, so that
// memory holds three groups whatever the number of files. While one group
// is put in place and reported, the next is flushed to the disk on a
// thread of its own and the one after it decrypted on the pool (the flush
// waits for the disk, the decryption for the CPUs, the renames for
// neither), and while a group is decrypted, the next is planned.
class BatchRun {
 public:
  // The inputs are `inputs`, then, with `more`, what a walk (or a watch's
  // events) hands on as it goes.
  BatchRun(const BatchRequest& request, const KeyRing& ring, WorkerPool& pool, unsigned jobs,
           unsigned cpus, size_t byOpenFiles, size_t& groupSize, std::deque<BatchInput> inputs,
           InputSource more)
      : request_(request),
        ring_(ring),
        pool_(pool),
        jobs_(jobs),
        cpus_(cpus),
        inputs_(std::move(inputs)),
        planner_(request, inputs_, &ring),
        more_(std::move(more)),
        total_(inputs_.size()),
        byOpenFiles_(byOpenFiles),
        groupSize_(groupSize) {
    if (more_) planner_.waitForAllInputsWith([this] { pull(true); });
  }

  // Three groups in flight: one decrypted on the pool, the one before it
  // flushed to the disk, and the one before that put in place and listed.
  BatchResult run(const BatchCallbacks& callbacks) {
    callbacks_ = &callbacks;
    Group current = nextGroup();
    startDecrypting(current);
    Group previous;  // flushed: to be put in place and listed
    previous.start = previous.end = current.start;
    while (current.start < current.end) {
      Group next = step(current, previous);
      previous = std::move(current);
      current = std::move(next);
    }
    SignalsHeld held;  // from the last group's commit to the run's end told
    commitAndReport(previous);
    if (callbacks.onEnd) callbacks.onEnd();
    return std::move(summary_);
  }

 private:
  Item& item(size_t i) { return items_[i - first_]; }

  // Once `current` is decrypted: it is flushed while the next group is
  // planned and started and `previous` is put in place and listed.
  Group step(Group& current, const Group& previous) {
    // -j N: N files at a time. A group of one file (a watch's lone arrival)
    // is decrypted by this thread itself where no worker has begun it yet:
    // it waits for no thread to be woken.
    pool_.wait(*current.job, current.items.size() == 1);
    // The flush begins as soon as the group is written, so that the disk
    // goes from one group's flush to the next with no wait between. A
    // pass's only group (a watch's lone arrival) has nothing to overlap it
    // with: it is flushed on this thread, with no thread started for it.
    const bool only = previous.start == previous.end && inputs_.empty() && !more_;
    Flushing flushing(current, only);
    Group next = nextUnlessStopped(current, flushing);
    startDecrypting(next);
    try {
      commitAndReport(previous);
      flushing.wait();
      resize(current);
    } catch (...) {
      flushing.wait();
      finishQuietly(next);  // its workers write into items about to go
      throw;
    }
    return next;
  }

  // A watch's stop: the groups under way are put in place and listed,
  // and no other begins (its files are taken by the next run).
  Group nextUnlessStopped(const Group& current, Flushing& flushing) {
    Group next;
    try {
      if (stopRequested()) {
        next.start = next.end = current.end;
      } else {
        next = nextGroup();  // the walk's failure, or memory, may end the run here
      }
    } catch (...) {
      flushing.wait();  // no worker is at the group's items any more
      throw;
    }
    return next;
  }

  // The size of the groups still to be formed, from what a full group's
  // decryption and flush took (the group after it is planned already).
  void resize(const Group& group) {
    if (!group.full || !group.flushed || !group.written) return;
    const Clock::time_point written{Clock::duration{group.written->load()}};
    GroupTimings timings;
    timings.decryption = std::max(Clock::duration{0}, written - group.started);
    timings.flush = group.flushTime;
    groupSize_ = nextGroupSize(groupSize_, usualGroupSize(), largestGroupSize(), timings);
  }

  size_t usualGroupSize() const { return std::min(kUnnamedGroupSize, byOpenFiles_); }
  size_t largestGroupSize() const { return std::min(kLargestGroupSize, byOpenFiles_); }

  // Memory that runs out while a group is put in place and listed would
  // leave outputs in place without their lines: the memory held back for
  // that is let go, the group finished with it, and the run stops.
  void commitAndReport(const Group& group) {
    if (group.start == group.end) return;
    // A signal that ends the run waits until the outputs put in place are
    // listed: every output in place has its line.
    SignalsHeld held;
    try {
      commit_.commit(group);
      report(group);
    } catch (const std::bad_alloc&) {
      reserve_.reset();
      commit_.commit(group);
      report(group);
      throw;
    }
  }

  void finishQuietly(Group& group) {
    try {
      if (group.job) pool_.wait(*group.job, false);
    } catch (...) {
    }
  }

  // Takes what the walk has found since (all of it, with `all`, once it is
  // over), waiting for some; false when there is no more.
  bool pull(bool all) {
    if (!more_) return false;
    std::deque<BatchInput> more;
    const bool any = more_(more, all);
    for (BatchInput& input : more) {
      planner_.addInput(input);
      inputs_.push_back(std::move(input));
    }
    total_ += more.size();
    if (all || !any) more_ = nullptr;  // over
    return any;
  }

  // The next items, planned: up to kUnnamedGroupSize outputs while none of
  // them may have a name, no more than namedGroupSize() once one may.
  Group nextGroup() {
    folders_.closeAll();
    Group group;
    group.start = group.end = first_ + items_.size();
    const size_t unnamed = std::clamp(groupSize_, usualGroupSize(), largestGroupSize());
    size_t groupSize = unnamed;
    while (group.end - group.start < groupSize &&
           (!looked_.empty() || !inputs_.empty() || pull(false))) {
      if (looked_.empty()) {
        // As far as the last group went, or once past it, to this one's end.
        const size_t have = group.end - group.start;
        lookAhead((have < lookedGroup_ ? std::min(groupSize, lookedGroup_) : groupSize) - have);
      }
      if (looked_.empty()) continue;  // a source that handed on nothing this time
      Item& planned = planNext();
      if (planned.planned.plan == PlannedFile::Plan::decrypt) {
        group.items.push_back(&planned);
        if (!folders_.withoutNames(planned)) groupSize = std::min(groupSize, namedGroupSize(jobs_));
      }
      ++group.end;
    }
    // Files found up to date take no decryption and no flush: only a group
    // of outputs to write tells how the disk keeps up.
    group.full = groupSize == unnamed && group.items.size() == unnamed;
    // The next group is looked at as far as this one went: where outputs
    // have names, a group holds few, and looks made many groups ahead of
    // their plans would tell of the disk as it was long before.
    lookedGroup_ = std::max<size_t>(1, groupSize);
    return group;
  }

  // The looks of the next inputs, up to `count` of them, before their plans
  // (lookBeforePlan()): side by side on the pool, which is idle while a
  // group is planned, where they are enough to be worth waking it. The
  // looks of a burst into a watched folder miss the folder's cache (no
  // output stands there yet) and wait for its lock while files are renamed
  // in: made one after the other here, each would wait on its own.
  void lookAhead(size_t count) {
    count = std::min(count, inputs_.size());
    std::vector<PlannedFile> looks(count);
    auto look = [&](size_t k) { looks[k] = lookBeforePlan(request_, std::move(inputs_[k])); };
    if (count < kLooksTogether) {
      for (size_t k = 0; k < count; ++k) look(k);
    } else {
      pool_.run(count, look);
    }
    inputs_.erase(inputs_.begin(), inputs_.begin() + static_cast<ptrdiff_t>(count));
    for (PlannedFile& one : looks) looked_.push_back(std::move(one));
  }

  // The next input, planned from its looks, as the run's last item.
  Item& planNext() {
    Item& planned = items_.emplace_back();
    planned.planned = planner_.plan(std::move(looked_.front()));
    planned.takenBy = planner_.lastTaken();
    looked_.pop_front();
    if (skipped(planned)) --total_;
    return planned;
  }

  // Decrypts and writes a group on the pool; nothing is flushed yet.
  void startDecrypting(Group& group) {
    group.started = Clock::now();
    if (group.full) group.written = std::make_shared<std::atomic<Clock::rep>>(0);
    group.job = pool_.start(group.items.size(),
                            [this, items = group.items, written = group.written](size_t k) {
                              Item& one = *items[k];
                              runItem(request_, one, ring_, planner_.protectedFiles(),
                                      streamFor(one.planned.input, jobs_, cpus_));
                              if (written) {
                                const Clock::rep now = Clock::now().time_since_epoch().count();
                                Clock::rep last = written->load();
                                while (last < now && !written->compare_exchange_weak(last, now)) {
                                }
                              }
                            });
  }

  // The group's results, in input order; its items are dropped after.
  void report(const Group& group) {
    for (size_t i = group.start; i < group.end; ++i) report(item(i));
    if (callbacks_->onReported) callbacks_->onReported();
    items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(group.end - first_));
    first_ = group.end;
  }

  // An input skipped as up to date, with the output that stands for it.
  // Its segment headers, when asked for, are read now and kept only while
  // the input is still the file that was found up to date: one replaced
  // since (the next image's segment under its name) is not the output's.
  FileResult upToDateResult(const PlannedFile& planned) const {
    FileResult result;
    result.input = planned.input.path;
    if (request_.segmentHeaders && planned.upToDateAs) {
      SegmentHeaders headers = readSegmentHeaders(planned.input.path);
      const std::optional<FileState> now = fileState(planned.input.path);
      if (now && *now == *planned.upToDateAs) {
        result.segmentHeaders = std::make_shared<const SegmentHeaders>(std::move(headers));
      }
    }
    for (size_t i = 0; i < planned.outputs.size() && i < planned.standing.size(); ++i) {
      const std::optional<PathFacts>& standing = planned.standing[i];
      if (standing && standing->kind == PathFacts::Kind::file) {
        result.output = planned.outputs[i];
        break;
      }
    }
    return result;
  }

  static bool skipped(const Item& one) {
    return one.planned.plan == PlannedFile::Plan::upToDate ||
           one.planned.plan == PlannedFile::Plan::failedEarlier;
  }

  void report(Item& one) {
    if (one.reported) return;
    if (skipped(one)) {
      if (one.planned.plan == PlannedFile::Plan::upToDate && callbacks_->onUpToDate) {
        callbacks_->onUpToDate(upToDateResult(one.planned));
      }
      one.reported = true;
      ++(one.planned.plan == PlannedFile::Plan::upToDate ? summary_.upToDate
                                                         : summary_.failedEarlier);
      return;
    }
    FileResult result = resultOf(one);
    if (callbacks_->onResult) callbacks_->onResult(result);
    // Counted once its line is out (a retry after memory ran out skips it).
    one.reported = true;
    one.decrypted.pending.reset();
    ++done_;
    countResult(summary_, result);
    if (callbacks_->onProgress) callbacks_->onProgress(done_, total_, summary_.failed);
    keepFailureRecord(one, result);
  }

  // Once the line of `one` is out: a failure for a cause inside the file,
  // read whole, is recorded, so that later passes tell it only once it has
  // changed; a file decrypted at last drops its record. Where a record
  // cannot be written or removed, the next pass tells the file again.
  // Memory that runs out for a record leaves it unwritten, as its line and
  // counts are out already.
  static void keepFailureRecord(const Item& one, const FileResult& result) {
    const std::string& record = one.planned.failureRecord;
    if (record.empty() || result.waiting) return;
    try {
      if (failsForItsContent(result.status) && one.readAs) {
        static_cast<void>(recordFailure(record, *one.readAs, result.status));
      } else if (result.status == TovimarStatus::ok && one.planned.failureRecorded) {
        static_cast<void>(removeFile(record));
      }
    } catch (const std::bad_alloc&) {
    }
  }

  const BatchRequest& request_;
  const KeyRing& ring_;
  WorkerPool& pool_;
  const unsigned jobs_, cpus_;
  std::deque<BatchInput> inputs_;   // each moved into its looks when its group forms
  std::deque<PlannedFile> looked_;  // looked at (lookBeforePlan()), not planned yet
  size_t lookedGroup_ = SIZE_MAX;   // the size of the last group formed, at most
  Planner planner_;
  InputSource more_;        // while the walk (or the events) may hand on more
  std::deque<Item> items_;  // the groups in flight; items_[0] is input first_
  size_t first_ = 0;
  // Files to report: the inputs less those found up to date so far.
  size_t total_ = 0, done_ = 0;
  const size_t byOpenFiles_;
  size_t& groupSize_;  // the engine's, kept from pass to pass
  OutputFolders folders_;
  Commit commit_;
  BatchResult summary_;
  const BatchCallbacks* callbacks_ = nullptr;
  std::unique_ptr<char[]> reserve_ = std::make_unique<char[]>(kReservedBytes);
};

// The walk on a thread of its own, handing its inputs to the run as it
// finds them; the run stops it early when it fails.
BatchResult runBesideWalk(BatchEngine& engine, std::thread& walker, InputStream& stream,
                          const BatchCallbacks& callbacks) {
  struct Ending {
    InputStream& stream;
    std::thread& walker;
    ~Ending() {
      stream.cancel();  // a run that failed wants no more
      walker.join();
    }
  } ending{stream, walker};
  return engine.runPass(stream, callbacks);
}

}  // namespace

BatchEngine::BatchEngine(const BatchRequest& request, const KeyRing& ring)
    : request_(request), ring_(ring), jobs_(jobsFor(request)), cpus_(usableCpuCount()) {
  // Room for the files a run holds open at most (the walked files kept
  // open, three groups of outputs with their folders, the inputs being read),
  // made before the threads start.
  reserveOpenFiles(keptOpenBudget() + 6 * kLargestGroupSize + 64 + 4 * size_t{jobs_});
  // The threads decrypt while the calling one commits: one a job.
  pool_ = std::make_unique<WorkerPool>(jobs_);
  byOpenFiles_ = groupSizeByOpenFiles(jobs_);  // the limit asked once, not at each pass
  groupSize_ = std::min(kUnnamedGroupSize, byOpenFiles_);
}

BatchEngine::~BatchEngine() = default;

BatchResult BatchEngine::runPass(WalkResult found, const BatchCallbacks& callbacks) {
  return runPass(std::move(found), callbacks, {});
}

BatchResult BatchEngine::runPass(WalkResult found, const BatchCallbacks& callbacks,
                                 InputSource more) {
  BatchResult summary = BatchRun(request_, ring_, *pool_, jobs_, cpus_, byOpenFiles_, groupSize_,
                                 std::move(found.inputs), std::move(more))
                            .run(callbacks);
  summary.walked = found.counts;
  return summary;
}

BatchResult BatchEngine::runPass(InputStream& stream, const BatchCallbacks& callbacks) {
  InputSource more = [&stream](std::deque<BatchInput>& to, bool all) {
    return stream.take(to, all);
  };
  return BatchRun(request_, ring_, *pool_, jobs_, cpus_, byOpenFiles_, groupSize_, {},
                  std::move(more))
      .run(callbacks);
}

BatchResult BatchEngine::runWalkPass(const BatchRequest& walked, const BatchCallbacks& callbacks,
                                     const std::set<std::string>& passedOver) {
  WalkResult found;
  // The walk on a thread of its own, its inputs decrypted as they come; the
  // walk first, then the run, where no thread can be had.
  InputStream stream(&passedOver);
  std::thread walker = threadIfPossible([&] {
    std::exception_ptr failure;
    try {
      walkInto(walked, *pool_, found, &stream);
    } catch (...) {
      failure = std::current_exception();
    }
    stream.finish(failure);
  });
  if (!walker.joinable()) {
    walkInto(walked, *pool_, found, nullptr);
    std::erase_if(found.inputs,
                  [&](const BatchInput& input) { return passedOver.count(input.path) != 0; });
    return runPass(std::move(found), callbacks);
  }
  BatchResult summary = runBesideWalk(*this, walker, stream, callbacks);
  summary.walked = found.counts;
  return summary;
}

BatchResult runBatch(const BatchRequest& request, const KeyRing& ring,
                     const BatchCallbacks& callbacks) {
  BatchEngine engine(request, ring);
  return engine.runWalkPass(request, callbacks);
}

}  // namespace xrit
