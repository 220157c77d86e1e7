// Whole pictures from their segments.
//
// Segments arrive in any order, one file each (image_segment.h says which
// image one belongs to). A picture is written as a grey PNG (png_writer.h),
// marked with the image it is made from (image_mark.h), line by line in
// image order, as soon as its lines can be: a segment
// whose turn has come is decoded at once and its lines written; one that
// came ahead of its turn is held as a reference to its data field on disk
// (its output, or the clear input), never decoded and never in memory, and
// taken once the segments before it are in or given up. So memory holds,
// whatever the image's size, one segment being decoded, and for each
// picture begun (its first segment in) its compressor and its open file;
// an image in flight whose first segment has not come holds only the
// references of the segments it has. No more than `mostOpenPictures` are
// begun at once (with threads, counting those finished whose files may
// still be open), and one being finished: a picture that finds no room
// holds its segments as references too, and is begun once there is room
// or written whole when it is finished (with threads, after waiting for
// the pictures finished before it to close their files), so that a
// backlog of images in flight neither grows memory nor takes the open
// files that the inputs need.
//
// A picture is finished when all its segments are in, or once `wait` has
// passed since its last segment came (the segments missing then are black
// lines where they belong), and is put in place whole or not at all (the
// output's temporary file and commit). Its size is the first segment's
// columns by the number of segments times that segment's lines; its depth 8
// bits for 1 to 8 bits a pixel, else 16.
//
// What goes wrong stays with the segment: one that does not decode, a second
// copy of a segment already taken, one whose columns, lines, depth or
// number of segments disagree with the picture's, one whose first line does
// not follow from its number, one of a picture larger than
// kMostPicturePixels: each is left out with a problem of its own, and the
// picture is made from what fits.
//
// A segment's place is its first line, which must follow from its number
// (segment n of lines L starts at line (n - 1) * L + 1, modulo 65536 as the
// segment record's 16 bits hold it): the picture is written in number
// order, so a segment placed by its number and one placed by its first
// line are the same lines. A segment that decodes part-way
// keeps the lines it gave; the rest of its lines are black, and it counts
// as missing. A segment that comes once its picture is finished is a
// problem too: its picture is not made again from one segment.
//
// A segment whose decode runs out of memory before it gives a line (a
// std::bad_alloc, or a decoder's DecodeResult::outOfMemory) is not at
// fault: its problem says so, and its lines are not written yet. The
// picture waits at it, the segments after it held back as references to
// their fields (read again once it is in), and a copy of it that comes
// before the picture is finished is taken in its place, not left out as a
// second copy; with none by then, its lines are black and it is missing.
// Whether a segment waits is known on the picture's thread: a copy of a
// segment taken waits for the picture's work so far before the call
// decides, so that what the call gives depends on the calls alone.
//
// One thread calls an Assembler. Its pictures are made on that thread, or,
// with `threads` (AssemblerSettings), on threads of their own: each
// picture's work (its segments read, decoded and written in image order,
// its file put in place) runs on one of them at a time, in the order the
// calls gave it, while other pictures are made on the others; what the
// calls decide (which picture a segment belongs to, which segment's turn it
// is, the problems the headers show) stays on the calling thread. The
// results are then given in the same order as without threads, but later:
// a call gives those of the oldest pictures once more than
// `picturesAhead` finished pictures wait to be given, waiting for them
// where they are not made yet, and settle() gives the rest. So which call
// gives a result depends on the calls alone, never on the threads' timing,
// and no more than `picturesAhead` finished pictures hold their compressor.
#ifndef XRIT_TOVIMAR_ASSEMBLY_ASSEMBLER_H
#define XRIT_TOVIMAR_ASSEMBLY_ASSEMBLER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/Tovimar/assembly/segment_decoder.h"
#include "utils/Tovimar/assembly/strands.h"
#include "utils/common/format/image_segment.h"
#include "utils/common/text/name_template.h"

