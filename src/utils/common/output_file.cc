#include "utils/common/output_file.h"

#include <random>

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

std::string temporaryPathFor(const std::string& outputPath, const std::string& suffix) {
  size_t start = fileNameOffset(outputPath);
  std::string name = outputPath.substr(start);
  size_t room = kMaxFileName - 2 - suffix.size();
  if (name.size() > room) {
    // Cut at a character boundary: never inside a UTF-8 sequence.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return outputPath.substr(0, start) + "." + name + "." + suffix;
}

OutputFile::OutputFile(const std::string& inputPath, OutputKind kind)
    : path_(outputPathFor(inputPath)) {
  if (isFolder(path_)) return;
  for (int attempt = 0; attempt < kCreateAttempts && !file_.isOpen(); ++attempt) {
    std::string candidate = temporaryPathFor(path_, randomSuffix());
    SignalsHeld held;
    bool nameTaken = false;
    FileHandle created = createNewFile(candidate, kind == OutputKind::secret, nameTaken);
    if (!created.isOpen()) {
      // Anything but a name that is taken already ends the attempts.
      if (!nameTaken) return;
      continue;
    }
    temporaryPath_ = std::move(candidate);
    file_ = std::move(created);
    registerTemporaryFile(temporaryPath_.c_str());
  }
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::write(std::span<const uint8_t> data) {
  if (!file_.isOpen() || !writeAll(file_, data)) return false;
  // Large outputs go to the disk while the rest is still being made, so that
  // the flush before the rename has little left to wait for.
  if (data.size() >= kWriteBackFrom) startWriteBack(file_, written_, data.size());
  written_ += data.size();
  return true;
}

bool OutputFile::commit() {
  if (!file_.isOpen()) return false;
  if (!syncFile(file_) || !closeFile(file_)) {
    discard();
    return false;
  }
  SignalsHeld held;
  if (!replaceFile(temporaryPath_, path_)) {
    discard();
    return false;
  }
  unregisterTemporaryFile();
  temporaryPath_.clear();
  return true;
}

void OutputFile::discard() {
  if (file_.isOpen()) static_cast<void>(closeFile(file_));
  if (temporaryPath_.empty()) return;
  SignalsHeld held;
  removeFile(temporaryPath_);
  unregisterTemporaryFile();
  temporaryPath_.clear();
}

}  // namespace xrit
