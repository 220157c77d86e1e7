#include "utils/Tovimar/assembly/segment_decoder.h"

// The codecs' C interfaces. libjpeg and libpng report errors by a jump out
// of the library (longjmp): each such call is made from a small function
// below that holds nothing needing destruction, whose setjmp the jump lands
// on; the buffers and results live in the job structures of their callers.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <openjpeg.h>
#include <opj_config.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "utils/common/format/picture_kind.h"

namespace xrit {

namespace {

std::string dimensions(uint32_t columns, uint32_t lines) {
  return std::to_string(columns) + " x " + std::to_string(lines);
}

// The picture's depth a segment's bits a pixel call for: 8 or 16.
int depthClass(int bits) { return bits <= 8 ? 8 : 16; }

// The lines of one segment on their way to the sink: each checked against
// the most its bits a pixel hold before it is handed on.
class LineOut {
 public:
  LineOut(const SegmentShape& shape, const LineSink& sink, DecodeResult& result)
      : shape_(shape),
        sink_(sink),
        result_(result),
        samples_(shape.columns),
        most_((1u << shape.bitsPerPixel) - 1) {}

  uint16_t* samples() { return samples_.data(); }

  // Hands on samples() as the next line; false, with the problem, when a
  // value is above the most.
  bool hand() {
    for (size_t column = 0; column < samples_.size(); ++column) {
      if (samples_[column] > most_) return tooLarge(samples_[column], column);
    }
    return handChecked();
  }

  // The next line from 8-bit samples, from 16-bit big-endian ones, from
  // OpenJPEG's 32-bit ones.
  bool handBytes(const uint8_t* row) {
    std::copy(row, row + samples_.size(), samples_.begin());
    return hand();
  }
  bool handBigEndian(const uint8_t* row) {
    for (size_t i = 0; i < samples_.size(); ++i) {
      samples_[i] = static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
    }
    return hand();
  }
  bool handWide(const OPJ_INT32* row) {
    for (size_t i = 0; i < samples_.size(); ++i) {
      if (row[i] < 0 || static_cast<uint32_t>(row[i]) > most_) return tooLarge(row[i], i);
      samples_[i] = static_cast<uint16_t>(row[i]);
    }
    return handChecked();
  }

  void fail(std::string problem) {
    result_.ok = false;
    result_.problem = std::move(problem);
  }
  // The failure to come is for want of memory.
  void ranOutOfMemory() { result_.outOfMemory = true; }

 private:
  bool handChecked() {
    sink_(result_.linesDecoded, std::span<const uint16_t>(samples_));
    ++result_.linesDecoded;
    return true;
  }

  bool tooLarge(int64_t value, size_t column) {
    fail("line " + std::to_string(result_.linesDecoded + 1) + ", column " +
         std::to_string(column + 1) + " holds " + std::to_string(value) + ", outside 0 to " +
         std::to_string(most_) + " (" + std::to_string(shape_.bitsPerPixel) + " bits a pixel)");
    return false;
  }

