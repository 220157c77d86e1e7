#include "utils/common/output_file.h"

#include <cctype>
#include <random>
#include <string_view>

#include "utils/common/signals.h"
#include "utils/common/temporary_files.h"

namespace xrit {

namespace {

constexpr int kCreateAttempts = 100;
constexpr size_t kSuffixLength = 6;
constexpr size_t kWriteBackFrom = 256 * 1024;

std::string randomSuffix() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix;
  for (size_t i = 0; i < kSuffixLength; ++i) suffix += kAlphabet[pick(source)];
  return suffix;
}

}  // namespace

std::string outputPathFor(const std::string& inputPath) { return inputPath + ".dec"; }

bool unnamedOutputsPossible(const std::string& outputPath) {
  std::optional<Folder> folder = openFolderOf(outputPath);
  if (!folder) return false;
  FileHandle probe = createUnnamedFileIn(*folder, true);
  return probe.isOpen();
}

namespace {

// ".<name>.<suffix>", with `name` cut short at a character boundary (never
// inside a UTF-8 sequence) where the whole would exceed a file name's 255 bytes.
std::string temporaryNameFor(std::string name, const std::string& suffix) {
  size_t room = kMaxFileName - 2 - suffix.size();
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return "." + name + "." + suffix;
}

}  // namespace

std::string temporaryPathFor(const std::string& outputPath, const std::string& suffix) {
  size_t start = fileNameOffset(outputPath);
  return outputPath.substr(0, start) + temporaryNameFor(outputPath.substr(start), suffix);
}

bool isTemporaryName(const std::string& name) {
  constexpr size_t kTail = 1 + kSuffixLength;  // ".XXXXXX"
  if (name.size() < 1 + 1 + kTail || name[0] != '.' || name[name.size() - kTail] != '.') {
    return false;
  }
  for (size_t i = name.size() - kSuffixLength; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  // The output's name in it ends as outputs end, unless it was cut short.
  if (name.size() == kMaxFileName) return true;
  const std::string_view output(name.data() + 1, name.size() - 1 - kTail);
  for (std::string_view end : {".dec", ".jpg", ".j2k", ".jp2", ".png"}) {
    if (output.size() > end.size() && output.substr(output.size() - end.size()) == end) {
      return true;
    }
  }
  return false;
}

bool removeAbandonedTemporaryFile(const std::string& folder, const std::string& name) {
  return isTemporaryName(name) && removeUnheldFile(folder.empty() ? "." : folder, name);
}

OutputFile::OutputFile(const std::string& outputPath, OutputKind kind)
    : path_(outputPath), name_(outputPath.substr(fileNameOffset(outputPath))) {
  if (name_.empty()) {
    error_ = "no file name";
    return;
  }
  folder_ = openFolderOf(path_, &failure_);
  if (!folder_) {
    noteError();
    return;
  }
  if (isFolderIn(*folder_, name_)) {
    error_ = "a folder stands there";
    return;
  }
  const bool secret = kind == OutputKind::secret;
  // An unnamed file first: nothing of it can outlive the process.
  file_ = createUnnamedFileIn(*folder_, secret);
  if (file_.isOpen()) {
    static_cast<void>(holdWhileOpen(file_));  // for the moment it has a temporary name
  } else if (!createNamed(secret)) {
    noteError();
  }
}

void OutputFile::noteError() {
  if (error_.empty()) error_ = failure_.text;
}

bool OutputFile::createNamed(bool secret) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate = temporaryNameFor(name_, randomSuffix());
    SignalsHeld held;
    TemporaryFileBirth birth;
    if (!birth.allowed()) {
      error_ = "the run is stopping";
      return false;
    }
    bool nameTaken = false;
    FileHandle created = createNewFileIn(*folder_, candidate, secret, nameTaken, &failure_);
    if (!created.isOpen()) {
      // Anything but a name that is taken already ends the attempts.
      if (!nameTaken) return false;
      continue;
    }
    temporaryName_ = std::move(candidate);
    file_ = std::move(created);
    // Held for as long as it is written: a later run removes it only once
    // this process is gone.
    static_cast<void>(holdWhileOpen(file_));
    slot_ = registerTemporaryFile(*folder_, temporaryName_.c_str());
    if (slot_ < 0) {
      // A file that no signal would remove is not kept.
      error_ = "too many temporary files at once";
      discard();
      return false;
    }
    return true;
  }
  return false;
}

// Gives the complete unnamed file its temporary name, registered for removal
// by a signal from then on, so that it can be renamed over the output.
bool OutputFile::nameTemporary() {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate = temporaryNameFor(name_, randomSuffix());
    SignalsHeld held;
    TemporaryFileBirth birth;
    if (!birth.allowed()) {
      error_ = "the run is stopping";
      return false;
    }
    bool nameTaken = false;
    if (nameUnnamedFile(file_, *folder_, candidate, nameTaken, &failure_)) {
      temporaryName_ = std::move(candidate);
      slot_ = registerTemporaryFile(*folder_, temporaryName_.c_str());
      if (slot_ < 0) {
        removeFileIn(*folder_, temporaryName_);
        temporaryName_.clear();
        error_ = "too many temporary files at once";
        return false;
      }
      return true;
    }
    if (!nameTaken) return false;
  }
  return false;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::write(std::span<const uint8_t> data) {
  if (!file_.isOpen()) return false;
  if (!writeAll(file_, data, &failure_)) {
    noteError();
    return false;
  }
  // Large outputs go to the disk while the rest is still being made, so that
  // the flush before the rename has little left to wait for.
  if (data.size() >= kWriteBackFrom) startWriteBack(file_, written_, data.size());
  written_ += data.size();
  return true;
}

bool OutputFile::flushFileSystem() { return file_.isOpen() && syncFileSystem(file_); }

bool OutputFile::commit(bool flush) {
  if (!file_.isOpen()) return false;
  if (flush && !syncFile(file_, &failure_)) {
    noteError();
    discard();
    return false;
  }
  if (temporaryName_.empty()) {
    // An unnamed file where nothing stands at the output path yet gets the
    // output's own name in one step: no temporary name ever exists.
    bool nameTaken = false;
    if (nameUnnamedFile(file_, *folder_, name_, nameTaken, &failure_)) {
      if (!closeFile(file_, &failure_)) {
        // The complete file is in place; only the close of our handle failed.
        noteError();
      }
      if (flush) syncFolder(*folder_);
      return true;
    }
    if (!nameTaken || !nameTemporary()) {
      noteError();
      discard();
      return false;
    }
  }
  if (!closeFile(file_, &failure_)) {
    noteError();
    discard();
    return false;
  }
  SignalsHeld held;
  if (!replaceFileIn(*folder_, temporaryName_, name_, flush, &failure_)) {
    noteError();
    discard();
    return false;
  }
  unregisterTemporaryFile(slot_);
  slot_ = -1;
  temporaryName_.clear();
  return true;
}

void OutputFile::discard() {
  if (file_.isOpen()) static_cast<void>(closeFile(file_, &failure_));
  if (temporaryName_.empty()) return;
  SignalsHeld held;
  removeFileIn(*folder_, temporaryName_);
  unregisterTemporaryFile(slot_);
  slot_ = -1;
  temporaryName_.clear();
}

}  // namespace xrit
