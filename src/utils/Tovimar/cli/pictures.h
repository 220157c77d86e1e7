// Whole pictures in the batch form and the watch (--assemble): each
// segment taken is handed to the assembler, and each picture finished, and
// each segment left out of one, gets a result line.
//
// A segment is taken from a file that was decrypted (its output), copied
// whole (--xrit, its output), left where it is as a clear file (the input
// itself) or, with --new and in a watch, skipped as up to date (its output
// on the disk), when the picture it belongs to does not exist yet: a
// regular file at the picture's path. So a later pass completes a picture
// whose last segment came after the one before, and a picture that exists
// is never written again. One that stands there made of another image (its
// mark says which: image_mark.h), or a file that is no picture, is not
// this image's either: each of its segments is left out with a line that
// names it.
//
// A file whose headers give no segment (no image structure, no segment
// record: an image whole) is left out without a word; one whose segment
// cannot be placed (a segment record of another layout, bad numbers, no
// time stamp, pixels of another depth) gets a note on standard error, no
// result line: it is decrypted as ever, with no picture.
#ifndef XRIT_TOVIMAR_CLI_PICTURES_H
#define XRIT_TOVIMAR_CLI_PICTURES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/Tovimar/assembly/assembler.h"
#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/cli/options.h"
#include "utils/Tovimar/cli/result_lines.h"

namespace xrit::tovimar {

// In the batch form, the pictures are made on threads of their own, and the
// lines of what a segment finished come once more than this many finished
// pictures wait to be told, or at the run's end: always at the same place
// among the files' lines, whatever the machine, in the order the pictures
// were finished (assembler.h). So no more than this many compressors are
// held for pictures finished (about 0.3 MB each), and it leaves each of up
// to 16 CPUs two pictures to work on.
inline constexpr size_t kPicturesAhead = 32;

class PictureFeed {
 public:
  // `note` takes the notes for standard error.
  PictureFeed(const Options& options, std::function<void(const std::string&)> note);
  ~PictureFeed();
  PictureFeed(const PictureFeed&) = delete;
  PictureFeed& operator=(const PictureFeed&) = delete;

  // A file's result: its segment handed on when it was taken. The result
  // lines of what that finished ("" for none). `arrived` is when the
  // segment came (milliseconds since 1970); nothing for the file's
  // modification time (the batch form).
  std::string take(const FileResult& result, std::optional<int64_t> arrived);
  // An input skipped as up to date: its segment from its output, unless
  // its picture exists.
  std::string takeUpToDate(const FileResult& result, std::optional<int64_t> arrived);
  // The pictures whose wait has passed at `now`, written with their gaps.
  std::string expire(int64_t now);
  // The batch form's end: the pictures whose newest segment came more than
  // the wait before `now` written with their gaps; the others left for a
  // later pass, each noted as waiting.
  std::string finishBatch(int64_t now);
  // The lines of the pictures finished whose lines wait (their threads'
  // work waited for), at once: for a stop held back, before it ends the run.
  std::string settle();
  std::optional<int64_t> nextDeadline() const { return assembler_->nextDeadline(); }
  size_t picturesInFlight() const { return assembler_->picturesInFlight(); }

  const PictureCounts& counts() const { return counts_; }

 private:
  std::string feed(const FileResult& result, const std::string& sourcePath, bool wholeXrit,
                   std::optional<int64_t> arrived, bool onlyIfMissing);
  std::optional<std::string> standingProblem(const SegmentArrival& segment,
                                             const std::string& picture) const;
  std::string lines(const AssemblyReport& report);

  const Options& options_;
  std::function<void(const std::string&)> note_;
  NameTemplate pictureName_;
  std::unique_ptr<Assembler> assembler_;
  PictureCounts counts_;
};

// The line of a picture finished, and that of a segment left out: text
// (tab-separated, the status first, as a file's line: the picture and its
// segments, or the input, the message and why) or JSON (which names the
// picture of a segment left out too).
std::string pictureLine(const PictureResult& picture, bool json);
std::string segmentProblemLine(const SegmentProblem& problem, bool json);

// The milliseconds since 1970 now.
int64_t millisecondsSince1970();

}  // namespace xrit::tovimar

#endif  // XRIT_TOVIMAR_CLI_PICTURES_H
