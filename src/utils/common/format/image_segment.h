// What the headers of an image file say about the image it is a segment of:
// the image structure, the annotation, the time stamp and the segment
// identification, and from them the key that tells which segments make one
// picture and the fields that name it.
//
// A geostationary image comes down in segments, one XRIT file each: a strip
// of whole lines, numbered 1 to N, with the line of the image it starts at.
// The segment identification is the mission-specific record of type 128.
// Its layout is known for one length only: 7 bytes (segment number,
// number of segments, first line: xrit_records.h). A type-128 record of any
// other length (MSG's 13 bytes, GOES's 17) is "segment layout not known",
// and such a file is left as it is.
#ifndef XRIT_COMMON_FORMAT_IMAGE_SEGMENT_H
#define XRIT_COMMON_FORMAT_IMAGE_SEGMENT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/common/format/picture_kind.h"
#include "utils/common/format/xrit_header.h"
#include "utils/common/text/name_template.h"

namespace xrit {

inline constexpr uint8_t kSegmentRecordType = SegmentIdentification::kType;

// Why a file is no segment that a picture can be made of.
enum class SegmentTrouble {
  none,
  noImageStructure,      // no record of type 1 (or no primary header), or one of the wrong length
  noSegmentRecord,       // no record of type 128: a file that is an image whole
  segmentLayoutUnknown,  // a type-128 record of another length than 7
  badSegmentNumbers,     // number 0, a count of 0, or a number past the count
  noTimeStamp,           // no CCSDS day-segmented time stamp (type 5)
  unsupportedPixels,     // bits per pixel other than 1 to 16, or 0 columns or lines
};

// The words of a trouble, as result lines and --info give them:
// "segment layout not known" and the like; "" for none.
const char* segmentTroubleText(SegmentTrouble trouble);

// The image and the segment one file holds, as its headers give them.
struct ImageSegmentInfo {
  SegmentTrouble trouble = SegmentTrouble::none;
  // Image structure (type 1): the segment's own size.
  uint8_t bitsPerPixel = 0;
  uint16_t columns = 0;
  uint16_t lines = 0;
  uint8_t compressionFlag = 0;
  // Segment identification (type 128, 7 bytes).
  uint8_t segmentNumber = 0;  // 1 to segmentCount
  uint8_t segmentCount = 0;
  // The image's line the segment starts at, from 1, modulo 65536 (16 bits:
  // an image may be taller).
  uint16_t firstLine = 0;
  uint16_t segmentRecordLength = 0;  // the first type-128 record's, as declared; 0 for none
  // Time stamp (type 5), as milliseconds since 1970-01-01 UTC.
  std::optional<int64_t> timeMilliseconds;
  // Annotation (type 4): the product's file name, trailing spaces and NULs
  // taken off, printable ASCII only and no longer than kMaxAnnotationBytes
  // (anything else makes it ""), e.g. IMG_FD_047_IR105_20190722_075006_01.lrit
  std::string annotation;
};

inline constexpr size_t kMaxAnnotationBytes = 255;

// Reads the segment information from the header records that `headers`
// hold (the primary header first, up to the total header length or less),
// walked as walkHeaders() walks them. The first record of each type counts;
// a time stamp of another P-field, or past the day's end, is none. A leap
// second counts into the next day's first second. The trouble is the first
// of SegmentTrouble's list that the headers show; the fields that could be
// read are filled in all the same.
ImageSegmentInfo readImageSegmentInfo(std::span<const uint8_t> headers);

// Which segments make one picture: those whose keys are equal. The
// annotation with its segment number taken out and the time stamp: two
// images of another channel, product or time differ in one of them. A
// segment whose columns, depth or number of segments disagree with its
// picture's is one of that picture's problems (assembler.h).
//
// The segment number taken out is the last run of digits before the
// extension (the part from the last '.', where one is), when its value is
// the segment number; a '_' or '-' just before it goes too:
// IMG_FD_047_IR105_20190722_075006_01.lrit gives
// IMG_FD_047_IR105_20190722_075006.lrit, IMG_DK01VIS_201907220810_003 gives
// IMG_DK01VIS_201907220810. Where the annotation holds no such number, or
// there is none, the input's file name is taken the same way; where
// neither holds it, the annotation as it stands, or else the file name.
struct ImageKey {
  std::string stem;  // the annotation without its segment number
  int64_t timeMilliseconds = 0;
  auto operator<=>(const ImageKey&) const = default;
};
// Nothing for a file with a trouble. `inputFileName` is the file's name (a
// path's folders are left out).
std::optional<ImageKey> imageKeyOf(const ImageSegmentInfo& info,
                                   std::string_view inputFileName = {});

// `name` with the segment number `segment` taken out as above; nothing
// where its last run of digits before the extension is not that number.
std::optional<std::string> withoutSegmentNumber(std::string_view name, unsigned segment);

// The fields of a layout (name_template.h) for a segment file. Satellite,
// product and channel come from the first of a small table of name shapes
// that the annotation, or else the input's file name, has:
//   GK-2A LRIT  IMG_<area>_<nnn>_<channel>_<YYYYMMDD>_<HHMMSS>_<segment>[.lrit]
//               product <area> (FD, ENH, LA...), channel e.g. IR105, VI006
//   HimawariCast IMG_DK<nn><channel>_<YYYYMMDDHHMM>_<segment>[.<extension>]
//               satellite "Himawari", product DK<nn>, channel e.g. VIS, IR1, B13
// Any other name gives satellite and channel "unknown" and the image key's
// stem (its extension left out) as the product. The time is the time
// stamp's, else `fallbackTimeMilliseconds`; the segment the segment
// record's number, two digits or more ("" where there is none); the name
// the input's file name without its extension; the kind
// pictureKindField(kind). Every value is made safe (safeNameField).
NamingFields namingFieldsOf(const ImageSegmentInfo& info, const std::string& inputFileName,
                            PictureKind kind, int64_t fallbackTimeMilliseconds);

// The fields of the picture that the segment file belongs to: those of
// namingFieldsOf, but {segment} "" and {name} the input's file name without
// its extension and with its segment number taken out (as it stands where
// it holds none).
NamingFields pictureNamingFieldsOf(const ImageSegmentInfo& info, const std::string& inputFileName,
                                   PictureKind kind, int64_t fallbackTimeMilliseconds);

// The {kind} of a layout: "jpeg", "j2k", "jp2", "png", and "raw" for none.
const char* pictureKindField(PictureKind kind);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_IMAGE_SEGMENT_H
