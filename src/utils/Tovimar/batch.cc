#include "utils/Tovimar/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "utils/Tovimar/tovimar.h"
#include "utils/common/file_guess.h"
#include "utils/common/file_io.h"
#include "utils/common/key_table.h"
#include "utils/common/output_file.h"

namespace xrit {

namespace {

// Outputs written before one flush of their file system: small enough that
// the first results come soon and the open files stay few, large enough
// that the flush is shared. Where temporary files have names, no more than
// can be registered at once for removal by a signal; where they have none
// (Linux), more.
constexpr size_t kNamedGroupSize = 24;
constexpr size_t kUnnamedGroupSize = 256;
// Two groups are in flight at a time.
static_assert(2 * kNamedGroupSize < kTemporaryFileSlots);
constexpr unsigned kMaxJobs = 32;

// An output of an earlier run, or the temporary file of one in progress
// (".<name>.XXXXXX").
bool isEarlierOutput(const std::string& name) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dec") == 0) return true;
  return name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.';
}

void runOnThreads(size_t count, unsigned jobs, const std::function<void(size_t)>& work);

class Walker {
 public:
  Walker(const BatchRequest& request, CollectedInputs& found, unsigned jobs)
      : request_(request), found_(found), jobs_(jobs) {
    if (!request.outputFolder.empty()) {
      if (auto identity = folderIdentity(request.outputFolder)) seen_.insert(*identity);
    }
  }

  void walk(const std::string& folder, const std::string& relative) {
    std::optional<std::pair<uint64_t, uint64_t>> identity = folderIdentity(folder);
    if (identity && !seen_.insert(*identity).second) return;
    SystemError error;
    std::optional<std::vector<FolderEntry>> entries = listFolder(folder, &error);
    if (!entries) {
      // In its place among the inputs: a failure of its own.
      found_.inputs.push_back({folder, "", error.text});
      return;
    }
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // What each file looks like, from its first bytes: read side by side.
    std::vector<std::optional<Guess>> guesses(entries->size());
    std::vector<size_t> files;
    for (size_t i = 0; i < entries->size(); ++i) {
      const FolderEntry& entry = (*entries)[i];
      if (entry.type == FolderEntry::Type::file && !isEarlierOutput(entry.name)) files.push_back(i);
    }
    runOnThreads(files.size(), jobs_, [&](size_t k) {
      guesses[files[k]] = guessFileAt(joinPath(folder, (*entries)[files[k]].name));
    });
    for (size_t i = 0; i < entries->size(); ++i) {
      const FolderEntry& entry = (*entries)[i];
      std::string path = joinPath(folder, entry.name);
      switch (entry.type) {
        case FolderEntry::Type::link:
          ++found_.links;
          break;
        case FolderEntry::Type::folder:
          if (request_.recursive) walk(path, relative + entry.name + "/");
          break;
        case FolderEntry::Type::file:
          // A temporary file that a killed run left is removed, not counted.
          if (removeAbandonedTemporaryFile(folder, entry.name)) break;
          take(path, relative, entry.name, guesses[i]);
          break;
        case FolderEntry::Type::other:
          ++found_.notXrit;
          break;
      }
    }
  }

 private:
  void take(const std::string& path, const std::string& relative, const std::string& name,
            const std::optional<Guess>& guess) {
    if (isEarlierOutput(name)) {
      ++found_.earlierOutputs;
      return;
    }
    // A file that cannot be read is taken: its run reports why (-2), where
    // a skip would hide it.
    if (guess && guess->looks != FileLooks::xritFile) {
      ++found_.notXrit;
      return;
    }
    found_.inputs.push_back(
        {path, request_.outputFolder.empty() ? "" : joinPath(request_.outputFolder, relative), ""});
  }

  const BatchRequest& request_;
  CollectedInputs& found_;
  unsigned jobs_;
  std::set<std::pair<uint64_t, uint64_t>> seen_;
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
      key = std::to_string(identity->first) + ":" + std::to_string(identity->second) + "/";
    }
    known = folders.emplace(folder, key).first;
  }
  if (known->second) return *known->second + output.substr(name);
  return std::filesystem::path(output).lexically_normal().string();
}

// One file of the batch, from its first check to its result.
struct Item {
  BatchInput input;
  std::vector<std::string> outputs;  // the output paths it may take
  enum class State { run, refused, upToDate, unreadable } state = State::run;
  std::string refusal;
  DecryptOutcome outcome;
  FileResult result;
};

