// The batch's second step, the plan: where each input's output goes, and
// which inputs are refused before anything is decrypted (an output path an
// earlier input takes, an output that would replace an input) or skipped
// (with onlyNew, an output that is up to date). For the batch's own files
// and its unit tests; the rest include batch.h.
#ifndef XRIT_TOVIMAR_BATCH_PLAN_H
#define XRIT_TOVIMAR_BATCH_PLAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/common/os/files.h"

namespace xrit {

// One input with its planned outputs, before anything is decrypted.
struct PlannedFile {
  BatchInput input;
  std::vector<std::string> outputs;                // the output paths it may take
  std::vector<std::optional<PathFacts>> standing;  // what stood at each when planned
  // The file each led to then, through a link that stood there.
  std::vector<std::optional<FileIdentity>> ledTo;
  enum class Plan { decrypt, refused, upToDate, failedEarlier, unreadable } plan = Plan::decrypt;
  std::string refusal;  // why it is refused
  // With onlyNew: where the record of its failure goes (failure_record.h),
  // and whether one stood there when planned.
  std::string failureRecord;
  bool failureRecorded = false;
  // Up to date: its input as it was looked at then.
  std::optional<FileState> upToDateAs;
  // What lookBeforePlan() found, for the plan to decide by: by output, the
  // path of the file that stands there under a name of its own (refuseOtherNames);
  // with onlyNew, whether an output that stands is up to date, and what the
  // failure record tells (failedAsBefore()).
  std::vector<std::optional<std::string>> underOtherName;
  bool upToDate = false;
  std::optional<bool> failedAsBefore;
};

// The looks at the file system that the plan of `input` needs, made before
// it: what stands at each output path and where a link there leads, the
// name a file that stands there has in its folder, and with onlyNew
// whether that file is up to date and what the failure record tells. They
// touch nothing of a planner, so that the looks of many inputs are made
// side by side (a group's on the pool: each look that misses the folder's
// cache waits for the folder, and they wait together, where one after the
// other they wait one by one); the plans are then made in input order.
PlannedFile lookBeforePlan(const BatchRequest& request, BatchInput input);

// The single run's request for one input of the batch `batch`.
DecryptRequest requestFor(const BatchRequest& batch, const BatchInput& input);

// The output paths an input may take: one, or with names by kind, one for
// each kind of picture.
std::vector<std::string> possibleOutputs(const DecryptRequest& request);

// What tells two output paths apart (see plan.cc); `folders` keeps the
// folders' keys found so far.
std::string outputKey(const std::string& output,
                      std::map<std::string, std::optional<std::string>>& folders);

// Files (device, number) gathered as a run goes, each with a value, and
// asked about seldom: a sorted array and a short unsorted tail, a quarter of
// the memory of a tree of nodes for a run of 200,000 files.
template <typename Value>
class FileIndex {
 public:
  using Identity = FileIdentity;

  void add(const Identity& file, Value value) {
    tail_.emplace_back(file, value);
    if (tail_.size() < kTail) return;
    const size_t sorted = sorted_.size();
    sorted_.insert(sorted_.end(), tail_.begin(), tail_.end());
    tail_.clear();
    std::sort(sorted_.begin() + static_cast<ptrdiff_t>(sorted), sorted_.end(), byFile);
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<ptrdiff_t>(sorted),
                       sorted_.end(), byFile);
  }

