#include "utils/Tovimar/cli/pictures.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "utils/Tovimar/assembly/image_mark.h"
#include "utils/Tovimar/assembly/picture_file.h"
#include "utils/Tovimar/batch/run.h"
#include "utils/Tovimar/segment_headers.h"
#include "utils/Tovimar/status.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/system_facts.h"
#include "utils/common/text/json.h"
#include "utils/common/text/shown_text.h"
#include "utils/common/text/times.h"

namespace xrit::tovimar {
namespace {

NameTemplate pictureNameOf(const Options& options) {
  if (options.batch.layout) return *options.batch.layout;
  return std::get<NameTemplate>(NameTemplate::parse(kDefaultPictureName));
}

std::string numbers(const std::vector<uint8_t>& segments) {
  std::string text;
  for (uint8_t number : segments) text.append(1, ' ').append(std::to_string(number));
  return text;
}

JsonArray numberArray(const std::vector<uint8_t>& segments) {
  JsonArray array;
  for (uint8_t number : segments) array.number(int{number});
  return array;
}

// A segment's field, once its XRIT file's headers still tell the segment
// they told when it came. A file that is gone or unreadable now tells
// nothing: the field is taken as it is.
std::optional<std::vector<uint8_t>> readHeldSegment(const SegmentSource& source,
                                                    std::string& reason) {
  if (!source.headersPath.empty() && source.key) {
    const SegmentHeaders headers = readSegmentHeaders(source.headersPath);
    const std::string fileName = source.headersPath.substr(fileNameOffset(source.headersPath));
    if (headers.read && (imageKeyOf(headers.info, fileName) != source.key ||
                         headers.info.segmentNumber != source.segmentNumber)) {
      reason = source.headersPath + " holds another segment now";
      return std::nullopt;
    }
  }
  return readSegmentField(source, reason);
}

}  // namespace

int64_t millisecondsSince1970() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string pictureLine(const PictureResult& picture, bool json) {
  const TovimarStatus status = picture.written ? TovimarStatus::ok : TovimarStatus::writeFailed;
  const std::string count = std::to_string(picture.present.size()) + " of " +
                            std::to_string(picture.segmentCount) + " segments";
  if (json) {
    JsonObject object;
    object.text("time", utcNow())
        .number("status", statusCode(status))
        .fileName("picture", picture.picture)
        .number("segments", int{picture.segmentCount})
        .raw("present", numberArray(picture.present).str())
        .raw("missing", numberArray(picture.missing).str());
    if (!picture.written) {
      object.text("error", statusMessage(status));
      if (!picture.reason.empty()) object.text("reason", picture.reason);
    }
    return object.str() + "\n";
  }
  std::string line = std::to_string(statusCode(status)) + "\t" + shownText(picture.picture) + "\t";
  if (!picture.written) {
    line += statusMessage(status);
    if (!picture.reason.empty()) line.append(1, '\t').append(shownText(picture.reason));
    return line + "\n";
  }
  line += count;
  if (!picture.missing.empty()) line.append(", missing").append(numbers(picture.missing));
  return line + "\n";
}

std::string segmentProblemLine(const SegmentProblem& problem, bool json) {
  const TovimarStatus status = TovimarStatus::segmentLeftOut;
  if (json) {
    JsonObject object;
    object.text("time", utcNow())
        .number("status", statusCode(status))
        .fileName("input", problem.input)
        .text("error", statusMessage(status));
    if (!problem.picture.empty()) object.fileName("picture", problem.picture);
    object.number("segment", int{problem.segmentNumber}).text("problem", problem.problem);
    return object.str() + "\n";
  }
  std::string line = std::to_string(statusCode(status)) + "\t" + shownText(problem.input) + "\t" +
                     statusMessage(status) + "\t" + shownText(problem.problem);
  return line + "\n";
}

PictureFeed::PictureFeed(const Options& options, std::function<void(const std::string&)> note)
    : options_(options), note_(std::move(note)), pictureName_(pictureNameOf(options)) {
  AssemblerSettings settings;
  settings.pictureName = pictureName_;
  settings.waitMilliseconds = options.assembleWaitSeconds * 1000;
  settings.open = openPictureFile;
  settings.read = readHeldSegment;
  // The batch form makes its pictures on half as many threads again as it
  // decrypts files at once (one per usable CPU, or -j N), beside the
  // decryption: a picture's thread waits for the flush of its file and its
  // link into place for about a third of its time, and the others keep the
  // CPUs busy meanwhile (a batch of 1,000 full disks on 15 CPUs: a tenth
  // faster than with as many threads as CPUs). A watch makes them on its
  // own thread, each line given by the call that
  // finishes its picture, so that it comes the moment the picture is in
  // place. Where holding the signals back holds the other threads too
  // (Windows), the pictures are made on the calling thread: it holds them
  // while it lists a group, and would wait there for the pictures' threads,
  // which need them to put their files in place.
  if (!options.watch && !signalsHeldForTheProcess()) {
    const unsigned jobs = jobsFor(options.batch);
    settings.threads = jobs + jobs / 2;
    settings.picturesAhead = kPicturesAhead;
  }
  // A share of the open files, as the inputs kept open have theirs.
  settings.mostOpenPictures = std::clamp<size_t>(openFileLimit() / 8, 1, 64);
  // A stop waiting while signals are held (the batch puts a group's outputs
  // in place so), or one that a watch has taken; looked at from the
  // pictures' threads too.
  settings.stopped = [] { return stopPending() || stopRequested(); };
  assembler_ = std::make_unique<Assembler>(std::move(settings));
}

PictureFeed::~PictureFeed() = default;

std::string PictureFeed::take(const FileResult& result, std::optional<int64_t> arrived) {
  if (result.waiting) return "";
  if (result.status == TovimarStatus::ok) {
    // Decrypted (a .dec holds the field alone), or copied whole (--xrit).
    const bool wholeXrit = options_.batch.xritOutput || result.notEncrypted;
    return feed(result, result.output, wholeXrit, arrived,
                options_.watch || options_.batch.onlyNew);
  }
  if (result.notEncrypted) {  // a clear file left where it is
    return feed(result, result.input, true, arrived, options_.watch || options_.batch.onlyNew);
  }
  return "";
}

std::string PictureFeed::takeUpToDate(const FileResult& result, std::optional<int64_t> arrived) {
  // Without its headers the input has changed since it was found up to
  // date: its own run takes it.
  if (result.output.empty() || !result.segmentHeaders) return "";
  return feed(result, result.output, options_.batch.xritOutput, arrived, true);
}

std::string PictureFeed::feed(const FileResult& result, const std::string& sourcePath,
                              bool wholeXrit, std::optional<int64_t> arrived, bool onlyIfMissing) {
  // As the decryption read them (or, for an output found up to date, as
  // they were read while its input still was that file): by now the path
  // may hold the next image's segment under the same name, which its own
  // result feeds.
  const SegmentHeaders headers =
      result.segmentHeaders ? *result.segmentHeaders : readSegmentHeaders(result.input);
  const SegmentTrouble trouble = headers.info.trouble;
  if (trouble == SegmentTrouble::noImageStructure || trouble == SegmentTrouble::noSegmentRecord) {
    return "";
  }
  if (trouble != SegmentTrouble::none) {
    note_(result.input + ": no picture: " + segmentTroubleText(trouble) + "; left as it is");
    return "";
  }
  SegmentArrival segment;
  segment.input = result.input;
  segment.info = headers.info;
  const std::string fileName = result.input.substr(fileNameOffset(result.input));
  segment.fields =
      namingFieldsOf(headers.info, fileName, PictureKind::none, headers.modifiedMilliseconds);
  segment.source = {
      sourcePath,   wholeXrit ? headers.totalHeaderLength : 0, headers.dataFieldBytes,
      result.input, imageKeyOf(headers.info, fileName),        headers.info.segmentNumber};
  segment.pictureFolder = withoutTrailingSeparators(
      options_.batch.outputFolder.empty() ? result.input.substr(0, fileNameOffset(result.input))
                                          : options_.batch.outputFolder);
  if (segment.pictureFolder.empty()) segment.pictureFolder.assign(1, '.');
  segment.arrivedMilliseconds = arrived.value_or(headers.modifiedMilliseconds);
  const std::string picture = assembler_->picturePathFor(segment);
  // Compared as the system's folders compare names (on Windows, in any case).
  const std::string folded = foldedPath(picture);
  const bool inputThere = foldedPath(result.input) == folded;
  if (inputThere || foldedPath(result.output) == folded) {
    // A layout that names a segment as its picture, or an input named as
    // its picture: the one would take the other's place, or pass for it in
    // a later pass. Given in its turn among the results, as with threads.
    return lines(assembler_->leaveOut(
        {result.input, picture, headers.info.segmentNumber,
         inputThere ? std::string("the input itself is at the picture's path")
                    : "its output " + picture +
                          " is the picture's path: the layout needs {segment} or {name}"}));
  }
  if (onlyIfMissing) {
    if (std::optional<std::string> problem = standingProblem(segment, picture)) {
      if (problem->empty()) return "";
      return lines(assembler_->leaveOut(
          {result.input, picture, headers.info.segmentNumber, std::move(*problem)}));
    }
  }
  return lines(assembler_->add(segment));
}

// With --new and in a watch, a picture that exists is not made again: a
// segment whose picture stands is passed over ("") when that picture is
// its image's, and left out (why) when it is another's (a layout that
// gives two images one path), which is not replaced either. Nothing when
// the segment is the assembler's to take.
std::optional<std::string> PictureFeed::standingProblem(const SegmentArrival& segment,
                                                        const std::string& picture) const {
  const std::optional<ImageKey>& key = segment.source.key;
  // Who took the path in this run is told from the calls alone: with
  // threads, whether a picture finished is on the disk yet depends on
  // their timing. One of another image in flight is the assembler's to
  // tell of (the second picture fails).
  if (const std::optional<Assembler::PathHolder> holder = assembler_->pathHolder(segment)) {
    if (key && holder->key != *key) {
      if (!holder->finished) return std::nullopt;
      return "the picture " + picture + " is another image's: " + imageMarkOf(holder->key);
    }
    if (holder->finished && assembler_->threads() != 0) return "";
  }
  // Written by an earlier pass, unless its mark names another image. One
  // with no mark (made by an earlier version) is taken as written.
  const std::optional<StandingPicture> standing = standingPictureAt(picture);
  if (!standing) return std::nullopt;
  if (!standing->png) return "a file that is no picture stands at its picture's path " + picture;
  if (standing->mark && key && *standing->mark != imageMarkOf(*key)) {
    return "the picture " + picture + " is another image's: " + *standing->mark;
  }
  return "";
}

std::string PictureFeed::expire(int64_t now) { return lines(assembler_->expire(now)); }

std::string PictureFeed::settle() { return lines(assembler_->settle()); }

std::string PictureFeed::finishBatch(int64_t now) {
  std::string text =
      lines(options_.assembleWaitSeconds == 0 ? assembler_->finishAll() : assembler_->expire(now));
  text += lines(assembler_->settle());
  counts_.waiting = assembler_->picturesInFlight();
  return text;
}

std::string PictureFeed::lines(const AssemblyReport& report) {
  std::string text;
  for (const SegmentProblem& problem : report.problems) {
    ++counts_.problems;
    text += segmentProblemLine(problem, options_.json);
  }
  for (const PictureResult& picture : report.pictures) {
    ++(!picture.written ? counts_.failed : picture.whole() ? counts_.whole : counts_.withGaps);
    text += pictureLine(picture, options_.json);
  }
  return text;
}

}  // namespace xrit::tovimar