  const SegmentShape& shape_;
  const LineSink& sink_;
  DecodeResult& result_;
  std::vector<uint16_t> samples_;
  uint32_t most_;
};

// The most memory a codec that holds a whole segment at once may take for
// it (an interlaced PNG's passes, OpenJPEG's 32-bit samples): a field of a
// few bytes may declare 65535 x 65535 pixels, which the headers can agree
// with. Far above the segments satellites send.
constexpr uint64_t kMostWholeSegmentBytes = 256u << 20;

std::string tooLargeProblem(const char* kind, const char* what, uint32_t columns, uint32_t lines) {
  return std::string("does not decode: ") + kind + ": " + what + " of " +
         dimensions(columns, lines) + " pixels takes more than " +
         std::to_string(kMostWholeSegmentBytes >> 20) + " MiB to decode";
}

std::string sizeProblem(const char* kind, uint32_t columns, uint32_t lines,
                        const SegmentShape& shape) {
  return std::string("a ") + kind + " of " + dimensions(columns, lines) +
         " pixels, the headers say " + dimensions(shape.columns, shape.lines);
}

std::string depthProblem(const char* kind, int depth, const SegmentShape& shape) {
  const char* article = depth == 8 || depth == 11 ? "an " : "a ";
  return article + std::to_string(depth) + "-bit " + kind + ", the headers say " +
         std::to_string(shape.bitsPerPixel) + " bits a pixel";
}

std::string colourProblem(const char* kind, int components) {
  return std::string("a ") + kind + " of " + std::to_string(components) +
         " components, not a grey one";
}

std::string codecProblem(const char* kind, const char* message) {
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return std::string("does not decode: ") + kind + ": " + (text.empty() ? "no reason given" : text);
}

// --- JPEG, through the libjpeg interface ---

// A JPEG of more scans than this is hostile (a progressive picture has a
// dozen at most); each scan costs a pass over the whole segment.
constexpr int kJpegMostScans = 100;
// The most memory libjpeg may take for one segment's coefficients (a
// progressive or multi-scan picture), whatever its headers claim.
constexpr long kJpegMostMemory = 256L << 20;

enum class JpegStage { ok, codecError, shape, refused };

struct JpegJob {
  jpeg_decompress_struct decompress;
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Set once the header is read.
  JDIMENSION width = 0, height = 0;
  int components = 0;
  uint16_t columns = 0, lines = 0;
  // The row libjpeg writes to, `columns` bytes, and who takes it.
  uint8_t* row = nullptr;
  LineOut* out = nullptr;
};

JpegJob* jobOf(j_common_ptr common) { return static_cast<JpegJob*>(common->client_data); }

[[noreturn]] void jpegFail(j_common_ptr common) {
  JpegJob* job = jobOf(common);
  (*common->err->format_message)(common, job->message);
  std::longjmp(job->jump, 1);
}

// A warning is corrupt data (a premature end, bytes where a marker should
// be, a bad Huffman code): the lines after it would be grey or wrong, so
// it ends the decoding as an error does. Only warnings about what does not
// touch a grey picture's samples pass: an unknown JFIF revision or Adobe
// transform, a bad ICC profile, odd scan parameters of a sequential
// picture (which libjpeg ignores). Trace messages (level 0 and up) are
// nothing.
void jpegMessage(j_common_ptr common, int level) {
  if (level >= 0) return;
  switch (common->err->msg_code) {
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
    case JWRN_NOT_SEQUENTIAL:
      return;
    default:
      jpegFail(common);
  }
}

void jpegSilence(j_common_ptr) {}

void jpegProgress(j_common_ptr common) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(common);
  if (common->is_decompressor && decompress->input_scan_number > kJpegMostScans) {
    std::snprintf(jobOf(common)->message, JMSG_LENGTH_MAX, "more than %d scans", kJpegMostScans);
    std::longjmp(jobOf(common)->jump, 1);
  }
}

JpegStage runJpeg(JpegJob* job) {
  if (setjmp(job->jump)) return JpegStage::codecError;
  j_decompress_ptr decompress = &job->decompress;
  decompress->err = jpeg_std_error(&job->errors);
  job->errors.error_exit = jpegFail;
  job->errors.emit_message = jpegMessage;
  job->errors.output_message = jpegSilence;
  decompress->client_data = job;  // kept by jpeg_create_decompress, for its own errors too
  jpeg_create_decompress(decompress);
  job->created = true;
  job->progress.progress_monitor = jpegProgress;
  decompress->progress = &job->progress;
  decompress->mem->max_memory_to_use = kJpegMostMemory;
  jpeg_mem_src(decompress, job->data, static_cast<unsigned long>(job->size));
  if (jpeg_read_header(decompress, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(job->message, JMSG_LENGTH_MAX, "tables without an image");
    return JpegStage::codecError;
  }
  job->width = decompress->image_width;
  job->height = decompress->image_height;
  job->components = decompress->num_components;
  if (job->components != 1 || job->width != job->columns || job->height != job->lines) {
    return JpegStage::shape;
  }
  decompress->out_color_space = JCS_GRAYSCALE;
  decompress->dct_method = JDCT_ISLOW;
  jpeg_start_decompress(decompress);
  while (decompress->output_scanline < decompress->output_height) {
    JSAMPROW rows[1] = {job->row};
    if (jpeg_read_scanlines(decompress, rows, 1) != 1) {
      std::snprintf(job->message, JMSG_LENGTH_MAX, "no line %u", decompress->output_scanline + 1);
      return JpegStage::codecError;
    }
    if (!job->out->handBytes(job->row)) return JpegStage::refused;
  }
  jpeg_finish_decompress(decompress);
  return JpegStage::ok;
}

void decodeJpeg(std::span<const uint8_t> field, const SegmentShape& shape, LineOut& out) {
  if (depthClass(shape.bitsPerPixel) != 8) return out.fail(depthProblem("JPEG", 8, shape));
  if (field.size() > std::numeric_limits<unsigned long>::max()) {
    return out.fail(codecProblem("JPEG", "larger than libjpeg reads"));  // 4 GiB on Windows
  }
  auto job = std::make_unique<JpegJob>();
  std::vector<uint8_t> row(shape.columns);
  job->data = field.data();
  job->size = field.size();
  job->columns = shape.columns;
  job->lines = shape.lines;
  job->row = row.data();
  job->out = &out;
  struct Destroy {
    JpegJob* job;
    ~Destroy() {
      if (job->created) jpeg_destroy_decompress(&job->decompress);
    }
  } destroy{job.get()};
  const JpegStage stage = runJpeg(job.get());
  switch (stage) {
    case JpegStage::ok:
    case JpegStage::refused:
      return;
    case JpegStage::codecError:
      // libjpeg's own allocation failed (its memory limit exceeded is
      // another error: a picture that would take more than it may).
      if (job->errors.msg_code == JERR_OUT_OF_MEMORY) out.ranOutOfMemory();
      return out.fail(codecProblem("JPEG", job->message));
    case JpegStage::shape:
      if (job->components != 1) return out.fail(colourProblem("JPEG", job->components));
      return out.fail(sizeProblem("JPEG", job->width, job->height, shape));
  }
}

// --- JPEG 2000, a codestream or a JP2 file, through OpenJPEG ---

struct MemoryInput {
  std::span<const uint8_t> bytes;
  size_t position = 0;
};

OPJ_SIZE_T readMemory(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* input = static_cast<MemoryInput*>(user);
  if (input->position >= input->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
  size_t count = std::min<size_t>(size, input->bytes.size() - input->position);
  std::memcpy(buffer, input->bytes.data() + input->position, count);
  input->position += count;
  return count;
}

OPJ_OFF_T skipMemory(OPJ_OFF_T count, void* user) {
  auto* input = static_cast<MemoryInput*>(user);
  size_t left = input->bytes.size() - input->position;
  if (count < 0 || static_cast<uint64_t>(count) > left) {
    input->position = input->bytes.size();
    return -1;
  }
  input->position += static_cast<size_t>(count);
  return count;
}

OPJ_BOOL seekMemory(OPJ_OFF_T offset, void* user) {
  auto* input = static_cast<MemoryInput*>(user);
  if (offset < 0 || static_cast<uint64_t>(offset) > input->bytes.size()) return OPJ_FALSE;
  input->position = static_cast<size_t>(offset);
  return OPJ_TRUE;
}

void ignoreMessage(const char*, void*) {}

uint32_t bigEndian(std::span<const uint8_t> bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[at + size_t(i)];
  return value;
}

// What a codestream's SIZ marker segment declares: the image area on the
// reference grid, the tile grid, and the first component. OpenJPEG keeps
// coding parameters for every tile and component the SIZ declares from its
// header on, before a sample is decoded, so these are checked against the
// segment's shape before OpenJPEG reads a byte.
struct Jpeg2000Size {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;                         // the image area
  uint32_t tileX0 = 0, tileY0 = 0, tileWidth = 0, tileHeight = 0;  // the tile grid
  uint16_t components = 0;
  int precision = 0;  // of the first component, 1 to 38
  bool sgnd = false;
  uint8_t dx = 0, dy = 0;  // its sub-sampling
  // Where the codestream is in the field, and in a JP2 file, its box.
  size_t codestreamStart = 0, codestreamEnd = 0, boxStart = 0;
};

bool isBox(std::span<const uint8_t> bytes, size_t at, const char (&type)[5]) {
  return std::memcmp(bytes.data() + at + 4, type, 4) == 0;
}

// The boxes of `bytes` from `at` to `end`: where each one's content starts,
// and where it ends. Nothing more once a box is malformed.
template <typename Visit>
void walkBoxes(std::span<const uint8_t> bytes, size_t at, size_t end, Visit visit) {
  while (at + 8 <= end) {
    uint64_t length = bigEndian(bytes, at, 4);
    size_t header = 8;
    if (length == 1) {
      if (at + 16 > end) return;
      length = uint64_t{bigEndian(bytes, at + 8, 4)} << 32 | bigEndian(bytes, at + 12, 4);
      header = 16;
    } else if (length == 0) {
      length = end - at;  // the last box, to the end
    }
    if (length < header) return;
    // A box that runs past the end is one cut short: what there is of it.
    length = std::min<uint64_t>(length, end - at);
    if (!visit(at, at + header, at + static_cast<size_t>(length))) return;
    at += static_cast<size_t>(length);
  }
}

// The SIZ of a codestream, or of a JP2 file's codestream box (the first,
// as OpenJPEG reads it), SIZ coming right after SOC as the codestream's
// syntax has it; nothing, with the problem, where there is none.
std::optional<Jpeg2000Size> readJpeg2000Size(std::span<const uint8_t> field, bool jp2,
                                             const char* kind, std::string& problem) {
  size_t start = 0, end = field.size(), boxStart = 0;
  if (jp2) {
    bool found = false;
    walkBoxes(field, 0, field.size(), [&](size_t box, size_t content, size_t boxEnd) {
      if (isBox(field, box, "jp2c")) {
        found = true;
        boxStart = box;
        start = content;
        end = boxEnd;
      }
      return !found;
    });
    if (!found) {
      problem = codecProblem(kind, "no codestream box");
      return std::nullopt;
    }
  }
  // SOC, then SIZ: its length, capabilities, 8 fields of 4 bytes, the
  // number of components and 3 bytes for each.
  const std::span<const uint8_t> bytes = field.subspan(start, end - start);
  if (bytes.size() < 45 || bigEndian(bytes, 0, 2) != 0xFF4F || bigEndian(bytes, 2, 2) != 0xFF51) {
    problem = codecProblem(kind, "no SIZ marker after its SOC marker");
    return std::nullopt;
  }
  Jpeg2000Size size;
  size.x1 = bigEndian(bytes, 8, 4);
  size.y1 = bigEndian(bytes, 12, 4);
  size.x0 = bigEndian(bytes, 16, 4);
  size.y0 = bigEndian(bytes, 20, 4);
  size.tileWidth = bigEndian(bytes, 24, 4);
  size.tileHeight = bigEndian(bytes, 28, 4);
  size.tileX0 = bigEndian(bytes, 32, 4);
  size.tileY0 = bigEndian(bytes, 36, 4);
  size.components = static_cast<uint16_t>(bigEndian(bytes, 40, 2));
  size.precision = (bytes[42] & 0x7F) + 1;
  size.sgnd = (bytes[42] & 0x80) != 0;
  size.dx = bytes[43];
  size.dy = bytes[44];
  size.codestreamStart = start;
  size.codestreamEnd = end;
  size.boxStart = boxStart;
  return size;
}

// OpenJPEG keeps some kilobytes of coding parameters for each tile from the
// header on (65535 tiles of one pixel take over 600 MiB before a line is
// decoded). A codestream may have a tile for every kJpeg2000PixelsATile
// pixels of its segment (tiles of 32 x 32 on average: a few bytes a pixel),
// and kJpeg2000TilesAnyway whatever its size: far more than the tiles of a
// segment satellites send, which has one or a few.
constexpr uint64_t kJpeg2000PixelsATile = 1024;
constexpr uint64_t kJpeg2000TilesAnyway = 256;

uint64_t ceilingOf(uint64_t number, uint64_t by) { return (number + by - 1) / by; }

// Why the declared size does not fit `shape`, or may not be decoded; ""
// when it may. The same words as the checks after OpenJPEG's header.
std::string jpeg2000Misfit(const Jpeg2000Size& size, const SegmentShape& shape, const char* kind) {
  if (size.components != 1) return colourProblem(kind, size.components);
  const uint32_t columns = size.x1 - size.x0, lines = size.y1 - size.y0;
  if (size.dx != 1 || size.dy != 1 || size.x1 <= size.x0 || size.y1 <= size.y0 ||
      columns != shape.columns || lines != shape.lines) {
    return sizeProblem(kind, columns, lines, shape);
  }
  if (size.sgnd || size.precision > 16 ||
      depthClass(size.precision) != depthClass(shape.bitsPerPixel)) {
    return depthProblem(kind, size.precision, shape) + (size.sgnd ? ", signed" : "");
  }
  if (uint64_t{columns} * lines * sizeof(OPJ_INT32) > kMostWholeSegmentBytes) {
    return tooLargeProblem(kind, "a picture", columns, lines);
  }
  // The tile grid must cover the image from its first tile on.
  if (size.tileWidth == 0 || size.tileHeight == 0 || size.tileX0 > size.x0 ||
      size.tileY0 > size.y0 || uint64_t{size.tileX0} + size.tileWidth <= size.x0 ||
      uint64_t{size.tileY0} + size.tileHeight <= size.y0) {
    return codecProblem(kind, "its tiles do not cover the picture");
  }
  const uint64_t tiles = ceilingOf(size.x1 - size.tileX0, size.tileWidth) *
                         ceilingOf(size.y1 - size.tileY0, size.tileHeight);
  const uint64_t most =
      std::max(kJpeg2000TilesAnyway, uint64_t{columns} * lines / kJpeg2000PixelsATile);
  if (tiles > most) {
    return codecProblem(
        kind, (std::to_string(tiles) + " tiles of " + dimensions(size.tileWidth, size.tileHeight) +
               " pixels, more than the " + std::to_string(most) + " that " +
               dimensions(columns, lines) + " pixels may be cut into")
                  .c_str());
  }
  return "";
}

// OpenJPEG tells that it had no memory in its words only.
bool saysOutOfMemory(const std::string& message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("memory") != std::string::npos || lower.find("allocat") != std::string::npos;
}

struct Jpeg2000Errors {
  std::string first;  // OpenJPEG's first error message, for the problem
  bool outOfMemory = false;
};

void keepError(const char* message, void* user) {
  auto* errors = static_cast<Jpeg2000Errors*>(user);
  if (!message) return;
  if (errors->first.empty()) errors->first.assign(message);
  if (saysOutOfMemory(message)) errors->outOfMemory = true;
}

// The tile-parts of a codestream as they stand in the field, walked from
// its main header on without decoding them (each SOT marker gives its
// tile and its length): which tiles are whole, and where the bytes of the
// whole ones are. OpenJPEG gives a tile that has no tile-part as zeros,
// and fails a codestream cut short whole: the walk tells which lines are
// the codestream's own.
struct TileWalk {
  bool walked = false;   // false where there is no tile-part to walk: OpenJPEG alone tells
  size_t headerEnd = 0;  // the first SOT marker
  std::vector<std::pair<size_t, size_t>> kept;  // the tile-parts of the whole tiles
  std::vector<uint16_t> parts;                  // by tile, the tile-parts seen
  std::vector<bool> whole;                      // by tile
  bool cut = false;  // the field ends, or turns to something else, before the codestream's end
  bool allWhole() const {
    return !cut && std::find(whole.begin(), whole.end(), false) == whole.end();
  }
};

TileWalk walkTiles(std::span<const uint8_t> codestream, size_t tiles) {
  TileWalk walk;
  const size_t end = codestream.size();
  size_t at = 2;  // past SOC: the main header's marker segments, SIZ first
  while (at + 4 <= end && bigEndian(codestream, at, 2) != 0xFF90) {
    const uint32_t length = bigEndian(codestream, at + 2, 2);
    if (codestream[at] != 0xFF || length < 2) return walk;
    at += 2 + length;
  }
  if (at + 12 > end || bigEndian(codestream, at, 2) != 0xFF90) return walk;
  walk.walked = true;
  walk.headerEnd = at;
  struct Piece {
    size_t start, end;
    uint32_t tile;
  };
  std::vector<Piece> parts;
  std::vector<uint8_t> expected(tiles, 0);  // by tile, its number of tile-parts where told
  std::vector<bool> broken(tiles, false);
  walk.parts.assign(tiles, 0);
  for (;;) {
    if (at + 2 <= end && bigEndian(codestream, at, 2) == 0xFFD9) break;  // EOC
    if (at + 12 > end || bigEndian(codestream, at, 2) != 0xFF90 ||
        bigEndian(codestream, at + 2, 2) != 10 || bigEndian(codestream, at + 4, 2) >= tiles) {
      walk.cut = true;
      break;
    }
    const uint32_t tile = bigEndian(codestream, at + 4, 2);
    const uint32_t length = bigEndian(codestream, at + 6, 4);
    ++walk.parts[tile];
    if (codestream[at + 11] != 0) expected[tile] = codestream[at + 11];
    if (length == 0) {
      // The last tile-part, to the codestream's end.
      const bool ended = bigEndian(codestream, end - 2, 2) == 0xFFD9;
      parts.push_back({at, ended ? end - 2 : end, tile});
      walk.cut = !ended;
      broken[tile] = !ended;
      break;
    }
    if (length < 12 || length > end - at) {
      broken[tile] = true;
      walk.cut = true;
      break;
    }
    parts.push_back({at, at + length, tile});
    at += length;
  }
  walk.whole.assign(tiles, false);
  for (size_t tile = 0; tile < tiles; ++tile) {
    // A tile whose number of tile-parts is not told may have more to come
    // where the field is cut after its last one.
    const bool last = !parts.empty() && parts.back().tile == tile;
    walk.whole[tile] =
        walk.parts[tile] > 0 && !broken[tile] &&
        (expected[tile] != 0 ? walk.parts[tile] == expected[tile] : !(walk.cut && last));
  }
  for (const Piece& part : parts) {
    if (walk.whole[part.tile]) walk.kept.emplace_back(part.start, part.end);
  }
  return walk;
}

// The codestream of the whole tiles alone, ended as a codestream ends (a
// JP2 file's boxes before it kept, its box then running to the end):
// decoded, it gives the lines above the first tile that is not whole.
std::vector<uint8_t> wholeTilesOf(std::span<const uint8_t> field, const Jpeg2000Size& size,
                                  const TileWalk& walk) {
  std::vector<uint8_t> bytes;
  if (size.codestreamStart != 0) {
    bytes.assign(field.begin(), field.begin() + ptrdiff_t(size.boxStart));
    const uint8_t box[8] = {0, 0, 0, 0, 'j', 'p', '2', 'c'};
    bytes.insert(bytes.end(), box, box + 8);
  }
  const std::span<const uint8_t> codestream =
      field.subspan(size.codestreamStart, size.codestreamEnd - size.codestreamStart);
  bytes.insert(bytes.end(), codestream.begin(), codestream.begin() + ptrdiff_t(walk.headerEnd));
  for (const auto& [start, end] : walk.kept) {
    bytes.insert(bytes.end(), codestream.begin() + ptrdiff_t(start),
                 codestream.begin() + ptrdiff_t(end));
  }
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);  // EOC
  return bytes;
}

// Where tile `index` is: its columns and lines in the picture, from 1.
std::string placeOf(const Jpeg2000Size& size, uint32_t index) {
  const uint64_t across = ceilingOf(size.x1 - size.tileX0, size.tileWidth);
  const uint64_t left = size.tileX0 + index % across * size.tileWidth;
  const uint64_t top = size.tileY0 + index / across * size.tileHeight;
  const uint64_t x0 = std::max<uint64_t>(size.x0, left) - size.x0;
  const uint64_t y0 = std::max<uint64_t>(size.y0, top) - size.y0;
  const uint64_t x1 = std::min<uint64_t>(size.x1, left + size.tileWidth) - size.x0;
  const uint64_t y1 = std::min<uint64_t>(size.y1, top + size.tileHeight) - size.y0;
  return "the tile of columns " + std::to_string(x0 + 1) + " to " + std::to_string(x1) +
         ", lines " + std::to_string(y0 + 1) + " to " + std::to_string(y1);
}

using Jpeg2000Image = std::unique_ptr<opj_image_t, void (*)(opj_image_t*)>;

// `bytes` decoded whole by OpenJPEG, its one component of the segment's
// shape; nothing, with the problem given to `out`, where it is not.
Jpeg2000Image decodeWithOpenJpeg(std::span<const uint8_t> bytes, bool jp2, const char* kind,
                                 const SegmentShape& shape, const Jpeg2000Size& size,
                                 LineOut& out) {
  using Codec = std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)>;
  using Stream = std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)>;
  Jpeg2000Image none(nullptr, opj_image_destroy);
  Jpeg2000Errors errors;
  auto failed = [&]() {
    if (errors.outOfMemory) out.ranOutOfMemory();
    out.fail(codecProblem(kind, errors.first.c_str()));
    return Jpeg2000Image(nullptr, opj_image_destroy);
  };
  MemoryInput input{bytes, 0};
  Codec codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K), opj_destroy_codec);
  Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE), opj_stream_destroy);
  if (!codec || !stream) {
    out.ranOutOfMemory();
    out.fail(codecProblem(kind, "out of memory"));
    return none;
  }
  opj_set_error_handler(codec.get(), keepError, &errors);
  opj_set_warning_handler(codec.get(), ignoreMessage, nullptr);
  opj_set_info_handler(codec.get(), ignoreMessage, nullptr);
  opj_stream_set_read_function(stream.get(), readMemory);
  opj_stream_set_skip_function(stream.get(), skipMemory);
  opj_stream_set_seek_function(stream.get(), seekMemory);
  opj_stream_set_user_data(stream.get(), &input, nullptr);
  opj_stream_set_user_data_length(stream.get(), bytes.size());
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters)) return failed();
#if OPJ_VERSION_MAJOR > 2 || (OPJ_VERSION_MAJOR == 2 && OPJ_VERSION_MINOR >= 5)
  // A codestream cut short is an error, not a picture with its end missing.
  opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
