#include "utils/Tovimar/decryption.h"

#include <algorithm>

#include "cipher/des.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/system_facts.h"

namespace xrit {

namespace {

// The output side of the stream: the temporary file that becomes the output.
// It keeps the field's last bytes, written last, to tell how it ends.
class OutputSink : public ChunkSink {
 public:
  explicit OutputSink(OutputFile& output) : output_(output) {}
  bool write(std::span<const uint8_t> data) override {
    keepEnd(data);
    return output_.write(data);
  }
  void abandon() override { output_.discard(); }
  std::span<const uint8_t> end() const { return end_; }

 private:
  void keepEnd(std::span<const uint8_t> data) {
    if (data.size() >= kPictureEndBytes) end_.clear();
    data = data.last(std::min(data.size(), kPictureEndBytes));
    end_.insert(end_.end(), data.begin(), data.end());
    if (end_.size() > kPictureEndBytes) {
      end_.erase(end_.begin(), end_.end() - static_cast<ptrdiff_t>(kPictureEndBytes));
    }
  }

  OutputFile& output_;
  std::vector<uint8_t> end_;
};

// A file that fails for want of memory cannot be read (-2): it is no fault
// of the file or of the cipher, and a later run may do it.
TovimarStatus outOfMemory(std::string& systemError) {
  systemError = "out of memory";
  return TovimarStatus::cannotReadXrit;
}

// Why a read of the input failed: the system's reason, or, where the system
// refused nothing, the memory for a buffer to read into that could not be had.
std::string readFailure(const XritInput& input) {
  std::string reason = input.readError().text;
  return reason.empty() ? "out of memory" : reason;
}

// Where an output goes: its path, the open folder that holds it (or none,
// for the output to open), and what was found standing at the path.
struct OutputPlace {
  std::string path;
  std::shared_ptr<const Folder> folder;
  OutputPathSeen seen = OutputPathSeen::unknown;
};

// The field's picture kind, and whether the written field ended as that picture ends.
struct FieldEnd {
  PictureKind picture = PictureKind::none;
  bool whole = true;
};

// Sets the cipher up, then streams the field into a new output that
// replaces the output path once it is complete (or, with `pending`, once
// the caller commits it).
TovimarStatus writeOutput(const OutputPlace& place, std::span<const uint8_t> headers, Chunk first,
                          size_t fieldBytes, XritInput& input, uint64_t key,
                          const StreamOptions& options, FieldEnd& end, std::string& systemError,
                          std::unique_ptr<OutputFile>* pending = nullptr) {
  {
    // The cipher is known to work before the output is created.
    DES probe;
    probe.setKey(key);
    if (!probe.ok() && probe.outOfMemory()) return outOfMemory(systemError);
    if (!probe.ok()) return TovimarStatus::cipherFailed;
  }
  auto made = std::make_unique<OutputFile>(place.folder, place.path, OutputKind::data, place.seen);
  OutputFile& output = *made;
  auto writeFailed = [&] {
    systemError = output.error();
    return TovimarStatus::writeFailed;
  };
  if (!output.isOpen() || (!headers.empty() && !output.write(headers))) return writeFailed();
  OutputSink sink(output);
  switch (decryptStream(std::move(first), fieldBytes, input, sink, key, options)) {
    case StreamResult::ok:
      break;
    case StreamResult::readFailed:
      systemError = readFailure(input);
      return TovimarStatus::cannotReadXrit;
    case StreamResult::endedEarly:
      return TovimarStatus::dataFieldExceedsFile;
    case StreamResult::writeFailed:
      return writeFailed();
    case StreamResult::cipherFailed:
      return TovimarStatus::cipherFailed;
    case StreamResult::outOfMemory:
      return outOfMemory(systemError);
  }
  end.whole = pictureEndsWhole(end.picture, sink.end(), fieldBytes);
  if (pending != nullptr) {
    *pending = std::move(made);
    return TovimarStatus::ok;
  }
  return output.commit() ? TovimarStatus::ok : writeFailed();
}

}  // namespace

const OutputCheck::Path* OutputCheck::find(const std::string& outputPath) const {
  for (const Path& one : paths) {
    if (one.path == outputPath) return &one;
  }
  return nullptr;
}

TovimarStatus refusedFileStatus(XritStatus invalid) {
  switch (invalid) {
    case XritStatus::damagedHeader:
      return TovimarStatus::damagedHeader;
    case XritStatus::noKeyHeader:
      return TovimarStatus::noKeyHeader;
    case XritStatus::dataFieldExceedsFile:
    case XritStatus::ok:
      break;
  }
  return TovimarStatus::dataFieldExceedsFile;
}

std::string outputNameFor(const std::string& xritPath, const DecryptRequest& request,
                          PictureKind picture) {
  if (!request.layoutNames.empty()) return request.layoutNames.at(static_cast<size_t>(picture));
  std::string name = xritPath.substr(fileNameOffset(xritPath));
  if (!request.pictureName) return name + ".dec";
  if (request.xritOutput) return name;
  // The extension goes: what follows the last dot, unless the name begins there.
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) name.resize(dot);
  return name + pictureExtension(picture);
}

