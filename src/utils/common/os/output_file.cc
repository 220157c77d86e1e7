#include "utils/common/os/output_file.h"

#include <cctype>
#include <random>
#include <string_view>

#include "utils/common/os/signals.h"
#include "utils/common/os/temporary_files.h"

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

OutputFile::OutputFile(const std::string& outputPath, OutputKind kind, OutputPathSeen seen)
    : OutputFile(nullptr, outputPath, kind, seen) {}

OutputFile::OutputFile(std::shared_ptr<const Folder> folder, const std::string& outputPath,
                       OutputKind kind, OutputPathSeen seen)
    : path_(outputPath),
      name_(outputPath.substr(fileNameOffset(outputPath))),
      folder_(std::move(folder)),
      seen_(seen) {
  if (name_.empty()) {
    error_ = "no file name";
    return;
  }
  if (!folder_) {
    std::optional<Folder> opened = openFolderOf(path_, &failure_);
    if (!opened) {
      noteError();
      return;
    }
    folder_ = std::make_shared<const Folder>(std::move(*opened));
  }
  create(kind);
}

// True when a folder stands at the output path: it is refused.
bool OutputFile::refuseFolder() {
  folderChecked_ = true;
  if (!isFolderIn(*folder_, name_)) return false;
  error_ = "a folder stands there";
  return true;
}

void OutputFile::create(OutputKind kind) {
  // Without a look just before, a folder at the output path is refused
  // before anything is written; after a look that found none there, only
  // when the output is put in place finds one after all.
  if ((seen_ == OutputPathSeen::unknown || seen_ == OutputPathSeen::other) && refuseFolder()) {
    return;
  }
  const bool secret = kind == OutputKind::secret;
  secret_ = secret;
  // An unnamed file first: nothing of it can outlive the process.
  file_ = createUnnamedFileIn(*folder_, secret);
  if (file_.isOpen()) return;
  // A named temporary file is never made beside a folder of the output's name.
  if (!folderChecked_ && refuseFolder()) return;
  if (!createNamed(secret)) noteError();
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
// by a signal from then on, so that it can be renamed over the output. The
// caller holds the signals back (SignalsHeld) until that rename is done.
bool OutputFile::nameTemporary() {
  // Held from the moment it has a name: a later walk removes it only once
  // this process is gone. Without a name it could not be left behind.
  static_cast<void>(holdWhileOpen(file_));
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate = temporaryNameFor(name_, randomSuffix());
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

bool OutputFile::stampModified(int64_t nanoseconds) {
  return file_.isOpen() && setModifiedTime(file_, nanoseconds);
}

bool OutputFile::flushFileSystem() { return file_.isOpen() && syncFileSystem(file_); }

bool OutputFile::flushData() {
  if (!file_.isOpen()) return false;
  if (!syncFileData(file_, &failure_)) {
    noteError();
    flushFailed_ = true;
    return false;
  }
  synced_ = true;
  return true;
}

bool OutputFile::fail() {
  noteError();
  discard();
  return false;
}

// Gives the complete unnamed file the output's own name where nothing
// stands at the output path: no temporary name ever exists then. `taken`
// where something (not a folder) stands there, to be replaced.
OutputFile::Link OutputFile::linkAsOutput(bool flush) {
  // A file known to stand there would only make the link fail.
  if (seen_ == OutputPathSeen::file) return Link::taken;
  bool nameTaken = false;
  if (nameUnnamedFile(file_, *folder_, name_, nameTaken, &failure_)) {
    if (!closeFile(file_, &failure_)) {
      // The complete file is in place; only the close of our handle failed.
      noteError();
    }
    if (flush) syncFolder(*folder_);
    return Link::placed;
  }
  if (!nameTaken || (!folderChecked_ && refuseFolder())) return Link::failed;
  return Link::taken;
}

OutputFile::Placing OutputFile::placeWhereNothingStands(bool flush) {
  if (!file_.isOpen()) return Placing::failed;
  if (flushFailed_) return fail(), Placing::failed;
  if (flush && !synced_) {
    if (!syncFile(file_, &failure_)) return fail(), Placing::failed;
    synced_ = true;
  }
  if (!temporaryName_.empty()) return Placing::taken;
  switch (linkAsOutput(flush)) {
    case Link::placed:
      return Placing::placed;
    case Link::failed:
      return fail(), Placing::failed;
    case Link::taken:
      break;
  }
  seen_ = OutputPathSeen::file;  // the commit goes straight to the rename
  return Placing::taken;
}

std::optional<FileIdentity> OutputFile::identity() const {
  if (!file_.isOpen()) return std::nullopt;
  return identityOf(file_);
}

bool OutputFile::commit(bool flush) {
  if (!file_.isOpen()) return false;
  if (flushFailed_) return fail();
  // Before the flush, so that the owner and mode reach the disk with the file.
  if (secret_ && keepAccessOfSize_) carryAccessOver();
  if (flush && !synced_ && !syncFile(file_, &failure_)) return fail();
  // Held back from the temporary file's naming (where it is named now) to
  // the rename and the unregistration, in one go.
  std::optional<SignalsHeld> held;
  if (temporaryName_.empty()) {
    switch (linkAsOutput(flush)) {
      case Link::placed:
        return true;
      case Link::failed:
        return fail();
      case Link::taken:
        held.emplace();
        if (!nameTemporary()) return fail();
        break;
    }
  }
  if (!closeFile(file_, &failure_)) return fail();
  if (!held) held.emplace();
  if (!replaceFileIn(*folder_, temporaryName_, name_, flush, &failure_)) {
    // A folder put there since the look that found none is refused in the
    // same words as one found before.
    if (!folderChecked_) static_cast<void>(refuseFolder());
    return fail();
  }
  unregisterTemporaryFile(slot_);
  slot_ = -1;
  temporaryName_.clear();
  return true;
}

// See accessCarried(). Where a step fails, the output keeps the private
// mode it was created with.
void OutputFile::carryAccessOver() {
  constexpr uint32_t kOwnerAndGroup = 0770, kOwnerOnly = 0700;
  std::optional<FileAccess> replaced = fileAccessIn(*folder_, name_);
  if (!replaced || replaced->size != *keepAccessOfSize_) return;
  std::optional<FileAccess> given = giveOwner(file_, replaced->owner, replaced->group);
  if (!given) return;
  const uint32_t mode =
      replaced->mode & (given->group == replaced->group ? kOwnerAndGroup : kOwnerOnly);
  if (setMode(file_, mode)) given->mode = mode;
  accessCarried_ = AccessCarried{*replaced, *given};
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

std::string missingFolderReason(const std::string& outputPath) {
  std::string folder = outputPath.substr(0, fileNameOffset(outputPath));
  if (folder.empty() || leadsToFolder(folder)) return "";
  return "the folder " + withoutTrailingSeparators(folder) +
         " does not exist (an -o that ends in a separator is a folder, made when missing)";
}

std::string cannotMakeFolderReason(const std::string& folder, const SystemError& error) {
  return "cannot make the folder " + pathAndReason(withoutTrailingSeparators(folder), error);
}

}  // namespace xrit