#endif
  opj_image_t* header = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &header)) {
    if (header) opj_image_destroy(header);
    return failed();
  }
  Jpeg2000Image image(header, opj_image_destroy);
  // OpenJPEG's own view of the header, as the SIZ read before gave it.
  if (image->numcomps != 1) {
    out.fail(colourProblem(kind, static_cast<int>(image->numcomps)));
    return none;
  }
  const opj_image_comp_t& header0 = image->comps[0];
  uint32_t columns = image->x1 - image->x0, lines = image->y1 - image->y0;
  if (header0.dx != 1 || header0.dy != 1 || image->x1 < image->x0 || image->y1 < image->y0 ||
      columns != shape.columns || lines != shape.lines || image->x0 != size.x0 ||
      image->y0 != size.y0) {
    out.fail(sizeProblem(kind, columns, lines, shape));
    return none;
  }
  if (header0.sgnd || header0.prec < 1 || header0.prec > 16 ||
      depthClass(static_cast<int>(header0.prec)) != depthClass(shape.bitsPerPixel)) {
    out.fail(depthProblem(kind, static_cast<int>(header0.prec), shape) +
             (header0.sgnd ? ", signed" : ""));
    return none;
  }
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    return failed();
  }
  const opj_image_comp_t& decoded = image->comps[0];
  if (decoded.data == nullptr || decoded.w != shape.columns || decoded.h != shape.lines) {
    out.fail(codecProblem(kind, "no samples"));
    return none;
  }
  return image;
}