  // The value of the first `file` added; nothing when none was.
  std::optional<Value> find(const Identity& file) const {
    auto at = std::lower_bound(sorted_.begin(), sorted_.end(), std::pair{file, Value{}}, byFile);
    if (at != sorted_.end() && at->first == file) return at->second;
    for (const auto& [one, value] : tail_) {
      if (one == file) return value;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kTail = 256;
  static bool byFile(const std::pair<Identity, Value>& a, const std::pair<Identity, Value>& b) {
    return a.first < b.first;
  }

  std::vector<std::pair<Identity, Value>> sorted_, tail_;
};

// The output paths taken so far (by their keys) and the input that took
// each, packed into blocks of characters and a table of their places: a run
// of 200,000 files keeps them in half the memory of a tree of strings.
class TakenPaths {
 public:
  // The input that took `key`; nothing when none did.
  std::optional<std::string_view> find(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    for (size_t at = slotOf(key);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return std::nullopt;
      const Entry& entry = entries_[slots_[at] - 1];
      if (entry.key == key) return entry.input;
    }
  }

  // Takes `key` for `input`, unless it is taken; the input as kept.
  std::string_view take(std::string_view key, std::string_view input) {
    if (std::optional<std::string_view> earlier = find(key)) return *earlier;
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    entries_.push_back({keep(key), keep(input)});
    place(entries_.size());
    return entries_.back().input;
  }

 private:
  struct Entry {
    std::string_view key, input;
  };
  static constexpr size_t kBlock = 64 << 10;

  size_t slotOf(std::string_view key) const {
    return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
  }

  void place(size_t entry) {
    size_t at = slotOf(entries_[entry - 1].key);
    while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = static_cast<uint32_t>(entry);
  }

  void grow() {
    slots_.assign(std::max<size_t>(1024, 2 * slots_.size()), 0);
    for (size_t entry = 1; entry <= entries_.size(); ++entry) place(entry);
  }

  std::string_view keep(std::string_view text) {
    if (blocks_.empty() || used_ + text.size() > blockSize_) {
      blockSize_ = std::max(kBlock, text.size());
      blocks_.push_back(std::make_unique<char[]>(blockSize_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), at);
    used_ += text.size();
    return {at, text.size()};
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0, blockSize_ = 0;
  std::deque<Entry> entries_;
  std::vector<uint32_t> slots_;  // 0: empty; else the entry's number
};

// The plan of one input against the outputs that earlier inputs take.
class Planner {
 public:
  // The inputs' own files: a walked file's is known from its walk. With
  // `ring`, its key tables are files no output may replace either.
  Planner(const BatchRequest& request, const std::deque<BatchInput>& inputs,
          const KeyRing* ring = nullptr);

  // An input of the run: no output may replace its file.
  void addInput(const BatchInput& input);

  // Where the inputs come as a walk finds them, `allInputs` waits for the
  // rest (and adds them): an output path where a file stands already is
  // checked against every input of the run, not only those found so far.
  void waitForAllInputsWith(std::function<void()> allInputs) { allInputs_ = std::move(allInputs); }

  // The input that took the outputs of the last plan, as the plans keep it
  // (for as long as the planner lives); nothing for an input that took none.
  std::optional<std::string_view> lastTaken() const { return lastTaken_; }

  // The key tables' files, which no output may replace either: fixed once
  // the planner is made, and read by the decryptions as they go (an output
  // that leads to an input is refused here, before its decryption).
  const std::set<FileIdentity>& protectedFiles() const { return protected_; }

  // The plan of `input`, the next input of the run in input order.
  PlannedFile plan(BatchInput input);
  // The same from its looks (lookBeforePlan()), made just before.
  PlannedFile plan(PlannedFile looked);

 private:
  void lookForEarlierRun(PlannedFile& file);
  void refuseTaken(PlannedFile& file);
  std::string refusalOf(const PlannedFile& file, size_t i, const std::string& shown);
  void take(const PlannedFile& file);

  const BatchRequest& request_;
  FileIndex<bool> inputFiles_;
  std::set<FileIdentity> protected_;
  std::function<void()> allInputs_;
  std::optional<std::string_view> lastTaken_;
  TakenPaths taken_;  // output key -> the input that takes it
  // The files that stand at outputs taken -> the input that takes them.
  std::map<FileIdentity, std::string> standing_;
  std::map<std::string, std::optional<std::string>> folderKeys_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_PLAN_H
