// The headers of an image segment read again from its file, once it is
// taken: what the picture it belongs to is, where its data field is, and
// the fields a layout names it by. Reads are bounded by the total header
// length (and by kSegmentHeadersLimit), whatever the file's size.
#ifndef XRIT_TOVIMAR_SEGMENT_HEADERS_H
#define XRIT_TOVIMAR_SEGMENT_HEADERS_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/common/format/image_segment.h"
#include "utils/common/format/picture_kind.h"
#include "utils/common/text/name_template.h"

namespace xrit {

// The most header bytes read: far beyond any header that a receiver
// writes (a few hundred bytes), so that a damaged length cannot make a
// read of the whole file.
inline constexpr size_t kSegmentHeadersLimit = size_t{1} << 20;

struct SegmentHeaders {
  bool read = false;    // the headers were read whole
  std::string problem;  // otherwise why not, in words
  uint32_t totalHeaderLength = 0;
  uint64_t dataFieldBytes = 0;       // as the primary header declares it
  int64_t modifiedMilliseconds = 0;  // the file's modification time
  ImageSegmentInfo info;             // trouble noImageStructure when not read
};

// The headers of the XRIT file at `path`.
SegmentHeaders readSegmentHeaders(const std::string& path);

// The headers of an XRIT file from its header bytes as read (its primary
// header's total header length of them), the file stamped
// `modifiedMilliseconds`: what readSegmentHeaders() tells of a file that
// holds them.
SegmentHeaders segmentHeadersOf(std::span<const uint8_t> headerBytes, int64_t modifiedMilliseconds);

// The layout's relative path of a segment output of `kind`, its folders
// joined by the system's separator (kPathSeparator), the extension
// of the kind added (".dec" for a field that is no picture); with
// `xritOutput`, the input's own extension, as the output is a whole XRIT file.
std::string layoutOutputName(const NameTemplate& layout, const SegmentHeaders& headers,
                             const std::string& inputPath, PictureKind kind, bool xritOutput);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_SEGMENT_HEADERS_H