void decodeJpeg2000(std::span<const uint8_t> field, const SegmentShape& shape, bool jp2,
                    LineOut& out) {
  const char* kind = jp2 ? "JP2" : "JPEG 2000 codestream";
  std::string problem;
  const std::optional<Jpeg2000Size> size = readJpeg2000Size(field, jp2, kind, problem);
  if (!size) return out.fail(problem);
  problem = jpeg2000Misfit(*size, shape, kind);
  if (!problem.empty()) return out.fail(problem);
  const size_t across = ceilingOf(size->x1 - size->tileX0, size->tileWidth);
  const size_t down = ceilingOf(size->y1 - size->tileY0, size->tileHeight);
  const TileWalk walk =
      walkTiles(field.subspan(size->codestreamStart, size->codestreamEnd - size->codestreamStart),
                across * down);
  uint32_t lines = shape.lines;
  std::vector<uint8_t> wholeTiles;
  std::span<const uint8_t> bytes = field;
  if (walk.walked && !walk.allWhole()) {
    // The lines above the first tile that is not whole, from the tiles
    // that are; the problem says where it is.
    const uint32_t first = static_cast<uint32_t>(
        std::find(walk.whole.begin(), walk.whole.end(), false) - walk.whole.begin());
    const uint64_t top = size->tileY0 + uint64_t{first / across} * size->tileHeight;
    if (first < walk.whole.size()) {
      lines = static_cast<uint32_t>(std::max<uint64_t>(top, size->y0) - size->y0);
      const std::string place = placeOf(*size, first);
      problem = codecProblem(kind, (walk.parts[first] != 0 ? place + " is cut short"
                                    : walk.cut             ? "cut short before " + place
                                                           : place + " is missing")
                                       .c_str());
    } else {
      // Cut after its last tile: every line is there, but not the
      // codestream's end.
      problem = codecProblem(kind, "cut short after its last tile");
    }
    if (walk.cut) {
      wholeTiles = wholeTilesOf(field, *size, walk);
      bytes = wholeTiles;
    }
  }
  if (lines > 0) {
    Jpeg2000Image image = decodeWithOpenJpeg(bytes, jp2, kind, shape, *size, out);
    if (!image) return;
    wholeTiles = std::vector<uint8_t>();
    const OPJ_INT32* samples = image->comps[0].data;
    for (uint32_t line = 0; line < lines; ++line) {
      if (!out.handWide(samples + size_t(line) * shape.columns)) return;
    }
  }
  if (!problem.empty()) out.fail(problem);
}

