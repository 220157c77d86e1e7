#include "utils/Tovimar/batch/walk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/Tovimar/batch/plan.h"
#include "utils/Tovimar/batch/run.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/worker_pool.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/system_facts.h"
#include "utils/common/os/temporary_files.h"
#include "utils/common/text/name_pattern.h"

namespace xrit {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isUnfinishedName(const std::string& name, const std::vector<std::string>& skip) {
  if (!name.empty() && name[0] == '.') return true;
  for (std::string_view ending : kUnfinishedEndings) {
    if (name.size() > ending.size() &&
        std::equal(ending.begin(), ending.end(), name.end() - ending.size(),
                   [](char a, char b) { return a == asciiLower(b); })) {
      return true;
    }
  }
  return std::any_of(skip.begin(), skip.end(),
                     [&](const std::string& pattern) { return matchesNamePattern(pattern, name); });
}

WalkedName walkedNameOf(const std::string& name, const std::vector<std::string>& skip) {
  if (isWatchLockName(name)) return WalkedName::watchLock;
  if (isTemporaryName(name)) return WalkedName::ownTemporary;
  // Hidden names of a temporary file's shape count as earlier outputs, as
  // they always have; every other hidden name is unfinished.
  if (isEarlierOutput(name)) return WalkedName::earlierOutput;
  if (isUnfinishedName(name, skip)) return WalkedName::unfinished;
  return WalkedName::candidate;
}

bool isEarlierOutput(const std::string& name) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dec") == 0) return true;
  return name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.';
}

size_t keptOpenBudget() {
  static const size_t budget = std::min<size_t>(4096, openFileLimit() / 8);
  return budget;
}

