/*
 * Connects the assembly to the disk in both directions: pictures go out through an OutputFile
 * wrapped as a PictureFile, and segments' data fields are read back from the files that hold them.
 * Before an output is begun, its folders are made and whatever stands at its path is looked at,
 * since a file that is no PNG must keep its place. Failures come back as an empty result; where
 * the caller passes a `reason`, it is filled with the path and what went wrong.
 */
#include "utils/Tovimar/assembly/picture_file.h"

#include <span>

#include "utils/Tovimar/assembly/image_mark.h"
#include "utils/common/format/picture_kind.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/system_error.h"

namespace xrit {

namespace {

class OutputPictureFile : public PictureFile {
 public:
  explicit OutputPictureFile(const std::string& path) : output_(path, OutputKind::data) {}
  bool isOpen() const { return output_.isOpen(); }
  bool write(std::span<const uint8_t> bytes) override { return output_.write(bytes); }
  bool commit() override { return output_.commit(true); }
  std::string problem() const override {
    // Empty while the output has no error, which openPictureFile() relies on to put in words of
    // its own.
    return output_.error().empty() ? "" : pathAndReason(output_.path(), {0, output_.error()});
  }

 private:
  OutputFile output_;
};

// Whether a regular file that does not begin as a PNG stands at `path`
// (a received file named as the picture, say): a picture never takes its
// place, as it takes an earlier picture's.
bool standsNoPicture(const std::string& path) {
  const std::optional<StandingPicture> standing = standingPictureAt(path);
  // False too where standingPictureAt() gives nothing: only a file whose start was read can refuse
  // the path.
  return standing && !standing->png;
}

}  // namespace

std::optional<StandingPicture> standingPictureAt(const std::string& path) {
  if (!isRegularFileItself(path)) return std::nullopt;
  RegularFileOpen standing = openRegularFile(path);
  if (!standing.file.isOpen()) return std::nullopt;
  std::vector<uint8_t> start(kImageMarkReach);
  const std::optional<size_t> got =
      readUpTo(standing.file, start.data(), start.size(), nullptr, nullptr);
  // Only read: a failed close loses nothing.
  static_cast<void>(closeFile(standing.file));
  if (!got) return std::nullopt;
  // Cut to the bytes read: the zeros left in a short file's buffer would otherwise pass for empty
  // chunks in imageMarkIn().
  start.resize(*got);
  return StandingPicture{pictureKindOf(start) == PictureKind::png, imageMarkIn(start)};
}

std::unique_ptr<PictureFile> openPictureFile(const std::string& path, std::string& reason) {
  const std::string folder = withoutTrailingSeparators(path.substr(0, fileNameOffset(path)));
  SystemError error;
  if (!folder.empty() && !makeFolders(folder, &error)) {
    reason = pathAndReason(folder, error);
    return nullptr;
  }
  // Asked before the output is constructed, so that a refused path has no output begun for it.
  if (standsNoPicture(path)) {
    reason = path + ": a file that is no picture stands there";
    return nullptr;
  }
  auto file = std::make_unique<OutputPictureFile>(path);
  if (!file->isOpen()) {
    reason = file->problem();
    if (reason.empty()) reason = path + ": cannot be created";
    return nullptr;
  }
  return file;
}

std::optional<std::vector<uint8_t>> readSegmentField(const SegmentSource& source,
                                                     std::string& reason) {
  // Never a FIFO put in the field's place: its open would wait for a writer.
  if (std::optional<FileState> state = fileState(source.path); state && !state->regular) {
    reason = source.path + ": not a regular file";
    return std::nullopt;
  }
  SystemError error;
  FileHandle file = openForReading(source.path, &error);
  if (!file.isOpen()) {
    reason = pathAndReason(source.path, error);
    return std::nullopt;
  }
  // Asked again of the open handle, since the path may have come to name something else after the
  // look above.
  const std::optional<FileKind> kind = fileKind(file, &error);
  if (!kind) {
    reason = pathAndReason(source.path, error);
    return std::nullopt;
  }
  // The offset is compared first, so that the subtraction cannot wrap. With 1000 bytes, offset 900
  // and size 200, 100 bytes remain and the field is refused as ending at 1100. This also keeps a
  // damaged size from allocating more than the file holds.
  if (!kind->regular || kind->size < source.offset || kind->size - source.offset < source.size) {
    reason = source.path + ": " +
             (kind->regular ? "holds " + std::to_string(kind->size) + " bytes, the field ends at " +
                                  std::to_string(source.offset + source.size)
                            : std::string("not a regular file"));
    return std::nullopt;
  }
  if (!seekTo(file, source.offset, &error)) {
    reason = pathAndReason(source.path, error);
    return std::nullopt;
  }
  std::vector<uint8_t> field(static_cast<size_t>(source.size));
  const std::optional<size_t> got = readUpTo(file, field.data(), field.size(), nullptr, &error);
  if (!got) {
    reason = pathAndReason(source.path, error);
    return std::nullopt;
  }
  // The file may have been shortened since its size was taken; a partial field is never returned.
  if (*got != field.size()) {
    reason = source.path + ": ended after " + std::to_string(source.offset + *got) +
             " bytes, the field ends at " + std::to_string(source.offset + source.size);
    return std::nullopt;
  }
  if (!closeFile(file, &error)) {
    reason = pathAndReason(source.path, error);
    return std::nullopt;
  }
  return field;
}

}  // namespace xrit