std::string outputPathOf(const DecryptRequest& request, PictureKind picture) {
  std::string name = outputNameFor(request.xritPath, request, picture);
  if (request.output.empty()) {
    return request.xritPath.substr(0, fileNameOffset(request.xritPath)) + name;
  }
  if (!outputIsFolder(request)) return request.output;
  return joinPath(request.output, name);
}

bool outputIsFolder(const DecryptRequest& request) {
  if (request.output.empty()) return false;
  // A path that ends in a separator names a folder, even one still to be
  // made; so does every -o of outputs named by their pictures.
  return endsInSeparator(request.output) || request.pictureName || !request.layoutNames.empty() ||
         leadsToFolder(request.output);
}

namespace {

// What stands at an output path, and whether it is one of the inputs.
struct StandingOutput {
  std::string path;
  bool isInput = false;
  OutputPathSeen seen = OutputPathSeen::unknown;
};

// What stands at the output path, asked once (through links, as an input is named); the
// inputs are looked at only when something stands there.
StandingOutput standingOutputAt(const DecryptRequest& request, const std::string& outputPath) {
  StandingOutput standing;
  standing.path = outputPath;
  if (request.batch.outputCheck != nullptr) {
    if (const OutputCheck::Path* found = request.batch.outputCheck->find(outputPath)) {
      standing.isInput =
          found->ledTo && request.batch.outputCheck->protectedFiles->count(*found->ledTo) != 0;
      standing.seen = found->standing;
      return standing;
    }
  }
  std::optional<FileState> there = fileState(outputPath);
  if (!there) {
    standing.seen = OutputPathSeen::nothing;
    return standing;
  }
  standing.seen = there->regular ? OutputPathSeen::file : OutputPathSeen::other;
  auto isThere = [&](const std::string& path) {
    if (path.empty()) return false;
    std::optional<FileState> input = fileState(path);
    return input && input->identity == there->identity;
  };
  standing.isInput = isThere(request.xritPath) || isThere(request.keyTablePath);
  if (!standing.isInput && request.batch.keyRing != nullptr) {
    const std::vector<KeyTableFile>& tables = request.batch.keyRing->tables();
    standing.isInput = std::any_of(tables.begin(), tables.end(),
                                   [&](const KeyTableFile& table) { return isThere(table.path); });
  }
  return standing;
}

// The XRIT file of `request`; a file from a walk only as the walk saw it.
// Without it, `error` holds the open's own reason, taken before any later
// call can change it.
FileHandle openInput(const DecryptRequest& request, std::string& error) {
  if (request.batch.walked) {
    RegularFileOpen opened = openRegularFile(request.xritPath, request.batch.walked->identity());
    error = opened.error;
    return std::move(opened.file);
  }
  SystemError failure;
  FileHandle file = openForReading(request.xritPath, &failure);
  if (!file.isOpen()) error = failure.text;
  return file;
}

// The folders of a layout's output path (result.outputPath), made as
// needed; false, with `result` saying why, when they cannot be.
bool makeLayoutFolders(DecryptResult& result) {
  const std::string folder = result.outputPath.substr(0, fileNameOffset(result.outputPath));
  SystemError error;
  if (folder.empty() || makeFolders(folder, &error)) return true;
  result.systemError = cannotMakeFolderReason(withoutTrailingSeparators(folder), error);
  result.status = TovimarStatus::writeFailed;
  return false;
}

// One decryption, step by step: each step ends the run (false) with the
// result's status set, or hands on to the next.
class Decryption {
 public:
  explicit Decryption(const DecryptRequest& request) : request_(request) {}

  DecryptResult run() {
    if (refuseNamedOutput() && openAndReadHeaders() && readFieldStart() && findKey()) write();
    if (key_) wipe(&*key_, sizeof *key_);
    return std::move(result_);
  }

 private:
  bool fail(TovimarStatus status) {
    result_.status = status;
    return false;
  }

  // A named output that is one of the inputs is refused before anything is read.
  bool refuseNamedOutput() {
    if (request_.output.empty() || request_.pictureName) return true;
    standing_ = standingOutputAt(request_, outputPathOf(request_, PictureKind::none));
    result_.outputPath = standing_->path;
    return !standing_->isInput || fail(TovimarStatus::outputIsAnInput);
  }

