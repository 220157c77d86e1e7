#include "utils/Tovimar/batch/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/worker_pool.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_error.h"
#include "utils/common/os/system_facts.h"
#include "utils/common/os/temporary_files.h"

namespace xrit {

namespace {

// Outputs written before one flush of their file system: small enough that
// the first results come soon and the open files stay few, large enough
// that the flush is shared. Where temporary files have names, no more than
// can be registered at once for removal by a signal; where they have none
// (Linux), many more, as the open-file limit allows: each flush of a file
// system costs tens of milliseconds whatever it carries (2,000 files of
// 30 KiB took 0.33 s in groups of 256 and 0.26 s in groups of 1,024).
constexpr size_t kNamedGroupSize = 20;
constexpr size_t kUnnamedGroupSize = 1024;
// Three groups are in flight at a time.
static_assert(3 * kNamedGroupSize < kTemporaryFileSlots);
constexpr unsigned kMaxJobs = 32;
// Memory held back so that a group put in place can still be listed when
// the rest has run out.
constexpr size_t kReservedBytes = 1 << 20;

// An output of an earlier run, or the temporary file of one in progress
// (".<name>.XXXXXX").
bool isEarlierOutput(const std::string& name) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dec") == 0) return true;
  return name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.';
}

// Walked XRIT files kept open from their look to their decryption, so that
// each is opened once: no more than a share of the open-file limit at a
// time, beside the outputs of the groups in flight; the others are opened
// again when their turn comes.
std::atomic<size_t> keptOpen{0};

size_t keptOpenBudget() {
  static const size_t budget = std::min<size_t>(4096, openFileLimit() / 8);
  return budget;
}

struct KeptInput final : OpenedInput {
  ~KeptInput() override { keptOpen.fetch_sub(1); }
};

// What a walked file looks like, from its first bytes, read from the file
// the walk found there and no other; nothing when it cannot be read so.
struct Look {
  std::optional<Guess> guess;
  std::optional<FileState> state;       // as the open found it
  std::shared_ptr<OpenedInput> opened;  // an XRIT file kept open, with `keep`
};

// Keeps the file of a look open for its decryption, while the budget allows.
void keepOpen(Look& look, FileHandle& file, std::span<const uint8_t> first) {
  if (keptOpen.fetch_add(1) >= keptOpenBudget()) {
    keptOpen.fetch_sub(1);
    return;
  }
  std::shared_ptr<KeptInput> kept;
  try {
    kept = std::make_shared<KeptInput>();
    kept->first.assign(first.begin(), first.end());
  } catch (const std::bad_alloc&) {
    if (!kept) keptOpen.fetch_sub(1);
    return;  // opened again when its turn comes
  }
  kept->file = std::move(file);
  kept->state = *look.state;
  look.opened = std::move(kept);
}

Look lookAt(const std::string& path, bool keep) {
  Look look;
  RegularFileOpen opened = openRegularFile(path);
  // The open has already found a regular file, its size and its times.
  if (!opened.file.isOpen()) return look;
  uint8_t first[kGuessBytes];
  std::optional<size_t> n = readUpTo(opened.file, first, sizeof first);
  if (!n) return look;
  look.guess = guessFile({first, *n}, opened.size);
  look.state = stateOf(opened);
  if (keep && look.guess->looks == FileLooks::xritFile) keepOpen(look, opened.file, {first, *n});
  return look;
}

// A file of a folder, by what it looks like: true when it is taken.
bool takeLooked(const std::string& path, const std::string& name, const Look& look,
                const std::string& outputFolder, WalkResult& found) {
  if (isEarlierOutput(name)) {
    ++found.earlierOutputs;
    return false;
  }
  // A file that cannot be read is taken: its run reports why (-2), where
  // a skip would hide it.
  if (look.guess && look.guess->looks != FileLooks::xritFile) {
    ++found.notXrit;
    return false;
  }
  BatchInput input{path,         outputFolder, "",          true,
                   std::nullopt, std::nullopt, look.opened, std::nullopt};
  if (look.state) {
    input.identity = look.state->identity;
    input.size = look.state->size;
    input.looked = look.state;
  }
  found.inputs.push_back(std::move(input));
  return true;
}

DecryptRequest requestFor(const BatchRequest& batch, const BatchInput& input);
std::vector<std::string> possibleOutputs(const DecryptRequest& request);

// The temporary files found in one folder, and what a temporary file of an
// output of one of the folder's inputs is named, its last six characters
// left out: only those are this program's own.
struct FolderTemporaries {
  bool any = false;  // the folder holds a temporary file: the names below are kept
  std::vector<std::string> found;
  std::set<std::string> ofInputs;
};

}  // namespace

// The inputs of a walk on a thread of its own, handed to the run as they are
// found, so that the first files are decrypted while the walk goes on.
class InputStream {
 public:
  // Hands on what `found` holds (and empties it), once the run has taken
  // all but a few groups of what was handed on before, so that memory holds
  // no more of a huge walk than that; false once the run wants no more.
  bool put(std::deque<BatchInput>& found) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return cancelled_ || inputs_.size() < kAhead; });
    for (BatchInput& input : found) inputs_.push_back(std::move(input));
    found.clear();
    arrived_.notify_all();
    return !cancelled_;
  }

  // The walk has ended, or failed with `failure`.
  void finish(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    done_ = true;
    failure_ = failure;
    arrived_.notify_all();
  }

  // Moves into `to` what the walk found since; waits while there is nothing
  // and the walk goes on, or, with `all`, until the walk is over. False once
  // it is over and nothing was left. Throws what failed the walk.
  bool take(std::deque<BatchInput>& to, bool all) {
    std::unique_lock lock(mutex_);
    bool any = false;
    do {
      arrived_.wait(lock, [&] { return done_ || !inputs_.empty(); });
      if (failure_) std::rethrow_exception(failure_);
      any = any || !inputs_.empty();
      for (BatchInput& input : inputs_) to.push_back(std::move(input));
      inputs_.clear();
      taken_.notify_all();
    } while (all && !done_);
    return any;
  }

  // The run stops early: the walk ends at its next block.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    taken_.notify_all();
  }

 private:
  // Inputs found and not yet taken, at most (and a block beyond).
  static constexpr size_t kAhead = 4096;

  std::mutex mutex_;
  std::condition_variable arrived_, taken_;
  std::deque<BatchInput> inputs_;
  bool done_ = false, cancelled_ = false;
  std::exception_ptr failure_;
};