namespace {

// Walked XRIT files kept open from their first read to their decryption, so that
// each is opened once: no more than a share of the open-file limit at a
// time, beside the outputs of the groups in flight; the others are opened
// again when their turn comes.
std::atomic<size_t> keptOpen{0};

struct KeptInput final : OpenedInput {
  ~KeptInput() override { keptOpen.fetch_sub(1); }
};

// What a walked file's first bytes tell, read from the file the walk
// found there and no other; nothing when it cannot be read so.
struct FirstBytes {
  std::optional<Guess> guess;
  std::optional<FileState> state;       // as the open found it
  std::shared_ptr<OpenedInput> opened;  // an XRIT file kept open, with `keep`
  int64_t openedAt = 0;                 // the clock's time before the open
};

// Keeps the file read open for its decryption, while the budget allows.
void keepOpen(FirstBytes& read, FileHandle& file, std::span<const uint8_t> first) {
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
  kept->state = *read.state;
  kept->openedAt = read.openedAt;
  read.opened = std::move(kept);
}

FirstBytes readFirstBytes(const std::string& path, bool keep) {
  FirstBytes read;
  read.openedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  RegularFileOpen opened = openRegularFile(path);
  // The open has already found a regular file, its size and its times.
  if (!opened.file.isOpen()) return read;
  uint8_t first[kGuessBytes];
  std::optional<size_t> n = readUpTo(opened.file, first, sizeof first);
  if (!n) return read;
  read.guess = guessFile({first, *n}, opened.size);
  read.state = stateOf(opened);
  if (keep && read.guess->looks == FileLooks::xritFile) keepOpen(read, opened.file, {first, *n});
  return read;
}

// Counts a file of a folder that the walk passes over by its name; true
// for a name taken on to its first bytes.
bool takesName(WalkedName kind, WalkCounts& counts) {
  switch (kind) {
    case WalkedName::candidate:
      return true;
    case WalkedName::ownTemporary:
    case WalkedName::earlierOutput:
      ++counts.earlierOutputs;
      return false;
    case WalkedName::unfinished:
      ++counts.temporaryNames;
      return false;
    case WalkedName::watchLock:
      return false;
  }
  return false;
}

// A file of a folder whose name is taken, by its first bytes: true when it
// is taken.
bool takeByFirstBytes(const std::string& path, const FirstBytes& read,
                      const std::string& outputFolder, WalkResult& found) {
  // A file that cannot be read is taken: its run reports why (-2), where
  // a skip would hide it.
  if (read.guess && read.guess->looks != FileLooks::xritFile) {
    ++found.counts.notXrit;
    return false;
  }
  found.inputs.push_back(BatchInput::walkedFile(path, outputFolder, {read.state, read.opened}));
  return true;
}

// The temporary files found in one folder, and what a temporary file of an
// output of one of the folder's inputs is named, its last six characters
// left out: only those are this program's own.
struct FolderTemporaries {
  bool any = false;  // the folder holds a temporary file: the names below are kept
  std::vector<std::string> found;
  std::set<std::string> ofInputs;
};

// One walk over the folders of a run, each walked once.
class FolderWalk {
 public:
  FolderWalk(const BatchRequest& request, WalkResult& found, WorkerPool& pool,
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
    std::optional<std::vector<FolderEntry>> entries = list(folder, beside, named);
    if (!entries) return;
    // What each file looks like, from its first bytes: read side by side,
    // a block of entries at a time, so that a huge folder's first bytes are
    // not all held at once. Handed on block by block when the run takes
    // them as they come: the blocks are smaller then, so that the first
    // files come soon.
    const size_t block = stream_ != nullptr ? kStreamedReadBlock : kReadBlock;
    FolderTemporaries temporaries;
    // The names of its inputs' temporary files are kept only in a folder
    // that holds some: a huge folder holds none of them at all.
    temporaries.any = std::any_of(entries->begin(), entries->end(), [&](const FolderEntry& entry) {
      return entry.type == FolderEntry::Type::file &&
             walkedNameOf(entry.name, request_.skip) == WalkedName::ownTemporary;
    });
    for (size_t start = 0; start < entries->size() && !cancelled_; start += block) {
      const size_t end = std::min(entries->size(), start + block);
      std::vector<FirstBytes> read = readFirstBytesOf(folder, *entries, start, end);
      for (size_t i = start; i < end; ++i)
        visit(folder, relative, (*entries)[i], read[i - start], beside, temporaries);
      if (!handOn()) cancelled_ = true;
    }
    if (!cancelled_) removeAbandoned(folder, temporaries);
  }

 private:
  static constexpr size_t kReadBlock = 4096;
  static constexpr size_t kStreamedReadBlock = 512;
  static constexpr size_t kTemporarySuffix = 6;  // ".<output name>.XXXXXX"

  // The output folder, once it exists: the run makes it while the walk goes
  // on, so that one missing at the start is looked for again at each folder.
  const std::optional<FileIdentity>& outputIdentity() {
    if (!outputIdentity_ && !request_.outputFolder.empty()) {
      outputIdentity_ = folderIdentity(request_.outputFolder);
    }
    return outputIdentity_;
  }

  // The entries of `folder` sorted by name; nothing for a folder that is
  // not walked (the output folder, one walked already) or that cannot be
  // read, which then takes its place among the inputs as a failure of its own.
  std::optional<std::vector<FolderEntry>> list(const std::string& folder, bool beside, bool named) {
    SystemError error;
    std::optional<OpenedFolder> opened = openFolderToList(folder, !named, &error);
    if (opened && outputIdentity() && opened->identity == outputIdentity_ && !beside) return {};
    if (opened && !walkedFolders_.insert(opened->identity).second) return {};
    std::optional<std::vector<FolderEntry>> entries;
    if (opened) entries = listOpenedFolder(std::move(*opened), &error);
    if (!entries) {
      found_.inputs.push_back(BatchInput::unreadable(folder, error.text));
      return {};
    }
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // Held for as long as the run takes its files (the walk waits for the
    // run): no room beyond the entries.
    entries->shrink_to_fit();
    return entries;
  }