// --- PNG, through libpng ---

enum class PngStage { ok, codecError, refused };

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = {};
  std::span<const uint8_t> bytes;
  size_t position = 0;
  // The header, once read.
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0, passes = 1;
  size_t rowBytes = 0;
  bool greyPalette = false;
  uint8_t palette[256] = {};  // each index's grey
  // Where the rows go: one row, or the whole segment for an interlaced
  // picture (its passes each fill the whole of it).
  uint8_t* rows = nullptr;
  LineOut* out = nullptr;
  bool outOfMemory = false;  // an allocation of libpng's (or zlib's, through it) failed
};

#ifdef PNG_USER_MEM_SUPPORTED
png_voidp pngMalloc(png_structp png, png_alloc_size_t size) {
  void* memory = std::malloc(size);
  if (!memory) static_cast<PngJob*>(png_get_mem_ptr(png))->outOfMemory = true;
  return memory;
}

void pngFree(png_structp, png_voidp memory) { std::free(memory); }
#endif

void pngFail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep data, size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->bytes.size() - job->position < size) png_error(png, "cut short");
  std::memcpy(data, job->bytes.data() + job->position, size);
  job->position += size;
}

// Reads the header and sets the transformations: grey samples of less than
// 8 bits unpacked one a byte, nothing else changed.
PngStage readPngHeader(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return PngStage::codecError;
  png_set_read_fn(job->png, job, pngRead);
  png_set_user_limits(job->png, 0xFFFF, 0xFFFF);
  png_read_info(job->png, job->info);
  png_get_IHDR(job->png, job->info, &job->width, &job->height, &job->depth, &job->colourType,
               &job->interlace, nullptr, nullptr);
  if (job->colourType == PNG_COLOR_TYPE_PALETTE) {
    png_colorp entries = nullptr;
    int count = 0;
    job->greyPalette = png_get_PLTE(job->png, job->info, &entries, &count) != 0 && count > 0;
    for (int i = 0; i < count && i < 256; ++i) {
      if (entries[i].red != entries[i].green || entries[i].red != entries[i].blue) {
        job->greyPalette = false;
      }
      job->palette[i] = entries[i].red;
    }
  }
  if (job->depth < 8) png_set_packing(job->png);
  job->passes = png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  job->rowBytes = png_get_rowbytes(job->png, job->info);
  return PngStage::ok;
}