namespace {

class Walker {
 public:
  Walker(const BatchRequest& request, WalkResult& found, WorkerPool& pool,
         InputStream* stream = nullptr)
      : request_(request), found_(found), pool_(pool), stream_(stream) {}

  // Hands what was found so far to the run, when it takes them as they come;
  // false once the run wants no more.
  bool handOn() { return stream_ == nullptr || stream_->put(found_.inputs); }

  // The output folder named as an input folder: its outputs go beside their inputs.
  bool isOutputFolder(const std::string& folder) {
    return outputIdentity() && folderIdentity(folder) == outputIdentity_;
  }

  // A folder named on the command line is walked wherever its path leads; a
  // folder found in a walk only while it is a folder itself, not a link put
  // there since its parent was listed, and the identity that tells folders
  // apart is that of the folder listed.
  void walk(const std::string& folder, const std::string& relative, bool beside,
            bool named = true) {
    if (cancelled_) return;
    SystemError error;
    std::optional<OpenedFolder> opened = openFolderToList(folder, !named, &error);
    if (opened && outputIdentity() && opened->identity == outputIdentity_ && !beside) return;
    if (opened && !seen_.insert(opened->identity).second) return;
    std::optional<std::vector<FolderEntry>> entries;
    if (opened) entries = listOpenedFolder(std::move(*opened), &error);
    if (!entries) {
      // In its place among the inputs: a failure of its own.
      found_.inputs.push_back(
          {folder, "", error.text, false, std::nullopt, std::nullopt, nullptr, std::nullopt});
      return;
    }
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // Held for as long as the run takes its files (the walk waits for the
    // run): no room beyond the entries.
    entries->shrink_to_fit();
    // What each file looks like, from its first bytes: read side by side,
    // a block of entries at a time, so that a huge folder's looks are not
    // all held at once.
    // Handed on block by block when the run takes them as they come: the
    // blocks are smaller then, so that the first files come soon.
    const size_t block = stream_ != nullptr ? kStreamedLookBlock : kLookBlock;
    FolderTemporaries temporaries;
    // The names of its inputs' temporary files are kept only in a folder
    // that holds some: a huge folder holds none of them at all.
    temporaries.any = std::any_of(entries->begin(), entries->end(), [](const FolderEntry& entry) {
      return entry.type == FolderEntry::Type::file && isTemporaryName(entry.name);
    });
    for (size_t start = 0; start < entries->size(); start += block) {
      const size_t end = std::min(entries->size(), start + block);
      std::vector<Look> looks = lookAtFiles(folder, *entries, start, end);
      for (size_t i = start; i < end; ++i)
        visit(folder, relative, (*entries)[i], looks[i - start], beside, temporaries);
      if (!handOn()) cancelled_ = true;
      if (cancelled_) return;
    }
    removeAbandoned(folder, temporaries);
  }

 private:
  static constexpr size_t kLookBlock = 4096;
  static constexpr size_t kStreamedLookBlock = 512;
  static constexpr size_t kTemporarySuffix = 6;  // ".<output name>.XXXXXX"

  // The output folder, once it exists: the run makes it while the walk goes
  // on, so that one missing at the start is looked for again at each folder.
  const std::optional<FileIdentity>& outputIdentity() {
    if (!outputIdentity_ && !request_.outputFolder.empty()) {
      outputIdentity_ = folderIdentity(request_.outputFolder);
    }
    return outputIdentity_;
  }

  std::vector<Look> lookAtFiles(const std::string& folder, const std::vector<FolderEntry>& entries,
                                size_t start, size_t end) {
    std::vector<Look> looks(end - start);
    std::vector<size_t> files;
    for (size_t i = start; i < end; ++i) {
      if (entries[i].type == FolderEntry::Type::file && !isEarlierOutput(entries[i].name)) {
        files.push_back(i);
      }
    }
    pool_.run(files.size(), [&](size_t k) {
      looks[files[k] - start] = lookAt(joinPath(folder, entries[files[k]].name), true);
    });
    return looks;
  }

  void visit(const std::string& folder, const std::string& relative, const FolderEntry& entry,
             const Look& look, bool beside, FolderTemporaries& temporaries) {
    std::string path = joinPath(folder, entry.name);
    switch (entry.type) {
      case FolderEntry::Type::link:
        ++found_.links;
        break;
      case FolderEntry::Type::folder:
        if (request_.recursive) walk(path, relative + entry.name + kPathSeparator, beside, false);
        break;
      case FolderEntry::Type::file:
        if (isTemporaryName(entry.name)) {
          temporaries.found.push_back(entry.name);
          break;
        }
        take(path, relative, entry.name, look, beside, temporaries);
        break;
      case FolderEntry::Type::other:
        ++found_.notXrit;
        break;
    }
  }