  std::vector<FirstBytes> readFirstBytesOf(const std::string& folder,
                                           const std::vector<FolderEntry>& entries, size_t start,
                                           size_t end) {
    std::vector<FirstBytes> read(end - start);
    std::vector<size_t> files;
    for (size_t i = start; i < end; ++i) {
      if (entries[i].type == FolderEntry::Type::file &&
          walkedNameOf(entries[i].name, request_.skip) == WalkedName::candidate) {
        files.push_back(i);
      }
    }
    pool_.run(files.size(), [&](size_t k) {
      read[files[k] - start] = readFirstBytes(joinPath(folder, entries[files[k]].name), true);
    });
    return read;
  }

  void visit(const std::string& folder, const std::string& relative, const FolderEntry& entry,
             const FirstBytes& read, bool beside, FolderTemporaries& temporaries) {
    std::string path = joinPath(folder, entry.name);
    switch (entry.type) {
      case FolderEntry::Type::link:
        ++found_.counts.links;
        break;
      case FolderEntry::Type::folder:
        if (request_.recursive) walk(path, relative + entry.name + kPathSeparator, beside, false);
        break;
      case FolderEntry::Type::file: {
        const WalkedName kind = walkedNameOf(entry.name, request_.skip);
        // Counted once the folder's inputs tell which of them to remove.
        if (kind == WalkedName::ownTemporary) {
          temporaries.found.push_back(entry.name);
        } else if (takesName(kind, found_.counts)) {
          take(path, relative, read, beside, temporaries);
        }
        break;
      }
      case FolderEntry::Type::other:
        ++found_.counts.notXrit;
        break;
    }
  }

  void take(const std::string& path, const std::string& relative, const FirstBytes& read,
            bool beside, FolderTemporaries& temporaries) {
    std::string outputFolder;
    if (!request_.outputFolder.empty() && !beside) {
      outputFolder = joinPath(request_.outputFolder, relative);
    }
    if (!takeByFirstBytes(path, read, outputFolder, found_) || !temporaries.any) return;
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
      ++found_.counts.earlierOutputs;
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
  std::set<FileIdentity> walkedFolders_;  // by the identity of the folder listed
};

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

// The walk, its inputs handed to `stream` as they are found when there is one.
void walkInto(const BatchRequest& request, WorkerPool& pool, WalkResult& found,
              InputStream* stream) {
  FolderWalk walk(request, found, pool, stream);
  std::vector<std::vector<std::string>> named;
  for (const std::string& argument : request.paths) named.push_back(expandArgument(argument));
  EarlierOutputs earlier(named);
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].empty()) {
      found.inputs.push_back(BatchInput::unreadable(request.paths[i], "no file matches"));
    }
    for (const std::string& path : named[i]) {
      if (leadsToFolder(path)) {
        walk.walk(path, "", walk.isOutputFolder(path));
      } else if (earlier.contains(path)) {
        ++found.counts.earlierOutputs;
      } else {
        found.inputs.push_back(BatchInput::named(path, request.outputFolder));
      }
    }
    if (!walk.handOn()) return;
  }
}

WalkResult findInputs(const BatchRequest& request, WorkerPool* pool) {
  std::optional<WorkerPool> own;
  if (pool == nullptr) pool = &own.emplace(jobsFor(request) - 1);
  WalkResult found;
  walkInto(request, *pool, found, nullptr);
  return found;
}

void takeFolderEntry(const std::string& folder, const std::string& name,
                     const std::string& outputFolder, const std::vector<std::string>& skip,
                     WalkResult& found, bool keep) {
  std::string path = joinPath(folder, name);
  if (!takesName(walkedNameOf(name, skip), found.counts)) return;
  if (!isRegularFileItself(path)) return;
  takeByFirstBytes(path, readFirstBytes(path, keep), outputFolder, found);
}

}  // namespace xrit
