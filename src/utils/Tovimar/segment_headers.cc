/*
 * Turns the opening bytes of an XRIT file into a SegmentHeaders, and later turns that into an
 * output path. readSegmentHeaders() fetches the bytes in two bounded reads, then hands them to
 * segmentHeadersOf(), which also serves callers that already hold them. Both report a problem
 * through failed(), which leaves `read` false, so callers test that before using the lengths.
 */
#include "utils/Tovimar/segment_headers.h"

#include <algorithm>
#include <optional>
#include <span>

#include "utils/common/format/xrit_records.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folders.h"

namespace xrit {
namespace {

SegmentHeaders failed(SegmentHeaders headers, std::string problem) {
  headers.problem = std::move(problem);
  headers.info.trouble = SegmentTrouble::noImageStructure;
  return headers;
}

}  // namespace

SegmentHeaders readSegmentHeaders(const std::string& path) {
  SegmentHeaders headers;
  headers.info.trouble = SegmentTrouble::noImageStructure;
  std::optional<FileState> state = fileState(path);
  // Set before any check, so that a result that fails further on still carries the time; it stays
  // 0 when the state cannot be had. Dividing takes nanoseconds to milliseconds: 1500000000 becomes
  // 1500.
  if (state) headers.modifiedMilliseconds = state->modified / 1000000;
  // A FIFO (a named input read once already, or one put in a segment's
  // place) is never opened again: the open would wait for a writer, and a
  // read would take bytes meant for the decryption.
  if (state && !state->regular) return failed(std::move(headers), "not a regular file");
  SystemError error;
  FileHandle file = openForReading(path, &error);
  if (!file.isOpen()) return failed(std::move(headers), error.text);
  std::vector<uint8_t> bytes(PrimaryHeader::kLength);
  std::optional<size_t> n = readUpTo(file, bytes.data(), bytes.size(), nullptr, &error);
  std::optional<PrimaryHeader> primary;
  // A short read leaves `primary` empty and is told as a damaged header, while a failed read (no
  // `n`) is told in the system's words.
  if (n && *n == bytes.size()) primary = PrimaryHeader::read(bytes);
  // The lower bound keeps the subtraction for `rest` from wrapping below zero; the upper one caps
  // the resize before any memory is asked for.
  if (!n || !primary || primary->totalHeaderLength < PrimaryHeader::kLength ||
      primary->totalHeaderLength > kSegmentHeadersLimit) {
    std::string problem = !n ? error.text : "damaged header";
    static_cast<void>(closeFile(file));
    return failed(std::move(headers), problem);
  }
  // Growing the vector keeps the primary header at its front, so the second read only appends what
  // follows it.
  bytes.resize(primary->totalHeaderLength);
  const size_t rest = bytes.size() - PrimaryHeader::kLength;
  n = readUpTo(file, bytes.data() + PrimaryHeader::kLength, rest, nullptr, &error);
  if (!n || *n != rest) {
    std::string problem = !n ? error.text : "damaged header";
    static_cast<void>(closeFile(file));
    return failed(std::move(headers), problem);
  }
  if (!closeFile(file, &error)) return failed(std::move(headers), error.text);
  return segmentHeadersOf(bytes, headers.modifiedMilliseconds);
}

SegmentHeaders segmentHeadersOf(std::span<const uint8_t> headerBytes,
                                int64_t modifiedMilliseconds) {
  SegmentHeaders headers;
  headers.info.trouble = SegmentTrouble::noImageStructure;
  headers.modifiedMilliseconds = modifiedMilliseconds;
  std::optional<PrimaryHeader> primary;
  // first() must not be asked for more bytes than the span holds, so the size is tested before
  // parsing.
  if (headerBytes.size() >= PrimaryHeader::kLength) {
    primary = PrimaryHeader::read(headerBytes.first(PrimaryHeader::kLength));
  }
  // Bytes beyond the declared total are accepted and ignored; fewer are damage.
  if (!primary || primary->totalHeaderLength < PrimaryHeader::kLength ||
      primary->totalHeaderLength > kSegmentHeadersLimit ||
      headerBytes.size() < primary->totalHeaderLength) {
    return failed(std::move(headers), "damaged header");
  }
  headers.read = true;
  headers.totalHeaderLength = primary->totalHeaderLength;
  // The header declares bits: 8000 of them give 1000 bytes.
  headers.dataFieldBytes = primary->dataFieldBits / 8;
  // Replaces the whole info, so the trouble set at the top lasts only on the failing paths.
  headers.info = readImageSegmentInfo(headerBytes.first(primary->totalHeaderLength));
  return headers;
}

// With "FD/x" from the layout and "in/a.lrit" as input, an XRIT output is "FD/x.lrit" and a field
// that is no picture "FD/x.dec", with the system's separator for the slash.
std::string layoutOutputName(const NameTemplate& layout, const SegmentHeaders& headers,
                             const std::string& inputPath, PictureKind kind, bool xritOutput) {
  const std::string fileName = inputPath.substr(fileNameOffset(inputPath));
  NamingFields fields = namingFieldsOf(headers.info, fileName, kind, headers.modifiedMilliseconds);
  std::string name = layout.expand(fields);
  // Folders as the system's own paths name them.
  std::replace(name.begin(), name.end(), '/', kPathSeparator);
  if (xritOutput) {
    size_t dot = fileName.find_last_of('.');
    // A dot in first place marks a hidden file, not an extension; such a name, or one with no dot,
    // adds nothing.
    return dot != std::string::npos && dot != 0 ? name + fileName.substr(dot) : name;
  }
  return name + (kind == PictureKind::none ? ".dec" : pictureExtension(kind));
}

}  // namespace xrit