  void take(const std::string& path, const std::string& relative, const std::string& name,
            const Look& look, bool beside, FolderTemporaries& temporaries) {
    std::string outputFolder;
    if (!request_.outputFolder.empty() && !beside) {
      outputFolder = joinPath(request_.outputFolder, relative);
    }
    if (!takeLooked(path, name, look, outputFolder, found_) || !temporaries.any) return;
    BatchInput besideInput = found_.inputs.back();
    besideInput.outputFolder.clear();
    for (const std::string& output : possibleOutputs(requestFor(request_, besideInput))) {
      std::string temporary = temporaryPathFor(output, std::string(kTemporarySuffix, 'x'));
      temporary.resize(temporary.size() - kTemporarySuffix);
      temporaries.ofInputs.insert(temporary.substr(fileNameOffset(temporary)));
    }
  }

  // A temporary file that a killed run left beside the input it was for is
  // removed, and counted as an earlier output, as a file of that shape that
  // stays is; one that no input of the folder explains is never touched.
  void removeAbandoned(const std::string& folder, const FolderTemporaries& temporaries) {
    for (const std::string& name : temporaries.found) {
      ++found_.earlierOutputs;
      if (temporaries.ofInputs.count(name.substr(0, name.size() - kTemporarySuffix)) != 0) {
        removeAbandonedTemporaryFile(folder, name);
      }
    }
  }

  const BatchRequest& request_;
  WalkResult& found_;
  WorkerPool& pool_;
  InputStream* stream_;
  bool cancelled_ = false;
  std::optional<FileIdentity> outputIdentity_;
  std::set<FileIdentity> seen_;
};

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
  request.fromWalk = input.fromWalk;
  request.walked = input.identity;
  request.opened = input.opened;
  return request;
}

// The output paths an input may take: one, or with names by kind, one for
// each kind of picture.
std::vector<std::string> possibleOutputs(const DecryptRequest& request) {
  if (!request.pictureName || request.xritOutput) return {outputPathOf(request, PictureKind::none)};
  std::vector<std::string> paths;
  for (PictureKind kind :
       {PictureKind::jpeg, PictureKind::jpeg2000, PictureKind::jp2, PictureKind::png}) {
    paths.push_back(outputPathOf(request, kind));
  }
  return paths;
}

unsigned jobsFor(const BatchRequest& request) {
  return std::clamp(request.jobs != 0 ? request.jobs : usableCpuCount(), 1u, kMaxJobs);
}

}  // namespace

namespace {

// The path without its extension, and the extension (lower case), of a
// file name: "rx/IMG.JPG" -> "rx/IMG", ".jpg".
std::pair<std::string, std::string> splitExtension(const std::string& path) {
  size_t name = fileNameOffset(path), dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= name) return {path, ""};
  std::string extension = path.substr(dot);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return {path.substr(0, dot), extension};
}

bool isPictureExtension(const std::string& extension) {
  return extension == ".jpg" || extension == ".j2k" || extension == ".jp2" || extension == ".png";
}

// The named files that are outputs of earlier runs, as a glob over a folder
// names them: ".dec" files, temporary files, and pictures named by their
// kind beside an input of the same name ("IMG.jpg" beside "IMG.lrit").
class EarlierOutputs {
 public:
  explicit EarlierOutputs(const std::vector<std::vector<std::string>>& named) {
    for (const std::vector<std::string>& paths : named) {
      for (const std::string& path : paths) {
        auto [stem, extension] = splitExtension(path);
        if (!isPictureExtension(extension)) inputStems_.insert(stem);
      }
    }
  }

  bool contains(const std::string& path) const {
    if (isEarlierOutput(path.substr(fileNameOffset(path)))) return true;
    auto [stem, extension] = splitExtension(path);
    return isPictureExtension(extension) && inputStems_.count(stem) != 0;
  }

 private:
  std::set<std::string> inputStems_;
};

}  // namespace

namespace {

// The walk, its inputs handed to `stream` as they are found when there is one.
void walkInto(const BatchRequest& request, WorkerPool& pool, WalkResult& found,
              InputStream* stream) {
  Walker walker(request, found, pool, stream);
  std::vector<std::vector<std::string>> named;
  for (const std::string& argument : request.paths) named.push_back(expandArgument(argument));
  EarlierOutputs earlier(named);
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].empty()) {
      found.inputs.push_back({request.paths[i], "", "no file matches", false, std::nullopt,
                              std::nullopt, nullptr, std::nullopt});
    }
    for (const std::string& path : named[i]) {
      if (leadsToFolder(path)) {
        walker.walk(path, "", walker.isOutputFolder(path));
      } else if (earlier.contains(path)) {
        ++found.earlierOutputs;
      } else {
        found.inputs.push_back({path, request.outputFolder, "", false, std::nullopt, std::nullopt,
                                nullptr, std::nullopt});
      }
    }
    if (!walker.handOn()) return;
  }
}

}  // namespace

WalkResult findInputs(const BatchRequest& request, WorkerPool* pool) {
  std::optional<WorkerPool> own;
  if (pool == nullptr) pool = &own.emplace(jobsFor(request) - 1);
  WalkResult found;
  walkInto(request, *pool, found, nullptr);
  return found;
}

void takeFolderEntry(const std::string& folder, const std::string& name,
                     const std::string& outputFolder, WalkResult& found) {
  std::string path = joinPath(folder, name);
  if (isEarlierOutput(name)) {
    ++found.earlierOutputs;
    return;
  }
  if (!isRegularFileItself(path)) return;
  takeLooked(path, name, lookAt(path, false), outputFolder, found);
}