DecryptRequest requestFor(const BatchRequest& batch, const BatchInput& input) {
  DecryptRequest request;
  request.xritPath = input.path;
  request.keyTablePath = batch.keyTablePath;
  request.output = input.outputFolder.empty() ? "" : joinPath(input.outputFolder, "");
  request.xritOutput = batch.xritOutput;
  request.pictureName = batch.pictureName;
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

// Runs `work(i)` for every i below `count` on up to `jobs` threads, the
// calling one included; threads the system refuses are done without.
void runOnThreads(size_t count, unsigned jobs, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::thread> threads;
  unsigned wanted = static_cast<unsigned>(std::min<size_t>(jobs, count));
  {
    SignalsHeld held;  // so that signals reach the main thread
    for (unsigned t = 1; t < wanted; ++t) {
      try {
        threads.emplace_back(drain);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  drain();
  for (std::thread& thread : threads) thread.join();
}

unsigned jobsFor(const BatchRequest& request) {
  return std::clamp(request.jobs != 0 ? request.jobs : usableCpuCount(), 1u, kMaxJobs);
}

}  // namespace

CollectedInputs collectInputs(const BatchRequest& request) {
  CollectedInputs found;
  Walker walker(request, found, jobsFor(request));
  for (const std::string& argument : request.paths) {
    std::vector<std::string> paths = expandArgument(argument);
    if (paths.empty()) found.inputs.push_back({argument, "", "no file matches"});
    for (const std::string& path : paths) {
      if (leadsToFolder(path)) {
        walker.walk(path, "");
      } else {
        found.inputs.push_back({path, request.outputFolder, ""});
      }
    }
  }
  return found;
}

BatchSummary runBatch(const BatchRequest& request,
                      const std::function<void(const FileResult&)>& onResult,
                      const std::function<void(size_t, size_t, size_t)>& onProgress) {
  BatchSummary summary;
  // The key table, read once: a table that cannot be read stops the run.
  std::vector<uint8_t> table(kKeyTableSize);
  {
    SystemError error;
    FileHandle file = openForReading(request.keyTablePath, &error);
    std::optional<size_t> n;
    if (file.isOpen()) n = readUpTo(file, table.data(), table.size(), nullptr, &error);
    if (!n) {
      summary.keyTableRead = false;
      summary.keyTableReason = error.text;
      return summary;
    }
    table.resize(*n);
  }

  CollectedInputs found = collectInputs(request);
  summary.notXrit = found.notXrit;
  summary.earlierOutputs = found.earlierOutputs;
  summary.links = found.links;

  // Every input's output paths, refused or skipped in input order before
  // anything is written.
  std::vector<Item> items;
  items.reserve(found.inputs.size());
  std::set<std::pair<uint64_t, uint64_t>> inputFiles;
  for (const BatchInput& input : found.inputs) {
    if (auto identity = folderIdentity(input.path)) inputFiles.insert(*identity);
  }
  std::map<std::string, std::string> taken;  // output key -> the input that takes it
  std::map<std::string, std::optional<std::string>> folderKeys;
  for (const BatchInput& input : found.inputs) {
    Item item;
    item.input = input;
    if (!input.problem.empty()) {
      item.state = Item::State::unreadable;
      items.push_back(std::move(item));
      continue;
    }
    item.outputs = possibleOutputs(requestFor(request, input));
    for (const std::string& output : item.outputs) {
      auto identity = folderIdentity(output);
      auto earlier = taken.find(outputKey(output, folderKeys));
      if (earlier != taken.end()) {
        item.state = Item::State::refused;
        item.refusal = "the output path " + output + " is taken by " + earlier->second;
      } else if (identity && inputFiles.count(*identity) != 0) {
        item.state = Item::State::refused;
        item.refusal = "the output path " + output + " is one of the inputs";
      }
      if (item.state == Item::State::refused) break;
    }
    if (item.state == Item::State::run && request.onlyNew) {
      std::optional<int64_t> inputTime = modificationTime(input.path);
      for (const std::string& output : item.outputs) {
        std::optional<int64_t> outputTime = modificationTime(output);
        if (inputTime && outputTime && *outputTime > *inputTime) item.state = Item::State::upToDate;
      }
    }
    if (item.state != Item::State::refused) {
      for (const std::string& output : item.outputs) {
        taken.emplace(outputKey(output, folderKeys), input.path);
      }
    }
    items.push_back(std::move(item));
  }

  const unsigned jobs = jobsFor(request);
  size_t total = 0;
  for (const Item& item : items) total += item.state != Item::State::upToDate;
  size_t done = 0;
  auto finish = [&](FileResult result) {
    ++done;
    if (result.status == 0) {
      ++summary.decrypted;
    } else {
      ++summary.failed;
      ++summary.failures[result.status];
    }
    if (onResult) onResult(result);
    if (onProgress) onProgress(done, total, summary.failed);
  };

  // Each pending output holds its file and its folder open, and two groups
  // are in flight: they stay well inside the open-file limit, with room for
  // the inputs being read.
  const size_t byOpenFiles = std::max<size_t>(
      1, (openFileLimit() > 64 + 4 * jobs ? openFileLimit() - 64 - 4 * jobs : 0) / 6);
  std::map<std::string, bool> unnamed;  // by output folder: outputs written without names
  auto withoutNames = [&](const Item& item) {
    const std::string& output = item.outputs.front();
    std::string folder = output.substr(0, fileNameOffset(output));
    auto known = unnamed.find(folder);
    if (known == unnamed.end()) {
      // A folder still to be made is inside one that exists; ask there.
      std::string probe = output;
      if (!leadsToFolder(folder.empty() ? "." : folder)) {
        probe = item.input.outputFolder.empty() ? output : request.outputFolder + "/x";
      }
      known = unnamed.emplace(folder, unnamedOutputsPossible(probe)).first;
    }
    return known->second;
  };
  // The groups, in input order.
  struct Group {
    size_t start = 0, end = 0;
    std::vector<size_t> running;
  };
  auto nextGroup = [&](size_t start) {
    // Up to kUnnamedGroupSize outputs while none of them may have a name,
    // no more than kNamedGroupSize (the slots for names) once one may.
    Group group;
    group.start = start;
    size_t groupSize = std::min(kUnnamedGroupSize, byOpenFiles);
    size_t end = start;
    while (end < items.size() && end - start < groupSize) {
      const Item& item = items[end];
      if (item.state == Item::State::run && !withoutNames(item)) {
        groupSize = std::min(groupSize, kNamedGroupSize);
      }
      ++end;
    }
    group.end = std::min(end, start + groupSize);
    for (size_t i = group.start; i < group.end; ++i) {
      if (items[i].state == Item::State::run) group.running.push_back(i);
    }
    return group;
  };
  // Decrypts and writes a group; nothing is flushed yet.
  auto decryptGroup = [&](const Group& group) {
    runOnThreads(group.running.size(), jobs, [&](size_t k) {
      Item& item = items[group.running[k]];
      DecryptRequest decrypt = requestFor(request, item.input);
      decrypt.keyTable = std::span<const uint8_t>(table);
      // One thread per file: the files themselves run side by side.
      if (jobs > 1) decrypt.stream = StreamOptions{kChunkSize, 1, false};
      decrypt.deferCommit = true;
      SystemError error;
      if (!item.input.outputFolder.empty() && !makeFolders(item.input.outputFolder, &error)) {
        item.outcome.status = DecryptStatus::writeFailed;
        item.outcome.outputPath = item.input.outputFolder;
        item.outcome.systemError = error.text;
        return;
      }
      item.outcome = decryptXritFile(decrypt);
    });
  };
  // Flushes a decrypted group, puts its outputs in place and reports it.
  auto finishGroup = [&](const Group& group) {
    // A signal that ends the run waits until the outputs put in place are
    // listed: every output in place has its line.
    SignalsHeld held;
    // One flush of each file system, then the renames, then each folder.
    std::set<std::string> flushedFolders;
    std::vector<const Folder*> folders;
    for (size_t i : group.running) {
      std::unique_ptr<OutputFile>& pending = items[i].outcome.pending;
      if (!pending) continue;
      if (!flushedFolders.insert(pending->folder().path).second) continue;
      if (!pending->flushFileSystem()) flushedFolders.erase(pending->folder().path);
    }
    for (size_t i : group.running) {
      DecryptOutcome& outcome = items[i].outcome;
      if (!outcome.pending) continue;
      bool shared = flushedFolders.count(outcome.pending->folder().path) != 0;
      if (!outcome.pending->commit(!shared)) {
        outcome.status = DecryptStatus::writeFailed;
        outcome.systemError = outcome.pending->error();
      } else if (shared) {
        folders.push_back(&outcome.pending->folder());
      }
    }
    std::set<std::string> synced;
    for (const Folder* folder : folders) {
      if (synced.insert(folder->path).second) syncFolder(*folder);
    }
    // The group's results, in input order.
    for (size_t i = group.start; i < group.end; ++i) {
      Item& item = items[i];
      if (item.state == Item::State::upToDate) {
        ++summary.upToDate;
        continue;
      }
      ++summary.taken;
      FileResult result;
      result.input = item.input.path;
      if (item.state == Item::State::unreadable) {
        result.status = -2;
        result.message = "Can not found XRIT data input file path";
        result.reason = item.input.problem;
      } else if (item.state == Item::State::refused) {
        result.status = -1;
        result.message = "Output path refused";
        result.reason = item.refusal;
      } else {
        result.status = decryptStatusCode(item.outcome);
        result.message = decryptStatusMessage(item.outcome);
        if (result.status == 0) {
          result.output = item.outcome.outputPath;
        } else if (item.outcome.status == DecryptStatus::refused) {
          result.reason = "the output path " + item.outcome.outputPath + " is one of the inputs";
        } else if (!item.outcome.cipherError.empty()) {
          result.reason = item.outcome.cipherError;
        } else {
          result.reason = item.outcome.systemError;
        }
      }
      item.outcome.pending.reset();
      finish(std::move(result));
    }
  };
  // While one group is flushed and reported, the next one is decrypted: the
  // flush waits for the disk, the decryption for the CPUs.
  Group current = nextGroup(0);
  if (!items.empty()) decryptGroup(current);
  while (current.start < items.size()) {
    Group next = nextGroup(current.end);
    std::optional<std::thread> ahead;
    if (next.start < items.size()) {
      SignalsHeld held;
      try {
        ahead.emplace([&] { decryptGroup(next); });
      } catch (const std::system_error&) {
        // No thread for it: the next group is decrypted after this one.
      }
    }
    finishGroup(current);
    if (ahead) {
      ahead->join();
    } else if (next.start < items.size()) {
      decryptGroup(next);
    }
    current = std::move(next);
  }
  wipe(table.data(), table.size());
  return summary;
}

}  // namespace xrit