  // The walked file opened by the walk's read of its first bytes, while its path still is that
  // file.
  void takeOpened() {
    OpenedInput& opened = *request_.batch.walked->opened;
    FileState now;
    openError_ = walkedFileVerdict(request_.xritPath, opened.state.identity, now);
    result_.notAsWalked = !openError_.empty();
    if (openError_.empty()) {
      result_.walkedState = opened.state;
      input_.emplace(std::move(opened.file), request_.xritOutput, now.size, opened.first);
    } else {
      input_.emplace(FileHandle{}, request_.xritOutput);
    }
  }

  // A walked file opened now, only as the file the walk saw.
  void openWalked() {
    // The open has found a regular file and its size: not asked again.
    RegularFileOpen opened = openRegularFile(request_.xritPath, request_.batch.walked->identity());
    openError_ = opened.error;
    result_.notAsWalked = !opened.file.isOpen();
    if (opened.file.isOpen()) {
      result_.walkedState = stateOf(opened);
      input_.emplace(std::move(opened.file), request_.xritOutput, opened.size);
    } else {
      input_.emplace(FileHandle{}, request_.xritOutput);
    }
  }

  bool openAndReadHeaders() {
    if (request_.batch.walked && request_.batch.walked->opened &&
        request_.batch.walked->opened->file.isOpen()) {
      takeOpened();
    } else if (request_.batch.walked) {
      openWalked();
    } else {
      input_.emplace(openInput(request_, openError_), request_.xritOutput);
    }
    if (request_.batch.segmentHeaders) input_->keepHeadersUpTo(kSegmentHeadersLimit);
    XritStatus invalid = XritStatus::ok;
    switch (input_->readHeaders(fields_, invalid)) {
      case XritInput::Outcome::ok:
        break;
      case XritInput::Outcome::readFailed:
        result_.systemError = openError_.empty() ? input_->readError().text : openError_;
        return fail(TovimarStatus::cannotReadXrit);
      case XritInput::Outcome::invalid:
        return fail(refusedFileStatus(invalid));
    }
    result_.keyIndex = fields_.keyIndex;
    fieldBytes_ = static_cast<size_t>(fields_.dataFieldBytes);
    if (request_.batch.segmentHeaders) keepSegmentHeaders();
    return true;
  }

  // The segment headers of the bytes read, the file's time as the open
  // found it (or as it is now, for a named file).
  void keepSegmentHeaders() {
    std::optional<FileState> state = result_.walkedState;
    if (!state) state = fileState(request_.xritPath);
    const int64_t modified = state ? state->modified / 1000000 : 0;
    result_.segmentHeaders =
        std::make_shared<const SegmentHeaders>(segmentHeadersOf(input_->headers(), modified));
  }

  bool readFieldStart() {
    if (request_.batch.stream) {
      options_ = *request_.batch.stream;
    } else if (fieldBytes_ < kThreadThreshold) {
      // One thread decrypts it, whatever the CPUs, and it is read in one
      // piece, which leaves nothing to overlap: no need to count the CPUs.
      static_assert(kThreadThreshold <= kChunkSize);
      options_.workers = 1;
      options_.overlap = false;
    } else {
      const unsigned cpus = usableCpuCount();
      options_.workers = decryptWorkersFor(fieldBytes_, cpus);
      options_.overlap = cpus > 1;
    }
    first_ = readFirstChunk(*input_, fieldBytes_, options_);
    if (!first_) {
      result_.systemError = readFailure(*input_);
      return fail(TovimarStatus::cannotReadXrit);
    }
    if (first_->size < std::min(fieldBytes_, options_.chunkSize)) {
      return fail(TovimarStatus::dataFieldExceedsFile);
    }
    return true;
  }

  // The headers and the field's start are checked before the key table is read.
  bool findKey() {
    const KeyRing* ring = request_.batch.keyRing;
    std::optional<KeyRing> single;
    if (ring == nullptr) {
      KeyTableReadResult read = readKeyTableFile(request_.keyTablePath);
      if (!read.table) {
        result_.systemError = read.reason;
        return fail(TovimarStatus::cannotReadKeyTable);
      }
      std::vector<KeyTableFile> tables;
      tables.push_back(std::move(*read.table));
      ring = &single.emplace(std::vector<std::string>{request_.keyTablePath}, std::move(tables));
    }
    KeySearchResult search = findDecryptionKey(*ring, fields_.keyIndex, first_->span());
    key_ = search.key;
    result_.failedAttempts = search.failedAttempts;
    if (search.outOfMemory) return fail(outOfMemory(result_.systemError));
    if (search.cipherFailed) {
      result_.cipherError = search.cipherError;
      return fail(TovimarStatus::cipherFailed);
    }
    if (!search.key) {
      result_.keyReason = keyNotFoundReason(*ring, fields_.keyIndex, search);
      return fail(TovimarStatus::noKey);
    }
    wipe(&*search.key, sizeof *search.key);
    result_.keyFound = true;
    result_.picture = search.picture;
    result_.outputPath = outputPathOf(request_, search.picture);
    // A path looked at before anything was read is not looked at again.
    if (!standing_ || standing_->path != result_.outputPath) {
      standing_ = standingOutputAt(request_, result_.outputPath);
    }
    return !standing_->isInput || fail(TovimarStatus::outputIsAnInput);
  }