namespace {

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
  // The inputs' own files: a walked file's is known from its look. With
  // `ring`, its key tables are files no output may replace either.
  Planner(const BatchRequest& request, const std::deque<BatchInput>& inputs,
          const KeyRing* ring = nullptr)
      : request_(request) {
    if (ring != nullptr) {
      for (const KeyTableFile& table : ring->tables()) {
        if (auto identity = folderIdentity(table.path)) protected_.insert(*identity);
      }
    }
    for (const BatchInput& input : inputs) addInput(input);
  }

  // An input of the run: no output may replace its file.
  void addInput(const BatchInput& input) {
    std::optional<FileIdentity> identity;
    if (input.identity) {
      identity.emplace(input.identity->device, input.identity->number);
    } else {
      identity = folderIdentity(input.path);
    }
    if (identity) inputFiles_.add(*identity, true);
  }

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

  PlannedFile plan(BatchInput input) {
    lastTaken_.reset();
    PlannedFile file;
    file.input = std::move(input);
    const BatchInput& in = file.input;
    if (!in.problem.empty()) {
      file.plan = PlannedFile::Plan::unreadable;
      return file;
    }
    file.outputs = possibleOutputs(requestFor(request_, in));
    // What stands at each output path, looked at once for all the checks.
    for (const std::string& output : file.outputs) {
      file.standing.push_back(lookAtPath(output));
      file.ledTo.push_back(ledTo(output, file.standing.back()));
    }
    refuseTaken(file);
    if (file.plan == PlannedFile::Plan::refused) return file;
    if (request_.onlyNew && isUpToDate(file)) file.plan = PlannedFile::Plan::upToDate;
    for (size_t i = 0; i < file.outputs.size(); ++i) {
      lastTaken_ = taken_.take(outputKey(file.outputs[i], folderKeys_), in.path);
      if (auto identity = standingFile(file.standing[i])) standing_.emplace(*identity, in.path);
    }
    return file;
  }

 private:
  // The file that stands at an output path already (not a link, which is
  // replaced): two output paths that lead to one such file are one output
  // under two names, as the file system folds them.
  static std::optional<FileIdentity> standingFile(const std::optional<PathFacts>& facts) {
    if (!facts || facts->kind != PathFacts::Kind::file) return std::nullopt;
    return facts->identity;
  }

  // The file an output path leads to, through a link that stands there.
  static std::optional<FileIdentity> ledTo(const std::string& output,
                                           const std::optional<PathFacts>& facts) {
    if (!facts) return std::nullopt;
    if (facts->kind == PathFacts::Kind::link) return folderIdentity(output);
    return facts->identity;
  }

  void refuseTaken(PlannedFile& file) {
    for (size_t i = 0; i < file.outputs.size(); ++i) {
      if (file.ledTo[i] && allInputs_) {
        std::function<void()> allInputs = std::move(allInputs_);
        allInputs_ = nullptr;
        allInputs();
      }
      const std::string& output = file.outputs[i];
      std::optional<std::string_view> earlier = taken_.find(outputKey(output, folderKeys_));
      auto standing = standingFile(file.standing[i]);
      auto same = standing ? standing_.find(*standing) : standing_.end();
      if (earlier) {
        file.refusal = "the output path " + output + " is taken by " + std::string(*earlier);
      } else if (same != standing_.end()) {
        file.refusal = "the output path " + output + " is taken by " + same->second;
      } else if (file.ledTo[i] && inputFiles_.find(*file.ledTo[i])) {
        file.refusal = "the output path " + output + " is one of the inputs";
      }
      if (!file.refusal.empty()) {
        file.plan = PlannedFile::Plan::refused;
        return;
      }
    }
  }

  // An output is up to date when it is a regular file last written after
  // its input's last change: later than the input's modification time and
  // than its status change time, which every write, rename and touch sets
  // to the clock's time (a touch back in time or a receiver writing in
  // place cannot make an old output look new). The output's own
  // modification time is that of its last byte, written before the input
  // was last looked at, so an input changed after that look is taken again.
  // File times are as coarse as the system's clock tick: an output made in
  // the very tick of its input's last change is decrypted once more, as it
  // cannot be told from one the input changed after.
  static bool isUpToDate(const PlannedFile& file) {
    // Looked at now, not when the walk found it: a change since counts.
    std::optional<FileState> input = fileState(file.input.path);
    if (!input) return false;
    for (const std::optional<PathFacts>& output : file.standing) {
      if (output && output->kind == PathFacts::Kind::file && output->modified > input->modified &&
          output->modified > input->changed) {
        return true;
      }
    }
    return false;
  }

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

}  // namespace

std::vector<PlannedFile> planOutputs(const BatchRequest& request, const WalkResult& found) {
  std::vector<PlannedFile> files;
  files.reserve(found.inputs.size());
  Planner planner(request, found.inputs);
  for (const BatchInput& input : found.inputs) files.push_back(planner.plan(input));
  return files;
}