bool handPngRow(PngJob* job, const uint8_t* row) {
  if (job->colourType == PNG_COLOR_TYPE_PALETTE) {
    uint16_t* samples = job->out->samples();
    for (png_uint_32 i = 0; i < job->width; ++i) samples[i] = job->palette[row[i]];
    return job->out->hand();
  }
  return job->depth == 16 ? job->out->handBigEndian(row) : job->out->handBytes(row);
}

PngStage readPngRows(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return PngStage::codecError;
  if (job->passes == 1) {
    for (png_uint_32 line = 0; line < job->height; ++line) {
      png_read_row(job->png, job->rows, nullptr);
      if (!handPngRow(job, job->rows)) return PngStage::refused;
    }
    png_read_end(job->png, nullptr);
    return PngStage::ok;
  }
  for (int pass = 0; pass < job->passes; ++pass) {
    for (png_uint_32 line = 0; line < job->height; ++line) {
      png_read_row(job->png, job->rows + job->rowBytes * line, nullptr);
    }
  }
  png_read_end(job->png, nullptr);
  for (png_uint_32 line = 0; line < job->height; ++line) {
    if (!handPngRow(job, job->rows + job->rowBytes * line)) return PngStage::refused;
  }
  return PngStage::ok;
}

void decodePng(std::span<const uint8_t> field, const SegmentShape& shape, LineOut& out) {
  auto job = std::make_unique<PngJob>();
  job->bytes = field;
  job->out = &out;
#ifdef PNG_USER_MEM_SUPPORTED
  job->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, job.get(), pngFail, pngWarning,
                                      job.get(), pngMalloc, pngFree);
