#include "utils/Tovimar/tovimar.h"

#include "cipher/des.h"
#include "utils/common/key_table.h"
#include "utils/common/output_file.h"

namespace xrit {

namespace {

// The output side of the stream: the temporary file that becomes the output.
class OutputSink : public ChunkSink {
 public:
  explicit OutputSink(OutputFile& output) : output_(output) {}
  bool write(std::span<const uint8_t> data) override { return output_.write(data); }
  void abandon() override { output_.discard(); }

 private:
  OutputFile& output_;
};

WriteResult writeOutput(const std::string& outputPath, std::span<const uint8_t> headers,
                        Chunk first, size_t fieldBytes, XritInput& input, uint64_t key,
                        const StreamOptions& options, std::string& systemError,
                        std::unique_ptr<OutputFile>* pending = nullptr) {
  {
    // The cipher is known to work before the output is created.
    DES probe;
    probe.setKey(key);
    if (!probe.ok()) return WriteResult::cipherFailed;
  }
  auto made = std::make_unique<OutputFile>(outputPath, OutputKind::data);
  OutputFile& output = *made;
  auto writeFailed = [&] {
    systemError = output.error();
    return WriteResult::writeFailed;
  };
  if (!output.isOpen() || (!headers.empty() && !output.write(headers))) return writeFailed();
  OutputSink sink(output);
  switch (decryptStream(std::move(first), fieldBytes, input, sink, key, options)) {
    case StreamResult::ok:
      break;
    case StreamResult::readFailed:
      return WriteResult::inputReadFailed;
    case StreamResult::endedEarly:
      return WriteResult::inputEndedEarly;
    case StreamResult::writeFailed:
      return writeFailed();
    case StreamResult::cipherFailed:
      return WriteResult::cipherFailed;
  }
  if (pending != nullptr) {
    *pending = std::move(made);
    return WriteResult::ok;
  }
  return output.commit() ? WriteResult::ok : writeFailed();
}

}  // namespace

WriteResult writeDecryptedFile(const std::string& outputPath, Chunk first, size_t fieldBytes,
                               XritInput& input, uint64_t key, const StreamOptions& options) {
  std::string systemError;
  return writeOutput(outputPath, {}, std::move(first), fieldBytes, input, key, options,
                     systemError);
}

std::string outputNameFor(const std::string& xritPath, const DecryptRequest& request,
                          PictureKind picture) {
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
  // A path that ends in a separator names a folder, even one still to be made.
  if (!endsInSeparator(request.output) && !leadsToFolder(request.output)) return request.output;
  return joinPath(request.output, name);
}

const char* decryptStatusMessage(const DecryptOutcome& outcome) {
  switch (outcome.status) {
    case DecryptStatus::ok:
      return "";
    case DecryptStatus::refused:
      return "Output path is one of the inputs";
    case DecryptStatus::cannotReadXrit:
      return "Can not found XRIT data input file path";
    case DecryptStatus::invalidXrit:
      switch (outcome.invalid) {
        case XritStatus::damagedHeader:
          return "Invalid XRIT file: damaged header";
        case XritStatus::noKeyHeader:
          return "Invalid XRIT file: no key header";
        case XritStatus::dataFieldExceedsFile:
        case XritStatus::ok:
          break;
      }
      return "Invalid XRIT file: data field exceeds the file";
    case DecryptStatus::cannotReadKeyTable:
      return "Can not found decryption input file path";
    case DecryptStatus::noKey:
      return "Can not found the coincident KEY INDEX";
    case DecryptStatus::writeFailed:
      return "Writing File Error!";
    case DecryptStatus::cipherFailed:
      return "Can not set up the DES cipher";
  }
  return "";
}

int decryptStatusCode(const DecryptOutcome& outcome) {
  switch (outcome.status) {
    case DecryptStatus::ok:
      return 0;
    case DecryptStatus::refused:
      return -1;
    case DecryptStatus::cannotReadXrit:
    case DecryptStatus::cannotReadKeyTable:
      return -2;
    case DecryptStatus::invalidXrit:
      return -3;
    case DecryptStatus::noKey:
      return -7;
    case DecryptStatus::writeFailed:
      return -6;
    case DecryptStatus::cipherFailed:
      return -8;
  }
  return -6;
}

namespace {

bool isAnInput(const DecryptRequest& request, const std::string& outputPath) {
  return sameFile(outputPath, request.xritPath) || sameFile(outputPath, request.keyTablePath);
}

}  // namespace

DecryptOutcome decryptXritFile(const DecryptRequest& request) {
  DecryptOutcome outcome;
  auto fail = [&](DecryptStatus status) {
    outcome.status = status;
    return std::move(outcome);
  };
  // A named output that is one of the inputs is refused before anything is read.
  if (!request.output.empty() && !request.pictureName) {
    outcome.outputPath = outputPathOf(request, PictureKind::none);
    if (isAnInput(request, outcome.outputPath)) return fail(DecryptStatus::refused);
  }

  SystemError openError;
  FileHandle xritFile = openForReading(request.xritPath, &openError);
  XritInput input(std::move(xritFile), request.xritOutput);
  XritFields fields;
  XritStatus invalid = XritStatus::ok;
  switch (input.readHeaders(fields, invalid)) {
    case XritInput::Outcome::ok:
      break;
    case XritInput::Outcome::readFailed:
      outcome.systemError = openError.text.empty() ? input.readError().text : openError.text;
      return fail(DecryptStatus::cannotReadXrit);
    case XritInput::Outcome::invalid:
      outcome.invalid = invalid;
      return fail(DecryptStatus::invalidXrit);
  }
  outcome.keyIndex = fields.keyIndex;
  const size_t fieldBytes = static_cast<size_t>(fields.dataFieldBytes);
  StreamOptions options;
  if (request.stream) {
    options = *request.stream;
  } else {
    const unsigned cpus = usableCpuCount();
    options.workers = decryptWorkersFor(fieldBytes, cpus);
    options.overlap = cpus > 1;
  }
  std::optional<Chunk> first = readFirstChunk(input, fieldBytes, options);
  if (!first) {
    outcome.systemError = input.readError().text;
    return fail(DecryptStatus::cannotReadXrit);
  }
  if (first->size < std::min(fieldBytes, options.chunkSize)) {
    outcome.invalid = XritStatus::dataFieldExceedsFile;
    return fail(DecryptStatus::invalidXrit);
  }

  uint8_t keyTable[kKeyTableSize];
  std::span<const uint8_t> table;
  if (request.keyTable) {
    table = *request.keyTable;
  } else {
    SystemError error;
    FileHandle file = openForReading(request.keyTablePath, &error);
    std::optional<size_t> keyTableSize;
    if (file.isOpen()) keyTableSize = readUpTo(file, keyTable, sizeof keyTable, nullptr, &error);
    if (!keyTableSize) {
      outcome.systemError = error.text;
      return fail(DecryptStatus::cannotReadKeyTable);
    }
    table = std::span<const uint8_t>(keyTable, *keyTableSize);
  }
  KeySearch search = findDecryptionKey(table, fields.keyIndex, first->span());
  wipe(keyTable, sizeof keyTable);
  outcome.failedAttempts = search.failedAttempts;
  if (search.cipherFailed) {
    outcome.cipherError = search.cipherError;
    return fail(DecryptStatus::cipherFailed);
  }
  if (!search.key) return fail(DecryptStatus::noKey);
  outcome.keyFound = true;
  outcome.picture = search.picture;
  outcome.outputPath = outputPathOf(request, search.picture);
  if (isAnInput(request, outcome.outputPath)) {
    wipe(&*search.key, sizeof *search.key);
    return fail(DecryptStatus::refused);
  }

  // The headers as received, but for the key index: 0, a field that is not
  // encrypted.
  std::vector<uint8_t> headers(input.headers().begin(), input.headers().end());
  if (request.xritOutput) {
    for (size_t i = 0; i < 4; ++i) headers[fields.keyHeaderOffset + 3 + i] = 0;
  }
  WriteResult written =
      writeOutput(outcome.outputPath, headers, std::move(*first), fieldBytes, input, *search.key,
                  options, outcome.systemError, request.deferCommit ? &outcome.pending : nullptr);
  wipe(&*search.key, sizeof *search.key);
  switch (written) {
    case WriteResult::ok:
      return outcome;
    case WriteResult::writeFailed:
      return fail(DecryptStatus::writeFailed);
    case WriteResult::inputReadFailed:
      return fail(DecryptStatus::cannotReadXrit);
    case WriteResult::inputEndedEarly:
      outcome.invalid = XritStatus::dataFieldExceedsFile;
      return fail(DecryptStatus::invalidXrit);
    case WriteResult::cipherFailed:
      return fail(DecryptStatus::cipherFailed);
  }
  return fail(DecryptStatus::writeFailed);
}

}  // namespace xrit
