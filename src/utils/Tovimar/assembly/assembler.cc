#include "utils/Tovimar/assembly/assembler.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "utils/Tovimar/assembly/image_mark.h"
#include "utils/Tovimar/assembly/picture_file.h"
#include "utils/Tovimar/assembly/png_writer.h"
#include "utils/common/os/folders.h"

namespace xrit {

namespace {

// The line of the picture that segment `number` starts at, from 1.
uint32_t firstLineOf(uint8_t number, uint16_t lines) {
  return (static_cast<uint32_t>(number) - 1) * lines + 1;
}

std::string text(uint64_t number) { return std::to_string(number); }

// Why the segment's first line does not follow from its number, where it
// does not. The segment record gives the first line in 16 bits, and a
// picture of up to 255 segments of 65535 lines is taller than that: a
// segment that starts past line 65535 gives its line modulo 65536, as the
// field wraps. Its number places it all the same; the record's line only
// confirms the place, and the one that 16 bits hold is taken for it.
std::optional<std::string> misplaced(const ImageSegmentInfo& info, uint16_t lines) {
  const uint32_t expected = firstLineOf(info.segmentNumber, lines);
  const uint16_t recorded = static_cast<uint16_t>(expected);  // modulo 65536
  if (info.firstLine == recorded) return std::nullopt;
  std::string words = "starts at line " + text(info.firstLine) + ", segment " +
                      text(info.segmentNumber) + " of the picture at line " + text(expected);
  if (expected != recorded) words += " (its record would say " + text(recorded) + ")";
  return words;
}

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

// A picture's file and lines: its strand's alone once its first task is
// posted (set up before that by the calling thread).
struct Assembler::Work {
  std::string path;
  uint16_t columns = 0;
  uint16_t lines = 0;  // of each segment
  uint8_t count = 0;
  uint8_t bitsPerPixel = 0;
  bool uncompressed = false;  // its first segment's image structure says so
  std::string mark;           // of the image it is made from (image_mark.h)
  // By segment number ([0] unused): all its lines are in (or it came to a
  // picture that failed). Not so for one missing, or whose turn passed
  // without all its lines (a problem says why).
  std::vector<bool> placed;
  // A segment whose decode ran out of memory before any of its lines: not
  // its fault, so its lines are not written yet, and the picture waits at
  // it for a copy of it (Assembler::add()) or its end. The segments after
  // it meanwhile are held back as references to their data fields (or as
  // black lines for one missing), and taken in order once it is in.
  std::optional<uint8_t> waitingAt;
  struct HeldBack {
    uint8_t number = 0;
    std::string input;
    SegmentSource source;
    bool black = false;  // missing: black lines
  };
  std::deque<HeldBack> heldBack;
  std::unique_ptr<PictureFile> file;
  std::unique_ptr<PngWriter> writer;
  bool failed = false;
  std::string reason;  // why it failed
  std::shared_ptr<Strands::Strand> strand;
};

// Results in the order the calls brought them about: ready once `task` of
// `strand` has run (at once where there is none).
struct Assembler::Ticket {
  std::shared_ptr<Strands::Strand> strand;
  uint64_t task = 0;
  std::vector<SegmentProblem> problems;
  std::optional<PictureResult> picture;
  // Its picture's file is closed once it is ready; and counted so, out of
  // picturesOpen_, before it is given (makeRoom()).
  bool closesPicture = false;
  bool closed = false;
};

struct Assembler::Picture {
  ImageKey key;
  std::string path;
  // The shape, from the first segment taken.
  uint16_t columns = 0;
  uint16_t lines = 0;  // of each segment
  uint8_t count = 0;
  uint8_t bitsPerPixel = 0;
  int64_t deadline = 0;
  // The segment whose turn it is; count + 1 once all are taken (256 after
  // the last of 255: wider than a segment number).
  uint16_t next = 1;
  uint64_t lastTask = 0;   // the last task of its work posted, with threads
  bool begun = false;      // counted in picturesOpen_
  std::vector<bool> came;  // by segment number; [0] unused
  std::map<uint8_t, Held> held;
  std::shared_ptr<Work> work;
};

Assembler::Assembler(AssemblerSettings settings) : settings_(std::move(settings)) {
  if (!settings_.open) settings_.open = openPictureFile;
  if (!settings_.read) settings_.read = readSegmentField;
  if (!settings_.decode) settings_.decode = decodeSegment;
  if (settings_.threads != 0) {
    strands_ = std::make_unique<Strands>(settings_.threads);
    if (strands_->threads() == 0) strands_.reset();  // none to be had: the caller's
  }
}

Assembler::~Assembler() = default;

unsigned Assembler::threads() const { return strands_ ? strands_->threads() : 0; }

std::string Assembler::picturePathFor(const SegmentArrival& segment) const {
  std::string folder = segment.pictureFolder;
  if (folder.empty()) folder = segment.input.substr(0, fileNameOffset(segment.input));
  std::string name =
      settings_.pictureName.expand(pictureFieldsOf(segment.fields, segment.info.segmentNumber));
  // Folders as the system's own paths name them, as a segment's output.
  std::replace(name.begin(), name.end(), '/', kPathSeparator);
  return joinPath(folder, name + ".png");
}

std::optional<Assembler::PathHolder> Assembler::pathHolder(const SegmentArrival& segment) const {
  auto taken = picturePaths_.find(foldedPath(picturePathFor(segment)));
  if (taken == picturePaths_.end()) return std::nullopt;
  return PathHolder{taken->second.key, taken->second.finished.has_value()};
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
  return misplaced(info, picture.lines);
}

Assembler::Ticket& Assembler::ready() {
  tickets_.push_back(std::make_shared<Ticket>());
  return *tickets_.back();
}

Assembler::Ticket& Assembler::post(const std::shared_ptr<Work>& work,
                                   std::function<void(Work&, Ticket&)> task) {
  auto ticket = std::make_shared<Ticket>();
  if (!strands_) {
    task(*work, *ticket);
  } else {
    if (!work->strand) work->strand = strands_->strand();
    ticket->strand = work->strand;
    ticket->task = strands_->post(work->strand,
                                  [work, ticket, task = std::move(task)] { task(*work, *ticket); });
  }
  tickets_.push_back(ticket);
  return *tickets_.back();
}

AssemblyReport Assembler::release(bool all) {
  AssemblyReport report;
  while (!tickets_.empty() && (all || !strands_ || picturesTicketed_ > settings_.picturesAhead)) {
    Ticket& ticket = *tickets_.front();
    if (ticket.task != 0) strands_->wait(*ticket.strand, ticket.task);
    for (SegmentProblem& problem : ticket.problems) report.problems.push_back(std::move(problem));
    if (ticket.picture) {
      report.pictures.push_back(std::move(*ticket.picture));
      --picturesTicketed_;
    }
    if (ticket.closesPicture && !ticket.closed) --picturesOpen_;
    tickets_.pop_front();
  }
  return report;
}

AssemblyReport Assembler::settle() { return release(true); }

AssemblyReport Assembler::leaveOut(SegmentProblem problem) {
  ready().problems.push_back(std::move(problem));
  return release(false);
}

AssemblyReport Assembler::add(const SegmentArrival& segment) {
  const ImageSegmentInfo& info = segment.info;
  auto problem = [&](const std::string& picture, std::string words) {
    ready().problems.push_back({segment.input, picture, info.segmentNumber, std::move(words)});
    return release(false);
  };
  if (info.trouble != SegmentTrouble::none) {
    return problem("", std::string("not a segment that a picture can be made of: ") +
                           segmentTroubleText(info.trouble));
  }
  const std::optional<ImageKey> key =
      imageKeyOf(info, std::string_view(segment.input).substr(fileNameOffset(segment.input)));
  if (!key || info.segmentNumber == 0 || info.segmentNumber > info.segmentCount ||
      info.columns == 0 || info.lines == 0 || info.bitsPerPixel == 0 || info.bitsPerPixel > 16) {
    return problem("", "not a segment that a picture can be made of");
  }
  const int64_t deadline = segment.arrivedMilliseconds + settings_.waitMilliseconds;
  auto found = pictures_.find(*key);
  if (found == pictures_.end()) {
    const std::string path = picturePathFor(segment);
    const uint64_t height = uint64_t{info.segmentCount} * info.lines;
    if (height * info.columns > kMostPicturePixels) {
      return problem(path, "its picture would be " + text(info.columns) + " x " + text(height) +
                               " pixels, more than the " + text(kMostPicturePixels) +
                               " pixels a picture may have");
    }
    if (std::optional<std::string> words = misplaced(info, info.lines)) {
      return problem(path, std::move(*words));
    }
    auto picture = std::make_unique<Picture>();
    picture->key = *key;
    picture->path = path;
    picture->columns = info.columns;
    picture->lines = info.lines;
    picture->count = info.segmentCount;
    picture->bitsPerPixel = info.bitsPerPixel;
    picture->deadline = deadline;
    picture->came.assign(static_cast<size_t>(info.segmentCount) + 1, false);
    auto work = std::make_shared<Work>();
    work->path = path;
    work->columns = info.columns;
    work->lines = info.lines;
    work->count = info.segmentCount;
    work->bitsPerPixel = info.bitsPerPixel;
    work->uncompressed = info.compressionFlag == 0;
    work->mark = imageMarkOf(*key);
    work->placed.assign(static_cast<size_t>(info.segmentCount) + 1, false);
    picture->work = work;
    auto taken = picturePaths_.find(foldedPath(path));
    if (taken != picturePaths_.end()) {
      if (taken->second.key == *key) return problem(path, "came after its picture was finished");
      work->failed = true;
      work->reason = "another image of this run has this picture's name";
    } else {
      picturePaths_.emplace(foldedPath(path), PathTaken{*key, std::nullopt});
    }
    found = pictures_.emplace(*key, std::move(picture)).first;
  }
  Picture& picture = *found->second;
  if (std::optional<std::string> words = misfit(picture, info)) {
    return problem(picture.path, std::move(*words));
  }
  const uint8_t number = info.segmentNumber;
  if (picture.came[number]) {
    if (!waitsFor(picture, number)) {
      return problem(picture.path, "second copy of segment " + text(number));
    }
    picture.deadline = std::max(picture.deadline, deadline);
    retake(picture, number, segment.input, segment.source, segment.field);
    return release(false);
  }
  picture.came[number] = true;
  picture.deadline = std::max(picture.deadline, deadline);
  if (number == picture.next && mayWrite(picture)) {
    take(picture, number, segment.input, segment.source, segment.field);
    takeHeldInTurn(picture);
  } else {
    picture.held.emplace(number, Held{segment.input, segment.source});
    if (mayWrite(picture)) takeHeldInTurn(picture);
  }
  if (std::find(picture.came.begin() + 1, picture.came.end(), false) == picture.came.end()) {
    finish(picture);
    pictures_.erase(found);
  }
  return release(false);
}

void Assembler::take(Picture& picture, uint8_t number, const std::string& input,
                     const SegmentSource& source, std::optional<std::span<const uint8_t>> field) {
  begin(picture);
  picture.next = static_cast<uint16_t>(number + 1);
  placeInTask(picture, number, input, source, field);
}

void Assembler::placeInTask(Picture& picture, uint8_t number, const std::string& input,
                            const SegmentSource& source,
                            std::optional<std::span<const uint8_t>> field) {
  if (!strands_) {
    post(picture.work, [&, number](Work& work, Ticket& ticket) {
      place(work, number, input, source, field.value_or(std::span<const uint8_t>()),
            field.has_value(), ticket);
    });
    return;
  }
  // The task outlives the call: it keeps copies of what it reads.
  std::optional<std::vector<uint8_t>> bytes;
  if (field) bytes.emplace(field->begin(), field->end());
  picture.lastTask = post(picture.work, [this, number, input, source, bytes = std::move(bytes)](
                                            Work& work, Ticket& ticket) {
                       place(work, number, input, source,
                             bytes ? std::span<const uint8_t>(*bytes) : std::span<const uint8_t>(),
                             bytes.has_value(), ticket);
                     }).task;
}

bool Assembler::waitsFor(const Picture& picture, uint8_t number) const {
  // Only a segment taken can have run out of memory; whether it did, its
  // work tells once every task posted to it has run (with threads, waited
  // for: the rare second copy waits, so that what the call gives depends
  // on the calls alone).
  if (number >= picture.next) return false;
  if (strands_ && picture.lastTask != 0) strands_->wait(*picture.work->strand, picture.lastTask);
  return picture.work->waitingAt == number;
}

void Assembler::retake(Picture& picture, uint8_t number, const std::string& input,
                       const SegmentSource& source, std::optional<std::span<const uint8_t>> field) {
  placeInTask(picture, number, input, source, field);
}

void Assembler::takeHeldInTurn(Picture& picture) {
  while (picture.next <= picture.count) {
    auto found = picture.held.find(picture.next);
    if (found == picture.held.end()) return;
    const Held held = std::move(found->second);
    picture.held.erase(found);
    take(picture, static_cast<uint8_t>(picture.next), held.input, held.source, std::nullopt);
  }
}

bool Assembler::mayWrite(const Picture& picture) const {
  return picture.begun || picturesOpen_ < std::max<size_t>(settings_.mostOpenPictures, 1);
}

void Assembler::begin(Picture& picture) {
  if (picture.begun) return;
  picture.begun = true;
  ++picturesOpen_;
}

void Assembler::makeRoom() {
  const size_t room = std::max<size_t>(settings_.mostOpenPictures, 1);
  for (const std::shared_ptr<Ticket>& ticket : tickets_) {
    if (picturesOpen_ < room) return;
    if (!ticket->closesPicture || ticket->closed) continue;
    if (ticket->task != 0) strands_->wait(*ticket->strand, ticket->task);
    ticket->closed = true;
    --picturesOpen_;
  }
}

void Assembler::finish(Picture& picture) {
  // Room or none, a picture finished is written now: once those finished
  // before it have closed their files, where they are still being written.
  if (!picture.begun) makeRoom();
  begin(picture);
  while (picture.next <= picture.count) {
    takeHeldInTurn(picture);
    if (picture.next > picture.count) break;
    post(picture.work, [this, number = picture.next](Work& work, Ticket&) {
      if (!start(work)) return;
      // A segment missing: black lines, in its turn.
      if (work.waitingAt) {
        work.heldBack.push_back({static_cast<uint8_t>(number), "", {}, true});
      } else {
        writeBlackLines(work, work.lines);
      }
    });
    ++picture.next;
  }
  post(picture.work, [this](Work& work, Ticket& ticket) {
    if (start(work) && work.waitingAt) {
      // No copy came in time: its lines are black, as its problem said,
      // and the segments held back after it are taken, none waiting now.
      work.waitingAt.reset();
      writeBlackLines(work, work.lines);
      takeHeldBack(work, ticket, false);
    }
    start(work);
    ticket.picture = complete(work);
  }).closesPicture = true;
  ++picturesTicketed_;
  auto taken = picturePaths_.find(foldedPath(picture.path));
  if (taken != picturePaths_.end() && taken->second.key == picture.key) {
    taken->second.finished = picture.deadline - settings_.waitMilliseconds;
  }
}

void Assembler::fail(Work& work, const std::string& reason) {
  work.failed = true;
  work.reason = reason;
  work.writer.reset();
  work.file.reset();  // its temporary file goes with it
}

namespace {

// Why a picture's writing failed: its file's words, or else the writer's.
std::string writingProblem(const PictureFile& file, const PngWriter& writer) {
  std::string words = file.problem();
  return words.empty() ? writer.problem() : words;
}

}  // namespace

bool Assembler::start(Work& work) const {
  if (work.failed) return false;
  if (work.writer) return true;
  std::string reason;
  work.file = settings_.open(work.path, reason);
  if (!work.file) {
    fail(work, reason);
    return false;
  }
  PictureFile* file = work.file.get();
  work.writer = std::make_unique<PngWriter>(
      work.columns, static_cast<uint32_t>(work.count) * work.lines, work.bitsPerPixel <= 8 ? 8 : 16,
      [file](std::span<const uint8_t> bytes) { return file->write(bytes); });
  if (!work.writer->problem().empty() || !work.writer->writeText(kImageMarkKeyword, work.mark)) {
    fail(work, writingProblem(*work.file, *work.writer));
    return false;
  }
  return true;
}

bool Assembler::stopCame(Work& work, uint32_t line) const {
  if (line % kLinesBetweenStopChecks != 0 || !settings_.stopped || !settings_.stopped()) {
    return false;
  }
  fail(work, kStopped);
  return true;
}

void Assembler::writeBlackLines(Work& work, uint32_t count) const {
  for (uint32_t line = 0; line < count && !work.failed; ++line) {
    if (stopCame(work, line)) return;
    if (!work.writer->writeBlackLine()) fail(work, writingProblem(*work.file, *work.writer));
  }
}

void Assembler::place(Work& work, uint8_t number, const std::string& input,
                      const SegmentSource& source, std::span<const uint8_t> field, bool haveField,
                      Ticket& ticket) const {
  work.placed[number] = true;
  if (!start(work)) return;
  work.placed[number] = false;
  if (work.waitingAt && *work.waitingAt != number) {
    work.heldBack.push_back({number, input, source, false});
    return;
  }
  work.waitingAt.reset();  // its copy, where it waited
  placeOne(work, number, input, source, field, haveField, ticket, true);
  takeHeldBack(work, ticket, true);
}

void Assembler::takeHeldBack(Work& work, Ticket& ticket, bool mayWait) const {
  while (!work.waitingAt && !work.heldBack.empty() && !work.failed) {
    const Work::HeldBack held = std::move(work.heldBack.front());
    work.heldBack.pop_front();
    if (held.black) {
      writeBlackLines(work, work.lines);
    } else {
      placeOne(work, held.number, held.input, held.source, {}, false, ticket, mayWait);
    }
  }
}

void Assembler::placeOne(Work& work, uint8_t number, const std::string& input,
                         const SegmentSource& source, std::span<const uint8_t> field,
                         bool haveField, Ticket& ticket, bool mayWait) const {
  auto problem = [&](std::string words) {
    ticket.problems.push_back({input, work.path, number, std::move(words)});
  };
  // For want of memory before any of its lines: the picture waits for a
  // copy of it, where it may.
  auto wantedMemory = [&](const std::string& words) {
    if (!mayWait) return false;
    work.waitingAt = number;
    problem(words +
            "; its lines are black unless a copy of it comes before the picture is "
            "finished");
    return true;
  };
  std::optional<std::vector<uint8_t>> bytesRead;
  std::span<const uint8_t> bytes = field;
  if (!haveField) {
    std::string reason;
    try {
      bytesRead = settings_.read(source, reason);
    } catch (const std::bad_alloc&) {
      if (wantedMemory("cannot be read again: out of memory")) return;
      reason = "out of memory";
    }
    if (!bytesRead) {
      problem("cannot be read again: " + reason + "; its lines are black");
      writeBlackLines(work, work.lines);
      return;
    }
    bytes = *bytesRead;
  }
  uint32_t given = 0;  // lines written, in order from its first
  std::string disorder;
  bool cut = false;
  const LineSink sink = [&](uint16_t line, std::span<const uint16_t> samples) {
    if (work.failed || !disorder.empty()) return;
    if (line >= work.lines) {
      cut = true;
      return;
    }
    if (line != given) {
      disorder =
          "does not decode: line " + text(line + 1) + " came in place of line " + text(given + 1);
      return;
    }
    if (samples.size() != work.columns) {
      disorder = "does not decode: a line of " + text(samples.size()) + " pixels in place of " +
                 text(work.columns);
      return;
    }
    if (stopCame(work, given)) return;
    if (!work.writer->writeLine(samples)) {
      fail(work, writingProblem(*work.file, *work.writer));
      return;
    }
    ++given;
  };
  const SegmentShape shape{work.columns, work.lines, work.bitsPerPixel, work.uncompressed};
  DecodeResult result;
  try {
    result = settings_.decode(bytes, shape, sink);
  } catch (const std::bad_alloc&) {
    result = {false, static_cast<uint16_t>(given), "does not decode: out of memory", true};
  }
  bytesRead.reset();
  if (work.failed) return;
  if (result.outOfMemory && given == 0 && disorder.empty() && !cut &&
      wantedMemory(result.problem.empty() ? "does not decode: out of memory" : result.problem)) {
    return;
  }
  std::string words;
  if (!disorder.empty()) {
    words = disorder;
  } else if (!result.ok) {
    words = result.problem.empty() ? "does not decode" : result.problem;
  } else if (given < work.lines) {
    words = "does not decode: " + text(given) + " of its " + text(work.lines) + " lines";
  }
  if (given < work.lines) {
    writeBlackLines(work, work.lines - given);
    if (work.failed) return;
  }
  if (!words.empty()) {
    problem(words + (given == 0            ? "; its lines are black"
                     : given == work.lines ? "; its lines are kept"
                                           : "; its lines " + text(given + 1) + " to " +
                                                 text(work.lines) + " are black"));
  } else {
    work.placed[number] = true;
  }
  if (cut) problem("lines past its " + text(work.lines) + " cut");
}

PictureResult Assembler::complete(Work& work) {
  if (!work.failed) {
    if (!work.writer->finish()) {
      fail(work, writingProblem(*work.file, *work.writer));
    } else if (!work.file->commit()) {
      fail(work, work.file->problem());
    }
  }
  PictureResult result;
  result.picture = work.path;
  result.written = !work.failed;
  result.reason = work.reason;
  result.segmentCount = work.count;
  for (unsigned number = 1; number <= work.count; ++number) {
    (work.placed[number] ? result.present : result.missing).push_back(static_cast<uint8_t>(number));
  }
  work.writer.reset();
  work.file.reset();
  return result;
}

AssemblyReport Assembler::expire(int64_t nowMilliseconds) {
  finishDue(nowMilliseconds);
  std::erase_if(picturePaths_, [&](const auto& entry) {
    const std::optional<int64_t>& finished = entry.second.finished;
    return finished && *finished < nowMilliseconds &&
           static_cast<uint64_t>(nowMilliseconds) - static_cast<uint64_t>(*finished) >=
               static_cast<uint64_t>(kFinishedPathMilliseconds);
  });
  return release(false);
}

void Assembler::finishDue(int64_t deadline) {
  std::vector<std::pair<int64_t, ImageKey>> due;
  for (const auto& [key, picture] : pictures_) {
    if (picture->deadline <= deadline) due.emplace_back(picture->deadline, key);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [deadline, key] : due) {
    auto found = pictures_.find(key);
    finish(*found->second);
    pictures_.erase(found);
  }
}

AssemblyReport Assembler::finishAll() {
  finishDue(std::numeric_limits<int64_t>::max());
  return release(false);
}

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