#else
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), pngFail, pngWarning);
#endif
  if (job->png) job->info = png_create_info_struct(job->png);
  struct Release {
    PngJob* job;
    ~Release() { png_destroy_read_struct(&job->png, &job->info, nullptr); }
  } release{job.get()};
  auto failed = [&]() {
    if (job->outOfMemory) out.ranOutOfMemory();
    out.fail(codecProblem("PNG", job->message));
  };
  if (!job->info) {
    out.ranOutOfMemory();
    return out.fail(codecProblem("PNG", "out of memory"));
  }
  if (readPngHeader(job.get()) != PngStage::ok) return failed();
  bool grey = job->colourType == PNG_COLOR_TYPE_GRAY ||
              (job->colourType == PNG_COLOR_TYPE_PALETTE && job->greyPalette);
  if (!grey) {
    int channels = png_get_channels(job->png, job->info);
    return out.fail(job->colourType == PNG_COLOR_TYPE_PALETTE
                        ? std::string("a PNG of a colour palette, not a grey one")
                        : colourProblem("PNG", channels));
  }
  if (job->width != shape.columns || job->height != shape.lines) {
    return out.fail(sizeProblem("PNG", job->width, job->height, shape));
  }
  int depth = job->colourType == PNG_COLOR_TYPE_PALETTE ? 8 : job->depth;
  if (depthClass(depth) != depthClass(shape.bitsPerPixel)) {
    return out.fail(depthProblem("PNG", depth, shape));
  }
  size_t expectedRowBytes = size_t(shape.columns) * (job->depth == 16 ? 2 : 1);
  if (job->rowBytes != expectedRowBytes) return out.fail(codecProblem("PNG", "unexpected rows"));
  if (job->passes != 1 && uint64_t{job->rowBytes} * job->height > kMostWholeSegmentBytes) {
    return out.fail(tooLargeProblem("PNG", "an interlaced picture", job->width, job->height));
  }
  std::vector<uint8_t> rows(job->rowBytes * (job->passes == 1 ? 1 : job->height));
  job->rows = rows.data();
  if (readPngRows(job.get()) == PngStage::codecError) return failed();
}

