#include "utils/Tovimar/assembly/assembler.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "utils/Tovimar/assembly/picture_file.h"
#include "utils/Tovimar/assembly/png_writer.h"
#include "utils/common/os/folders.h"

namespace xrit {

namespace {

// What became of each segment number of a picture.
enum class Slot : uint8_t {
  empty,   // not come
  held,    // came ahead of its turn
  placed,  // all its lines are in (or came to a picture that failed)
  faulty,  // its turn passed without all its lines: a problem says why
};

// The line of the picture that segment `number` starts at, from 1.
uint32_t firstLineOf(uint8_t number, uint16_t lines) {
  return (static_cast<uint32_t>(number) - 1) * lines + 1;
}

std::string text(uint64_t number) { return std::to_string(number); }

// How many lines are written between two looks for a stop.
constexpr uint32_t kLinesBetweenStopChecks = 64;
constexpr char kStopped[] = "a stop came before it was whole";

}  // namespace

NamingFields pictureFieldsOf(const NamingFields& segmentFields, uint8_t segmentNumber) {
  NamingFields fields = segmentFields;
  fields.segment.clear();
  if (std::optional<std::string> name = withoutSegmentNumber(fields.name, segmentNumber)) {
    fields.name = safeNameField(*name);
  }
  return fields;
}

struct Assembler::Held {
  std::string input;
  SegmentSource source;
};

struct Assembler::Picture {
  ImageKey key;
  std::string path;
  // The shape, from the first segment taken.
  uint16_t columns = 0;
  uint16_t lines = 0;  // of each segment
  uint8_t count = 0;
  uint8_t bitsPerPixel = 0;
  bool uncompressed = false;  // its first segment's image structure says so
  int64_t deadline = 0;
  // The segment whose turn it is; count + 1 once all are placed (256 after
  // the last of 255: wider than a segment number).
  uint16_t next = 1;
  std::vector<Slot> slots;  // by segment number; [0] unused
  std::map<uint8_t, Held> held;
  std::unique_ptr<PictureFile> file;
  std::unique_ptr<PngWriter> writer;
  bool failed = false;
  std::string reason;  // why it failed
};

Assembler::Assembler(AssemblerSettings settings) : settings_(std::move(settings)) {
  if (!settings_.open) settings_.open = openPictureFile;
  if (!settings_.read) settings_.read = readSegmentField;
  if (!settings_.decode) settings_.decode = decodeSegment;
}

Assembler::~Assembler() = default;

std::string Assembler::picturePathFor(const SegmentArrival& segment) const {
  std::string folder = segment.pictureFolder;
  if (folder.empty()) folder = segment.input.substr(0, fileNameOffset(segment.input));
  std::string name =
      settings_.pictureName.expand(pictureFieldsOf(segment.fields, segment.info.segmentNumber));
  // Folders as the system's own paths name them, as a segment's output.
  std::replace(name.begin(), name.end(), '/', kPathSeparator);
  return joinPath(folder, name + ".png");
}

std::optional<std::string> Assembler::misfit(const Picture& picture,
                                             const ImageSegmentInfo& info) const {
  if (info.columns != picture.columns) {
    return text(info.columns) + " columns, the picture has " + text(picture.columns);
  }
  if (info.bitsPerPixel != picture.bitsPerPixel) {
    return text(info.bitsPerPixel) + " bits a pixel, the picture has " + text(picture.bitsPerPixel);
  }
  if (info.segmentCount != picture.count) {
    return "one of " + text(info.segmentCount) + " segments, the picture has " +
           text(picture.count);
  }
  if (info.lines != picture.lines) {
    return text(info.lines) + " lines, the picture's segments have " + text(picture.lines);
  }
  const uint32_t expected = firstLineOf(info.segmentNumber, picture.lines);
  if (info.firstLine != expected) {
    return "starts at line " + text(info.firstLine) + ", segment " + text(info.segmentNumber) +
           " of the picture at line " + text(expected);
  }
  return std::nullopt;
}

AssemblyReport Assembler::add(const SegmentArrival& segment) {
  AssemblyReport report;
  const ImageSegmentInfo& info = segment.info;
  auto problem = [&](const std::string& picture, std::string words) {
    report.problems.push_back({segment.input, picture, info.segmentNumber, std::move(words)});
  };
  if (info.trouble != SegmentTrouble::none) {
    problem("", std::string("not a segment that a picture can be made of: ") +
                    segmentTroubleText(info.trouble));
    return report;
  }
  const std::optional<ImageKey> key =
      imageKeyOf(info, std::string_view(segment.input).substr(fileNameOffset(segment.input)));
  if (!key || info.segmentNumber == 0 || info.segmentNumber > info.segmentCount ||
      info.columns == 0 || info.lines == 0 || info.bitsPerPixel == 0 || info.bitsPerPixel > 16) {
    problem("", "not a segment that a picture can be made of");
    return report;
  }
  const int64_t deadline = segment.arrivedMilliseconds + settings_.waitMilliseconds;
  auto found = pictures_.find(*key);
  if (found == pictures_.end()) {
    const std::string path = picturePathFor(segment);
    const uint32_t expected = firstLineOf(info.segmentNumber, info.lines);
    if (info.firstLine != expected) {
      problem(path, "starts at line " + text(info.firstLine) + ", segment " +
                        text(info.segmentNumber) + " of the picture at line " + text(expected));
      return report;
    }
    auto picture = std::make_unique<Picture>();
    picture->key = *key;
    picture->path = path;
    picture->columns = info.columns;
    picture->lines = info.lines;
    picture->count = info.segmentCount;
    picture->bitsPerPixel = info.bitsPerPixel;
    picture->uncompressed = info.compressionFlag == 0;
    picture->deadline = deadline;
    picture->slots.assign(static_cast<size_t>(info.segmentCount) + 1, Slot::empty);
    auto taken = picturePaths_.find(path);
    if (taken != picturePaths_.end()) {
      if (taken->second.key == *key) {
        problem(path, "came after its picture was finished");
        return report;
      }
      picture->failed = true;
      picture->reason = "another image of this run has this picture's name";
    } else {
      picturePaths_.emplace(path, PathTaken{*key, std::nullopt});
    }
    found = pictures_.emplace(*key, std::move(picture)).first;
  }
  Picture& picture = *found->second;
  if (std::optional<std::string> words = misfit(picture, info)) {
    problem(picture.path, std::move(*words));
    return report;
  }
  const uint8_t number = info.segmentNumber;
  if (picture.slots[number] != Slot::empty) {
    problem(picture.path, "second copy of segment " + text(number));
    return report;
  }
  picture.deadline = std::max(picture.deadline, deadline);
  if (picture.failed) {
    picture.slots[number] = Slot::placed;
  } else if (number == picture.next && mayWrite(picture)) {
    place(picture, number, segment.input, segment.source, segment.field, report);
    takeHeldInTurn(picture, report);
  } else {
    picture.held.emplace(number, Held{segment.input, segment.source});
    picture.slots[number] = Slot::held;
    if (mayWrite(picture)) takeHeldInTurn(picture, report);
  }
  const bool allIn = std::none_of(picture.slots.begin() + 1, picture.slots.end(),
                                  [](Slot slot) { return slot == Slot::empty; });
  if (allIn) {
    report.pictures.push_back(finish(picture, report));
    pictures_.erase(found);
  }
  return report;
}

bool Assembler::mayWrite(const Picture& picture) const {
  return picture.file || picturesOpen_ < std::max<size_t>(settings_.mostOpenPictures, 1);
}

void Assembler::close(Picture& picture) {
  if (picture.file) --picturesOpen_;
  picture.writer.reset();
  picture.file.reset();  // a temporary file not committed goes with it
}

void Assembler::fail(Picture& picture, const std::string& reason) {
  picture.failed = true;
  picture.reason = reason;
  close(picture);
  for (const auto& [number, held] : picture.held) picture.slots[number] = Slot::placed;
  picture.held.clear();
}

namespace {

// Why a picture's writing failed: its file's words, or else the writer's.
std::string writingProblem(const PictureFile& file, const PngWriter& writer) {
  std::string words = file.problem();
  return words.empty() ? writer.problem() : words;
}

}  // namespace

bool Assembler::start(Picture& picture) {
  if (picture.failed) return false;
  if (picture.writer) return true;
  std::string reason;
  picture.file = settings_.open(picture.path, reason);
  if (!picture.file) {
    fail(picture, reason);
    return false;
  }
  ++picturesOpen_;
  PictureFile* file = picture.file.get();
  picture.writer = std::make_unique<PngWriter>(
      picture.columns, static_cast<uint32_t>(picture.count) * picture.lines,
      picture.bitsPerPixel <= 8 ? 8 : 16,
      [file](std::span<const uint8_t> bytes) { return file->write(bytes); });
  if (!picture.writer->problem().empty()) {
    fail(picture, writingProblem(*picture.file, *picture.writer));
    return false;
  }
  return true;
}

bool Assembler::stopCame(Picture& picture, uint32_t line) {
  if (line % kLinesBetweenStopChecks != 0 || !settings_.stopped || !settings_.stopped()) {
    return false;
  }
  fail(picture, kStopped);
  return true;
}

void Assembler::writeBlackLines(Picture& picture, uint32_t count) {
  for (uint32_t line = 0; line < count && !picture.failed; ++line) {
    if (stopCame(picture, line)) return;
    if (!picture.writer->writeBlackLine())
      fail(picture, writingProblem(*picture.file, *picture.writer));
  }
}

void Assembler::place(Picture& picture, uint8_t number, const std::string& input,
                      const SegmentSource& source, std::optional<std::span<const uint8_t>> field,
                      AssemblyReport& report) {
  picture.next = static_cast<uint16_t>(number + 1);
  picture.slots[number] = Slot::placed;
  if (!start(picture)) return;
  picture.slots[number] = Slot::faulty;
  auto problem = [&](std::string words) {
    report.problems.push_back({input, picture.path, number, std::move(words)});
  };
  std::optional<std::vector<uint8_t>> bytesRead;
  std::span<const uint8_t> bytes;
  if (field) {
    bytes = *field;
  } else {
    std::string reason;
    bytesRead = settings_.read(source, reason);
    if (!bytesRead) {
      problem("cannot be read again: " + reason + "; its lines are black");
      writeBlackLines(picture, picture.lines);
      return;
    }
    bytes = *bytesRead;
  }
  uint32_t given = 0;  // lines written, in order from its first
  std::string disorder;
  bool cut = false;
  const LineSink sink = [&](uint16_t line, std::span<const uint16_t> samples) {
    if (picture.failed || !disorder.empty()) return;
    if (line >= picture.lines) {
      cut = true;
      return;
    }
    if (line != given) {
      disorder =
          "does not decode: line " + text(line + 1) + " came in place of line " + text(given + 1);
      return;
    }
    if (samples.size() != picture.columns) {
      disorder = "does not decode: a line of " + text(samples.size()) + " pixels in place of " +
                 text(picture.columns);
      return;
    }
    if (stopCame(picture, given)) return;
    if (!picture.writer->writeLine(samples)) {
      fail(picture, writingProblem(*picture.file, *picture.writer));
      return;
    }
    ++given;
  };
  const SegmentShape shape{picture.columns, picture.lines, picture.bitsPerPixel,
                           picture.uncompressed};
  const DecodeResult result = settings_.decode(bytes, shape, sink);
  bytesRead.reset();
  if (picture.failed) return;
  std::string words;
  if (!disorder.empty()) {
    words = disorder;
  } else if (!result.ok) {
    words = result.problem.empty() ? "does not decode" : result.problem;
  } else if (given < picture.lines) {
    words = "does not decode: " + text(given) + " of its " + text(picture.lines) + " lines";
  }
  if (given < picture.lines) {
    writeBlackLines(picture, picture.lines - given);
    if (picture.failed) return;
  }
  if (!words.empty()) {
    problem(words + (given == 0 ? "; its lines are black"
                                : "; its lines " + text(given + 1) + " to " + text(picture.lines) +
                                      " are black"));
  } else {
    picture.slots[number] = Slot::placed;
  }
  if (cut) problem("lines past its " + text(picture.lines) + " cut");
}

void Assembler::takeHeldInTurn(Picture& picture, AssemblyReport& report) {
  while (!picture.failed && picture.next <= picture.count) {
    auto found = picture.held.find(picture.next);
    if (found == picture.held.end()) return;
    const Held held = std::move(found->second);
    picture.held.erase(found);
    place(picture, static_cast<uint8_t>(picture.next), held.input, held.source, std::nullopt,
          report);
  }
}

PictureResult Assembler::finish(Picture& picture, AssemblyReport& report) {
  start(picture);
  while (!picture.failed && picture.next <= picture.count) {
    takeHeldInTurn(picture, report);
    if (picture.failed || picture.next > picture.count) break;
    writeBlackLines(picture, picture.lines);  // a segment missing
    ++picture.next;
  }
  if (!picture.failed) {
    if (!picture.writer->finish()) {
      fail(picture, writingProblem(*picture.file, *picture.writer));
    } else if (!picture.file->commit()) {
      fail(picture, picture.file->problem());
    }
  }
  PictureResult result;
  result.picture = picture.path;
  result.written = !picture.failed;
  result.reason = picture.reason;
  result.segmentCount = picture.count;
  for (unsigned number = 1; number <= picture.count; ++number) {
    (picture.slots[number] == Slot::placed ? result.present : result.missing)
        .push_back(static_cast<uint8_t>(number));
  }
  close(picture);
  auto taken = picturePaths_.find(picture.path);
  if (taken != picturePaths_.end() && taken->second.key == picture.key) {
    taken->second.finished = picture.deadline - settings_.waitMilliseconds;
  }
  return result;
}

AssemblyReport Assembler::expire(int64_t nowMilliseconds) {
  AssemblyReport report = finishDue(nowMilliseconds);
  std::erase_if(picturePaths_, [&](const auto& entry) {
    const std::optional<int64_t>& finished = entry.second.finished;
    return finished && *finished < nowMilliseconds &&
           static_cast<uint64_t>(nowMilliseconds) - static_cast<uint64_t>(*finished) >=
               static_cast<uint64_t>(kFinishedPathMilliseconds);
  });
  return report;
}

AssemblyReport Assembler::finishDue(int64_t deadline) {
  std::vector<std::pair<int64_t, ImageKey>> due;
  for (const auto& [key, picture] : pictures_) {
    if (picture->deadline <= deadline) due.emplace_back(picture->deadline, key);
  }
  std::sort(due.begin(), due.end());
  AssemblyReport report;
  for (const auto& [deadline, key] : due) {
    auto found = pictures_.find(key);
    report.pictures.push_back(finish(*found->second, report));
    pictures_.erase(found);
  }
  return report;
}

AssemblyReport Assembler::finishAll() { return finishDue(std::numeric_limits<int64_t>::max()); }

std::optional<int64_t> Assembler::nextDeadline() const {
  std::optional<int64_t> next;
  for (const auto& [key, picture] : pictures_) {
    if (!next || picture->deadline < *next) next = picture->deadline;
  }
  return next;
}

size_t Assembler::picturesInFlight() const { return pictures_.size(); }

size_t Assembler::segmentsHeld() const {
  size_t held = 0;
  for (const auto& [key, picture] : pictures_) held += picture->held.size();
  return held;
}

}  // namespace xrit