namespace xrit {

// Where a segment's data field can be read again.
struct SegmentSource {
  std::string path;     // the file that holds it: a decrypted output, or the clear input
  uint64_t offset = 0;  // where the field starts in that file
  uint64_t size = 0;    // its bytes
  // Where set, the XRIT file whose headers told the segment, and the image
  // and segment number they told, for the reader to look at again with the
  // field: a file put in its place since (another image's segment under
  // the same name) is then not taken for it.
  std::string headersPath = {};
  std::optional<ImageKey> key = {};
  uint8_t segmentNumber = 0;
};

struct SegmentArrival {
  std::string input;      // the XRIT file, as its result line names it
  ImageSegmentInfo info;  // without trouble
  NamingFields fields;    // of this segment
  SegmentSource source;
  // The folder the picture goes into ("" for the input's own), and when the
  // segment came: the clock's time in a watch, the file's modification
  // time in a batch.
  std::string pictureFolder;
  int64_t arrivedMilliseconds = 0;
  // The field's bytes, when the caller has them at hand (a field just
  // decrypted): used at once if the segment's turn has come (with threads,
  // a copy of them, handed to its picture's work), never kept otherwise;
  // without them, the field is read from `source`.
  std::optional<std::span<const uint8_t>> field;
};

// A segment left out of its picture, and why: "does not decode: ...",
// "second copy of segment 3", "2000 columns, the picture has 2200", ...
struct SegmentProblem {
  std::string input;
  std::string picture;  // the picture it was meant for, when known
  uint8_t segmentNumber = 0;
  std::string problem;
};

// A picture finished: written (whole, or with gaps), or failed.
struct PictureResult {
  std::string picture;  // its path
  bool written = false;
  std::string reason;  // why not written: the system's words
  uint8_t segmentCount = 0;
  std::vector<uint8_t> present;  // segment numbers, ascending
  std::vector<uint8_t> missing;  // segment numbers, ascending
  bool whole() const { return written && missing.empty(); }
};

struct AssemblyReport {
  std::vector<PictureResult> pictures;
  std::vector<SegmentProblem> problems;
};

// The file a picture is written to: the output's temporary file, put in
// place by commit(). Tests give files of their own.
class PictureFile {
 public:
  virtual ~PictureFile() = default;
  virtual bool write(std::span<const uint8_t> bytes) = 0;
  virtual bool commit() = 0;                // flushed and in place; false on failure
  virtual std::string problem() const = 0;  // the system's words after a failure
};

struct AssemblerSettings {
  // The picture's path within its folder, ".png" added.
  NameTemplate pictureName;
  int64_t waitMilliseconds = 0;
  // Opens the picture's file at `path`, its folders made; nothing, with
  // the reason, when that fails.
  std::function<std::unique_ptr<PictureFile>(const std::string& path, std::string& reason)> open;
  // Reads a segment's data field; nothing, with the reason, when it fails.
  std::function<std::optional<std::vector<uint8_t>>(const SegmentSource&, std::string& reason)>
      read;
  // Decodes a field into its lines (segment_decoder.h).
  std::function<DecodeResult(std::span<const uint8_t> field, const SegmentShape& shape,
                             const LineSink& sink)>
      decode = decodeSegment;
  // `open`, `read` or `decode` left empty: openPictureFile(),
  // readSegmentField() (picture_file.h), decodeSegment(). With threads,
  // they are called from those threads, for different pictures at once.
  //
  // Threads the pictures are made on; 0 for the calling thread, each result
  // given by the call that brings it about.
  unsigned threads = 0;
  // With threads: the finished pictures whose results may wait to be given.
  size_t picturesAhead = 32;
  // The most pictures being written (a compressor and an open file each)
  // at once; at least 1. Which pictures may be begun is decided on the
  // calling thread, from the calls alone.
  size_t mostOpenPictures = 64;
  // True once a stop has come: a picture being written is then left
  // unwritten, its file removed, so that a stop never waits for a picture
  // (one of 255 x 65535 lines takes long). Empty: never. With threads, it
  // is called from those threads too.
  std::function<bool()> stopped;
};

// The fields a picture is named by: its segment's, with {segment} "" and
// {name} without the segment number (withoutSegmentNumber(), image_segment.h):
// IMG_FD_047_IR105_20190722_075006 of IMG_FD_047_IR105_20190722_075006_01.
// The same as pictureNamingFieldsOf() of the segment's headers and name.
NamingFields pictureFieldsOf(const NamingFields& segmentFields, uint8_t segmentNumber);

// How long a finished picture's path stays taken, counted from its last
// segment: a second image that the layout gives the same path, or a
// segment of the picture that comes after it was finished, is a problem
// within that time. Past it, the path is free again, so that a watch that
// runs for months does not keep every path it ever wrote; what stands on
// the disk is then the caller's to look at (picturePathFor()).
inline constexpr int64_t kFinishedPathMilliseconds = 24 * 60 * 60 * 1000;

// The most pixels a picture may have. A damaged or hostile header may
// declare 255 segments of 65535 x 65535 pixels: a picture of a terabyte
// and more, whose black lines alone would take days to write. The largest
// full disks sent today are about 11,136 x 11,136 (124 million pixels, in
// 10 to 24 segments): the cap, 65536 x 65536, is over 30 times that, and
// holds any one segment the headers can declare. A segment of a larger
// picture is left out before anything of it is begun on the disk.
inline constexpr uint64_t kMostPicturePixels = uint64_t{1} << 32;

// The default wait: a full disk's segments come within a few minutes of
// each other, and the next full disk is due 10 minutes after the last.
inline constexpr int64_t kDefaultAssembleWaitSeconds = 300;

class Assembler {
 public:
  explicit Assembler(AssemblerSettings settings);
  ~Assembler();
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // A segment that arrived: its lines written if its turn has come, else
  // held; the picture finished if it was the last one missing.
  AssemblyReport add(const SegmentArrival& segment);
  // A segment that the caller leaves out, for `problem`: given in its turn
  // among the results, as add() would give it.
  AssemblyReport leaveOut(SegmentProblem problem);
  // The pictures whose wait has passed at `nowMilliseconds`, finished with
  // their gaps black; the paths of pictures finished
  // kFinishedPathMilliseconds before it free again.
  AssemblyReport expire(int64_t nowMilliseconds);
  // Every picture in flight finished now, gaps and all (a batch's end with
  // a wait of 0, a watch that stops without waiting: not used there).
  AssemblyReport finishAll();
  // Waits for the work of the pictures finished, and gives every result
  // not given yet (all of them without threads).
  AssemblyReport settle();
  // The image whose picture takes the picture path of `segment` in this
  // run (in flight, or finished within kFinishedPathMilliseconds), told from
  // the calls alone, whatever stands on the disk; nothing when none does.
  struct PathHolder {
    ImageKey key;
    bool finished = false;
  };
  std::optional<PathHolder> pathHolder(const SegmentArrival& segment) const;
  unsigned threads() const;  // that the pictures are made on; 0 for the caller's
  // When the next picture's wait passes; nothing when none is in flight.
  std::optional<int64_t> nextDeadline() const;
  size_t picturesInFlight() const;
  size_t segmentsHeld() const;  // came ahead of their turn