// --- Raw pixels ---

uint64_t rawBytes(const SegmentShape& shape) {
  return uint64_t(shape.columns) * shape.lines * (shape.bitsPerPixel <= 8 ? 1 : 2);
}

void decodeRaw(std::span<const uint8_t> field, const SegmentShape& shape, LineOut& out) {
  size_t bytesPerPixel = shape.bitsPerPixel <= 8 ? 1 : 2;
  uint64_t lineBytes = uint64_t(shape.columns) * bytesPerPixel;
  uint64_t expected = rawBytes(shape);
  if (field.size() != expected) {
    return out.fail("a raw field of " + std::to_string(field.size()) + " bytes, where " +
                    dimensions(shape.columns, shape.lines) + " pixels of " +
                    std::to_string(shape.bitsPerPixel) + " bits take " + std::to_string(expected));
  }
  for (uint16_t line = 0; line < shape.lines; ++line) {
    const uint8_t* row = field.data() + lineBytes * line;
    if (!(bytesPerPixel == 1 ? out.handBytes(row) : out.handBigEndian(row))) return;
  }
}

void decodeAs(PictureKind kind, std::span<const uint8_t> field, const SegmentShape& shape,
              LineOut& out) {
  switch (kind) {
    case PictureKind::jpeg:
      return decodeJpeg(field, shape, out);
    case PictureKind::jpeg2000:
      return decodeJpeg2000(field, shape, false, out);
    case PictureKind::jp2:
      return decodeJpeg2000(field, shape, true, out);
    case PictureKind::png:
      return decodePng(field, shape, out);
    case PictureKind::none:
      return decodeRaw(field, shape, out);
  }
}

DecodeResult finish(DecodeResult& result, const SegmentShape& shape, LineOut& out) {
  if (result.ok && result.linesDecoded != shape.lines) {
    out.fail("does not decode: " + std::to_string(result.linesDecoded) + " of " +
             std::to_string(shape.lines) + " lines");
  }
  return result;
}

}  // namespace

DecodeResult decodeSegment(std::span<const uint8_t> field, const SegmentShape& shape,
                           const LineSink& sink) {
  DecodeResult result;
  if (shape.columns == 0 || shape.lines == 0 || shape.bitsPerPixel < 1 || shape.bitsPerPixel > 16) {
    result.problem = "the headers give no picture: " + dimensions(shape.columns, shape.lines) +
                     " pixels of " + std::to_string(shape.bitsPerPixel) + " bits";
    return result;
  }
  result.ok = true;
  try {
    LineOut out(shape, sink, result);
    const PictureKind kind =
        shape.uncompressed && field.size() == rawBytes(shape)
            ? PictureKind::none
            : pictureKindOf(field.first(std::min(field.size(), kPictureSignatureBytes)));
    decodeAs(kind, field, shape, out);
    return finish(result, shape, out);
  } catch (const std::bad_alloc&) {
    // The decoder's own buffers (or the sink's): the lines handed on stay.
    result.ok = false;
    result.problem = "does not decode: out of memory";
    result.outOfMemory = true;
    return result;
  }
}

}  // namespace xrit