namespace {

// An output folder opened once for the outputs of a group that go there,
// and what tells it from a folder put at its path since.
struct OpenOutputFolder {
  std::shared_ptr<const Folder> folder;
  std::optional<FileIdentity> identity;
};

// One file of the batch, from its plan to its result.
struct Item {
  PlannedFile planned;
  DecryptResult decrypted;
  bool waiting = false;       // in progress or changed while read: nothing put in place
  bool notEncrypted = false;  // a clear file: copied whole, or left alone
  bool folderMade = false;    // its output folder was made while planning
  bool committed = false;     // its output put in place, or its commit failed
  bool reported = false;      // counted, and its line handed on
  // The folder its output goes into, opened once for the outputs that go there.
  std::shared_ptr<const OpenOutputFolder> folder;
  std::optional<FileIdentity> outputIdentity;  // the file its output is, once written
  std::optional<std::string_view> takenBy;     // its input, as the plan keeps it
};

// A run of consecutive items, decrypted, committed and reported together.
struct Group {
  size_t start = 0, end = 0;  // in the run's input order
  // The items to decrypt, themselves: the deque that holds them changes
  // meanwhile, on the main thread, as groups are planned and dropped.
  std::vector<Item*> items;
  std::shared_ptr<WorkerPool::Job> job;
  bool flushed = false;                 // its file systems flushed
  std::set<std::string> sharedFlushes;  // the folders whose file system was
};

// Flushes the file systems of a group's outputs (one flush of each, for
// them all) on a thread of its own, while the group before is put in place
// and listed: the disk's wait and the renames overlap. Where no thread can
// be had, here and now.
class Flushing {
 public:
  explicit Flushing(Group& group) : group_(group) {
    try {
      SignalsHeld held;  // signals are the main thread's to take
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();
    } catch (const std::bad_alloc&) {
      run();
    }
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
      for (Item* one : group_.items) {
        std::unique_ptr<OutputFile>& pending = one->decrypted.pending;
        if (!pending || !group_.sharedFlushes.insert(pending->folder().path).second) continue;
        if (!pending->flushFileSystem()) group_.sharedFlushes.erase(pending->folder().path);
      }
      group_.flushed = true;
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  Group& group_;
  std::thread thread_;
  std::exception_ptr failure_;
};

// How the field of `input` streams, with `jobs` files side by side on
// `cpus`: the CPUs the other files leave go to a large field. Nothing where
// the field's size is not known and one file runs at a time: the
// decryption decides from the field.
std::optional<StreamOptions> streamFor(const BatchInput& input, unsigned jobs, unsigned cpus) {
  if (!input.size) {
    if (jobs == 1) return std::nullopt;
    return StreamOptions{kChunkSize, 1, false};
  }
  const unsigned perFile = std::max(1u, cpus / jobs);
  const unsigned workers =
      decryptWorkersFor(static_cast<size_t>(std::min<uint64_t>(*input.size, SIZE_MAX)), perFile);
  return StreamOptions{kChunkSize, workers, jobs == 1 ? cpus > 1 : workers > 1};
}

// What the plan saw at an output path, as the output is told it.
OutputPathSeen seenAt(const std::optional<PathFacts>& standing,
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
    check.paths.push_back(
        {planned.outputs[i], planned.ledTo[i], seenAt(planned.standing[i], planned.ledTo[i])});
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

// Decrypts one planned file; memory that cannot be had fails it alone.
DecryptResult decryptPlanned(const BatchRequest& batch, const Item& item, const KeyRing& ring,
                             const std::set<FileIdentity>& protectedFiles,
                             std::optional<StreamOptions> stream, bool& clear) {
  DecryptResult result;
  try {
    const BatchInput& input = item.planned.input;
    SystemError error;
    if (!item.folderMade && !input.outputFolder.empty() &&
        !makeFolders(input.outputFolder, &error)) {
      result.status = TovimarStatus::writeFailed;
      result.outputPath = input.outputFolder;
      result.systemError = pathAndReason(withoutTrailingSeparators(input.outputFolder), error);
      return result;
    }
    DecryptRequest request = requestFor(batch, input);
    // The plan looked at the output paths just now: they are not looked at again.
    const OutputCheck check = checkOf(item.planned, protectedFiles);
    request.outputCheck = &check;
    request.outputFolder = stillThere(item.folder);
    request.outputFolderReady = !input.outputFolder.empty();  // made just above, or by the plan
    request.keyRing = &ring;
    request.stream = stream;
    request.deferCommit = true;
    result = decryptXritFile(request);
    clear = isClearFile(result);
    // A clear file joins the other outputs of the stream in a folder of its own.
    if (clear && batch.xritOutput && !input.outputFolder.empty()) {
      std::optional<FileState> walkedState = result.walkedState;
      result = copyXritFile(request);
      result.walkedState = walkedState;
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

// Whether a file is still being written or was changed while it was read,
// by the looks before and after its run: it then waits for the next pass.
bool isWaiting(const BatchRequest& batch, const std::optional<FileState>& before,
               const std::optional<FileState>& after, TovimarStatus status) {
  // A file that could not be looked at: its run said why; a pipe's times
  // tell nothing of its content.
  if (!before || !before->regular) return false;
  if (!after || *after != *before) return true;
  if (status != TovimarStatus::damagedHeader && status != TovimarStatus::dataFieldExceedsFile) {
    return false;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now - after->changed < batch.settleSeconds * 1000000000;
}

// Runs one item: its output pending, or the reason it has none.
void runItem(const BatchRequest& batch, Item& item, const KeyRing& ring,
             const std::set<FileIdentity>& protectedFiles, std::optional<StreamOptions> stream) {
  // A walked file as its look found it (or as the open that reads it
  // does, without a look); a named one as it is before the run. A walked
  // entry that is no longer the file the walk saw is a failure, not a file
  // changing.
  const BatchInput& input = item.planned.input;
  std::optional<FileState> before;
  if (!input.fromWalk) before = fileState(input.path);
  item.decrypted = decryptPlanned(batch, item, ring, protectedFiles, stream, item.notEncrypted);
  if (input.fromWalk) before = input.looked ? input.looked : item.decrypted.walkedState;
  if (!item.decrypted.notAsWalked &&
      isWaiting(batch, before, fileState(input.path), item.decrypted.status)) {
    item.decrypted.pending.reset();  // its temporary file goes; what stood there stays
    item.waiting = true;
    item.notEncrypted = false;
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
      break;
  }
  const DecryptResult& decrypted = item.decrypted;
  result.status = decrypted.status;
  result.waiting = item.waiting;
  result.notEncrypted = item.notEncrypted;
  if (decrypted.status == TovimarStatus::ok) {
    result.output = decrypted.outputPath;
  } else if (decrypted.status == TovimarStatus::outputIsAnInput) {
    result.reason = "the output path " + decrypted.outputPath + " is one of the inputs";
  } else if (!decrypted.cipherError.empty()) {
    result.reason = decrypted.cipherError;
  } else if (decrypted.status == TovimarStatus::noKey) {
    result.reason = decrypted.keyReason;
  } else {
    result.reason = decrypted.systemError;
  }
  return result;
}

// One pass over given inputs, group by group: each input is planned only
// when its group is formed, and dropped once its line is out, so that
// memory holds three groups whatever the number of files. While one group
// is put in place and reported, the next is flushed to the disk on a
// thread of its own and the one after it decrypted on the pool (the flush
// waits for the disk, the decryption for the CPUs, the renames for
// neither), and while a group is decrypted, the next is planned.
class BatchRun {
 public:
  // The inputs are `inputs`, then, with `stream`, what a walk hands on as
  // it goes.
  BatchRun(const BatchRequest& request, const KeyRing& ring, WorkerPool& pool, unsigned jobs,
           unsigned cpus, std::deque<BatchInput> inputs, BatchResult& summary,
           InputStream* stream = nullptr)
      : request_(request),
        ring_(ring),
        pool_(pool),
        summary_(summary),
        jobs_(jobs),
        cpus_(cpus),
        inputs_(std::move(inputs)),
        planner_(request, inputs_, &ring),
        stream_(stream),
        total_(inputs_.size()) {
    if (stream_ != nullptr) planner_.waitForAllInputsWith([this] { pull(true); });
    // Each pending output holds its file and its folder open, and three
    // groups are in flight: they stay well inside the open-file limit, with
    // room for the inputs being read.
    const size_t limit = openFileLimit(), reserved = 64 + 4 * size_t{jobs_} + keptOpenBudget();
    byOpenFiles_ = std::max<size_t>(1, (limit > reserved ? limit - reserved : 0) / 9);
  }

  void run(const std::function<void(const FileResult&)>& onResult,
           const std::function<void(size_t, size_t, size_t)>& onProgress,
           const std::function<void()>& onReported) {
    onResult_ = onResult;
    onProgress_ = onProgress;
    onReported_ = onReported;
    // Three groups in flight: one decrypted on the pool, the one before it
    // flushed to the disk, and the one before that put in place and listed.
    Group current = nextGroup();
    startDecrypting(current);
    Group previous;  // flushed: to be put in place and listed
    previous.start = previous.end = current.start;
    while (current.start < current.end) {
      pool_.wait(*current.job, false);  // -j N: N files at a time
      // The flush begins as soon as the group is written, so that the disk
      // goes from one group's flush to the next with no wait between.
      Flushing flushing(current);
      // A watch's stop: the groups under way are put in place and listed,
      // and no other begins (its files are taken by the next run).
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
      startDecrypting(next);
      try {
        commitAndReport(previous);
        flushing.wait();
      } catch (...) {
        flushing.wait();
        finishQuietly(next);  // its workers write into items about to go
        throw;
      }
      previous = std::move(current);
      current = std::move(next);
    }
    commitAndReport(previous);
  }

 private:
  Item& item(size_t i) { return items_[i - first_]; }

  // Memory that runs out while a group is put in place and listed would
  // leave outputs in place without their lines: the memory held back for
  // that is let go, the group finished with it, and the run stops.
  void commitAndReport(const Group& group) {
    if (group.start == group.end) return;
    // A signal that ends the run waits until the outputs put in place are
    // listed: every output in place has its line.
    SignalsHeld held;
    try {
      commit(group);
      report(group);
    } catch (const std::bad_alloc&) {
      reserve_.reset();
      commit(group);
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

  // Whether the outputs of `item`'s folder are written without names, asked
  // in the folder they will be written to, made first if need be.
  bool withoutNames(Item& item) {
    const std::string& output = item.planned.outputs.front();
    std::string folder = output.substr(0, fileNameOffset(output));
    auto known = unnamed_.find(folder);
    if (known != unnamed_.end()) {
      item.folderMade = !item.planned.input.outputFolder.empty() && known->second.made;
      item.folder = openedFolder(folder, output);
      return known->second.unnamed;
    }
    FolderFacts facts;
    if (!item.planned.input.outputFolder.empty()) {
      facts.made = makeFolders(item.planned.input.outputFolder);
      item.folderMade = facts.made;
    }
    facts.unnamed = unnamedOutputsPossible(output);
    unnamed_.emplace(folder, facts);
    item.folder = openedFolder(folder, output);
    return facts.unnamed;
  }

  // The output folder `folder` (that of `output`), opened once for the
  // outputs that go there; a few are kept open at a time, as the walk goes
  // folder by folder. Nothing when it cannot be opened: the output then
  // opens it itself, and fails with the reason.
  std::shared_ptr<const OpenOutputFolder> openedFolder(const std::string& folder,
                                                       const std::string& output) {
    for (const auto& [path, open] : openFolders_) {
      if (path == folder) return open;
    }
    std::optional<Folder> opened = openFolderOf(output);
    if (!opened) return nullptr;
    auto shared = std::make_shared<OpenOutputFolder>();
    shared->identity = identityOf(opened->handle);
    shared->folder = std::make_shared<const Folder>(std::move(*opened));
    if (openFolders_.size() == kOpenFolders) openFolders_.pop_front();
    openFolders_.emplace_back(folder, shared);
    return shared;
  }

  // The most outputs a group holds once one of them may have a name: the
  // slots for names. Where the file system has no shared flush (Windows),
  // each output is flushed on its own anyway, and holding it back gains
  // nothing but losses when the run is stopped: a group is then the files
  // decrypted at once, and an output is put in place and listed as soon as
  // it and the files started with it are done (with -j 1, each on its own).
  size_t namedGroupSize() const {
    if (fileSystemFlushShared()) return kNamedGroupSize;
    return std::min<size_t>(jobs_, kNamedGroupSize);
  }

  // Takes what the walk has found since (all of it, with `all`, once it is
  // over), waiting for some; false when there is no more.
  bool pull(bool all) {
    if (stream_ == nullptr) return false;
    std::deque<BatchInput> more;
    const bool any = stream_->take(more, all);
    for (BatchInput& input : more) {
      planner_.addInput(input);
      inputs_.push_back(std::move(input));
    }
    total_ += more.size();
    if (all || !any) stream_ = nullptr;  // over
    return any;
  }

  // The next items, planned: up to kUnnamedGroupSize outputs while none of
  // them may have a name, no more than namedGroupSize() once one may.
  Group nextGroup() {
    openFolders_.clear();
    Group group;
    group.start = group.end = first_ + items_.size();
    size_t groupSize = std::min(kUnnamedGroupSize, byOpenFiles_);
    while (group.end - group.start < groupSize && (!inputs_.empty() || pull(false))) {
      Item& planned = items_.emplace_back();
      planned.planned = planner_.plan(std::move(inputs_.front()));
      planned.takenBy = planner_.lastTaken();
      inputs_.pop_front();
      if (planned.planned.plan == PlannedFile::Plan::upToDate) --total_;
      if (planned.planned.plan == PlannedFile::Plan::decrypt) {
        group.items.push_back(&planned);
        if (!withoutNames(planned)) groupSize = std::min(groupSize, namedGroupSize());
      }
      ++group.end;
    }
    return group;
  }

  // Decrypts and writes a group on the pool; nothing is flushed yet.
  void startDecrypting(Group& group) {
    group.job = pool_.start(group.items.size(), [this, items = group.items](size_t k) {
      Item& one = *items[k];
      runItem(request_, one, ring_, planner_.protectedFiles(),
              streamFor(one.planned.input, jobs_, cpus_));
    });
  }

  // One flush of each file system, then the renames, then each folder.
  // Once more after memory ran out, for the items not yet put in place.
  void commit(const Group& group) {
    // Flushed on a thread of its own (Flushing) while the group before was
    // put in place; where that failed, each output is flushed on its own.
    const std::set<std::string> none;
    const std::set<std::string>& flushedFolders = group.flushed ? group.sharedFlushes : none;
    std::vector<const Folder*> folders;
    folders.reserve(group.items.size());
    for (Item* one : group.items) {
      if (one->committed) continue;
      DecryptResult& decrypted = one->decrypted;
      const bool shared =
          decrypted.pending && flushedFolders.count(decrypted.pending->folder().path) != 0;
      if (place(*one, shared) && shared) folders.push_back(&decrypted.pending->folder());
    }
    std::set<std::string> synced;
    for (const Folder* folder : folders) {
      if (synced.insert(folder->path).second) syncFolder(*folder);
    }
  }

  // Puts one item's output in place (flushed already with its file system
  // where `shared`): true when it is there. A commit allocates nothing once
  // its output is in place: one that ran out of memory is tried again. What
  // stands at the output path is looked at only when something does.
  bool place(Item& one, bool shared) {
    DecryptResult& decrypted = one.decrypted;
    if (!decrypted.pending) {
      one.committed = true;
      return false;
    }
    bool placed = false;
    switch (decrypted.pending->placeWhereNothingStands(!shared)) {
      case OutputFile::Placing::placed:
        placed = true;
        break;
      case OutputFile::Placing::failed:
        break;
      case OutputFile::Placing::taken:
        if (refuseSameFile(one)) {
          one.committed = true;
          return false;
        }
        placed = decrypted.pending->commit(!shared);
        break;
    }
    one.committed = true;
    if (!placed) {
      decrypted.status = TovimarStatus::writeFailed;
      decrypted.systemError = decrypted.pending->error();
      return false;
    }
    if (one.outputIdentity && one.takenBy) {
      placed_.add({one.outputIdentity->device, one.outputIdentity->number}, *one.takenBy);
    }
    return true;
  }

  // An output whose path leads to a file that an earlier output of this run
  // was put in place as is refused: the file system takes the two names for
  // one (names that differ in case or Unicode form, in a folder that folds
  // them), whatever its rules, and the rename would replace that output.
  // The file that stands at the path tells, just before the rename.
  bool refuseSameFile(Item& item) {
    DecryptResult& decrypted = item.decrypted;
    // A link that stands there is replaced, never written through.
    std::optional<PathFacts> standing = lookAtPath(decrypted.pending->path());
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

  // The group's results, in input order; its items are dropped after.
  void report(const Group& group) {
    for (size_t i = group.start; i < group.end; ++i) {
      Item& one = item(i);
      if (one.reported) continue;
      if (one.planned.plan == PlannedFile::Plan::upToDate) {
        one.reported = true;
        ++summary_.upToDate;
        continue;
      }
      FileResult result = resultOf(one);
      if (onResult_) onResult_(result);
      // Counted once its line is out (a retry after memory ran out skips it).
      one.reported = true;
      one.decrypted.pending.reset();
      ++summary_.taken;
      ++done_;
      if (result.waiting) {
        ++summary_.waiting;
      } else if (result.notEncrypted) {
        ++summary_.notEncrypted;
        if (result.status == TovimarStatus::ok) ++summary_.copied;
      } else if (result.status == TovimarStatus::ok) {
        ++summary_.decrypted;
      } else {
        ++summary_.failed;
        ++summary_.failures[result.code()];
      }
      if (onProgress_) onProgress_(done_, total_, summary_.failed);
    }
    if (onReported_) onReported_();
    items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(group.end - first_));
    first_ = group.end;
  }

  struct FolderFacts {
    bool made = false;     // made by this run (or there already)
    bool unnamed = false;  // outputs written without names
  };
  static constexpr size_t kOpenFolders = 16;
  // Opened anew for each group: a folder moved or replaced meanwhile is
  // left for the one its path leads to.
  std::deque<std::pair<std::string, std::shared_ptr<const OpenOutputFolder>>> openFolders_;

  const BatchRequest& request_;
  const KeyRing& ring_;
  WorkerPool& pool_;
  BatchResult& summary_;
  const unsigned jobs_, cpus_;
  std::deque<BatchInput> inputs_;  // each moved into its plan when its group forms
  Planner planner_;
  InputStream* stream_;     // while the walk may hand on more
  std::deque<Item> items_;  // the groups in flight; items_[0] is input first_
  size_t first_ = 0;
  // Files to report: the inputs less those found up to date so far.
  size_t total_ = 0, done_ = 0, byOpenFiles_ = 1;
  std::map<std::string, FolderFacts> unnamed_;  // by output folder
  // The outputs put in place so far, by the file they are: the input of each.
  FileIndex<std::string_view> placed_;
  std::function<void(const FileResult&)> onResult_;
  std::function<void(size_t, size_t, size_t)> onProgress_;
  std::function<void()> onReported_;
  std::unique_ptr<char[]> reserve_ = std::make_unique<char[]>(kReservedBytes);
};

}  // namespace

BatchEngine::BatchEngine(const BatchRequest& request, const KeyRing& ring)
    : request_(request), ring_(ring), jobs_(jobsFor(request)), cpus_(usableCpuCount()) {
  // Room for the files a run holds open at most (the walked files kept
  // open, three groups of outputs with their folders, the inputs being read),
  // made before the threads start.
  reserveOpenFiles(keptOpenBudget() + 6 * kUnnamedGroupSize + 64 + 4 * size_t{jobs_});
  // The threads decrypt while the calling one commits: one a job.
  pool_ = std::make_unique<WorkerPool>(jobs_);
}

BatchEngine::~BatchEngine() = default;

BatchResult BatchEngine::runPass(std::deque<BatchInput> inputs,
                                 const std::function<void(const FileResult&)>& onResult,
                                 const std::function<void(size_t, size_t, size_t)>& onProgress,
                                 const std::function<void()>& onReported) {
  BatchResult summary;
  BatchRun(request_, ring_, *pool_, jobs_, cpus_, std::move(inputs), summary)
      .run(onResult, onProgress, onReported);
  return summary;
}

BatchResult BatchEngine::runPass(InputStream& stream,
                                 const std::function<void(const FileResult&)>& onResult,
                                 const std::function<void(size_t, size_t, size_t)>& onProgress,
                                 const std::function<void()>& onReported) {
  BatchResult summary;
  BatchRun(request_, ring_, *pool_, jobs_, cpus_, {}, summary, &stream)
      .run(onResult, onProgress, onReported);
  return summary;
}

BatchResult runBatch(const BatchRequest& request,
                     const std::function<void(const FileResult&)>& onResult,
                     const std::function<void(size_t, size_t, size_t)>& onProgress) {
  // The key tables, read once: one that cannot be read stops the run.
  KeyRingResult loaded = loadKeyRing(request.keyTablePaths);
  if (!loaded.ring) {
    BatchResult summary;
    summary.keyTableRead = false;
    summary.keyTablePath = loaded.failedPath;
    summary.keyTableReason = loaded.reason;
    summary.leftOutTables = std::move(loaded.leftOut);
    return summary;
  }
  BatchResult summary = runBatch(request, *loaded.ring, onResult, onProgress);
  summary.leftOutTables = std::move(loaded.leftOut);
  return summary;
}

BatchResult runBatch(const BatchRequest& request, const KeyRing& ring,
                     const std::function<void(const FileResult&)>& onResult,
                     const std::function<void(size_t, size_t, size_t)>& onProgress,
                     const std::function<void()>& onReported) {
  BatchEngine engine(request, ring);
  WalkResult found;
  BatchResult summary;
  // The walk on a thread of its own, its inputs decrypted as they come; the
  // walk first, then the run, where no thread can be had.
  InputStream stream;
  std::thread walker;
  try {
    SignalsHeld held;  // signals are the main thread's to take
    walker = std::thread([&] {
      std::exception_ptr failure;
      try {
        walkInto(request, engine.pool(), found, &stream);
      } catch (...) {
        failure = std::current_exception();
      }
      stream.finish(failure);
    });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (walker.joinable()) {
    struct Ending {
      InputStream& stream;
      std::thread& walker;
      ~Ending() {
        stream.cancel();  // a run that failed wants no more
        walker.join();
      }
    } ending{stream, walker};
    summary = engine.runPass(stream, onResult, onProgress, onReported);
  } else {
    walkInto(request, engine.pool(), found, nullptr);
    summary = engine.runPass(std::move(found.inputs), onResult, onProgress, onReported);
  }
  summary.notXrit = found.notXrit;
  summary.earlierOutputs = found.earlierOutputs;
  summary.links = found.links;
  return summary;
}

}  // namespace xrit