  // The -o folder, made with its parents when missing, once there is an
  // output to put in it.
  bool makeOutputFolder() {
    SystemError error;
    if (!request_.layoutNames.empty()) return makeLayoutFolders(result_);
    if (request_.batch.outputFolder || request_.batch.outputFolderReady ||
        !outputIsFolder(request_) || makeFolders(request_.output, &error)) {
      return true;
    }
    result_.systemError = cannotMakeFolderReason(request_.output, error);
    return fail(TovimarStatus::writeFailed);
  }

  void write() {
    if (!makeOutputFolder()) return;
    // The headers as received, but for the key index: 0, a field that is
    // not encrypted.
    std::vector<uint8_t> headers;
    if (request_.xritOutput) {
      headers.assign(input_->headers().begin(), input_->headers().end());
      writeKeyIndex(headers, fields_.keyHeaderOffset, 0);  // the walk found it there
    }
    const OutputPlace place{result_.outputPath, request_.batch.outputFolder, standing_->seen};
    FieldEnd end{result_.picture};
    result_.status =
        writeOutput(place, headers, std::move(*first_), fieldBytes_, *input_, *key_, options_, end,
                    result_.systemError, request_.batch.deferCommit ? &result_.pending : nullptr);
    result_.pictureUnended = result_.status == TovimarStatus::ok && !end.whole;
    if (result_.status == TovimarStatus::writeFailed) {
      std::string missing = missingFolderReason(result_.outputPath);
      if (!missing.empty()) result_.systemError = missing;
    }
  }

  const DecryptRequest& request_;
  DecryptResult result_;
  std::string openError_;
  std::optional<XritInput> input_;
  XritFields fields_;
  size_t fieldBytes_ = 0;
  StreamOptions options_;
  std::optional<Chunk> first_;
  std::optional<uint64_t> key_;
  std::optional<StandingOutput> standing_;  // what stood at the last output path asked
};

}  // namespace

DecryptResult decryptXritFile(const DecryptRequest& request) { return Decryption(request).run(); }

bool isClearFile(const DecryptResult& result) {
  return result.status == TovimarStatus::noKeyHeader ||
         (result.status == TovimarStatus::noKey && result.keyIndex == 0u);
}

namespace {

// Streams the whole of `input` into `output`; the failure's status, if any.
std::optional<TovimarStatus> copyInto(const FileHandle& input, OutputFile& output,
                                      std::string& systemError) {
  std::vector<uint8_t> buffer(kChunkSize);
  for (;;) {
    SystemError failure;
    std::optional<size_t> n = readUpTo(input, buffer.data(), buffer.size(), nullptr, &failure);
    if (!n) {
      systemError = failure.text;
      return TovimarStatus::cannotReadXrit;
    }
    if (*n == 0) return std::nullopt;
    if (!output.write({buffer.data(), *n})) {
      systemError = output.error();
      return TovimarStatus::writeFailed;
    }
  }
}

}  // namespace

DecryptResult copyXritFile(const DecryptRequest& request) {
  DecryptResult result;
  const StandingOutput standing =
      standingOutputAt(request, outputPathOf(request, PictureKind::none));
  result.outputPath = standing.path;
  if (standing.isInput) {
    result.status = TovimarStatus::outputIsAnInput;
    return result;
  }
  if (!request.layoutNames.empty() && !makeLayoutFolders(result)) return result;
  std::string openError;
  FileHandle input = openInput(request, openError);
  if (!input.isOpen()) {
    result.status = TovimarStatus::cannotReadXrit;
    result.systemError = openError;
    return result;
  }
  auto output = std::make_unique<OutputFile>(request.batch.outputFolder, result.outputPath,
                                             OutputKind::data, standing.seen);
  std::optional<TovimarStatus> failed;
  if (!output->isOpen()) {
    result.systemError = output->error();
    failed = TovimarStatus::writeFailed;
  } else {
    failed = copyInto(input, *output, result.systemError);
  }
  if (!failed && !request.batch.deferCommit && !output->commit()) {
    result.systemError = output->error();
    failed = TovimarStatus::writeFailed;
  }
  if (failed) {
    output->discard();
    result.status = *failed;
  } else if (request.batch.deferCommit) {
    result.pending = std::move(output);
  }
  return result;
}

}  // namespace xrit