  // The path of the picture that `segment` belongs to: its picture folder
  // (or the input's folder when that is ""), the picture name the fields
  // give, ".png".
  std::string picturePathFor(const SegmentArrival& segment) const;

 private:
  struct Picture;
  struct Held;
  struct Work;
  struct Ticket;
  // The calling thread's part: what is decided from the headers, and the
  // work handed to the picture's strand.
  void take(Picture& picture, uint8_t number, const std::string& input, const SegmentSource& source,
            std::optional<std::span<const uint8_t>> field);
  void takeHeldInTurn(Picture& picture);
  // Posts the task that places segment `number`.
  void placeInTask(Picture& picture, uint8_t number, const std::string& input,
                   const SegmentSource& source, std::optional<std::span<const uint8_t>> field);
  // Whether the picture waits for a copy of segment `number`, whose decode
  // ran out of memory; and that copy taken.
  bool waitsFor(const Picture& picture, uint8_t number) const;
  void retake(Picture& picture, uint8_t number, const std::string& input,
              const SegmentSource& source, std::optional<std::span<const uint8_t>> field);
  // Whether the picture may write now: it is begun, or there is room.
  bool mayWrite(const Picture& picture) const;
  void begin(Picture& picture);  // counted among the pictures open
  // Waits for the pictures finished before, the oldest first, to close
  // their files, till there is room for one more or none is left to wait for.
  void makeRoom();
  void finish(Picture& picture);
  std::optional<std::string> misfit(const Picture& picture, const ImageSegmentInfo& info) const;
  void finishDue(int64_t deadline);  // the pictures due by `deadline`
  Ticket& post(const std::shared_ptr<Work>& work, std::function<void(Work&, Ticket&)> task);
  Ticket& ready();  // a ticket for problems known at once
  AssemblyReport release(bool all);
  // The picture's strand's part: its file and its lines.
  void place(Work& work, uint8_t number, const std::string& input, const SegmentSource& source,
             std::span<const uint8_t> field, bool haveField, Ticket& ticket) const;
  void placeOne(Work& work, uint8_t number, const std::string& input, const SegmentSource& source,
                std::span<const uint8_t> field, bool haveField, Ticket& ticket, bool mayWait) const;
  // The segments held back while the picture waited, in order, till one
  // waits again (where `mayWait`).
  void takeHeldBack(Work& work, Ticket& ticket, bool mayWait) const;
  bool start(Work& work) const;
  static void fail(Work& work, const std::string& reason);
  // Whether a stop has come, looked at every few lines (`line` counts
  // them); the picture is then failed.
  bool stopCame(Work& work, uint32_t line) const;
  void writeBlackLines(Work& work, uint32_t count) const;
  static PictureResult complete(Work& work);

  AssemblerSettings settings_;
  std::map<ImageKey, std::unique_ptr<Picture>> pictures_;
  // The paths taken in this run: by the pictures in flight, and by those
  // finished (when their last segment came) within kFinishedPathMilliseconds;
  // as foldedPath() gives them, so that two paths that the system's folders
  // take for one (on Windows, names that differ only in case) are one.
  struct PathTaken {
    ImageKey key;
    std::optional<int64_t> finished;
  };
  std::map<std::string, PathTaken> picturePaths_;
  // The results in the order they came about, the oldest first; each ready
  // once its task has run.
  std::deque<std::shared_ptr<Ticket>> tickets_;
  size_t picturesTicketed_ = 0;  // of tickets_, those of a finished picture
  // Begun (their files open, or maybe open: with threads, till their
  // results are given).
  size_t picturesOpen_ = 0;
  // Last, so that the threads end (their work done) before what they use.
  std::unique_ptr<Strands> strands_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_ASSEMBLER_H
