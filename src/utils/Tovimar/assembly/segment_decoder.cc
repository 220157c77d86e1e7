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
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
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
  JpegStage stage = runJpeg(job.get());
  if (job->created) jpeg_destroy_decompress(&job->decompress);
  switch (stage) {
    case JpegStage::ok:
    case JpegStage::refused:
      return;
    case JpegStage::codecError:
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

// OpenJPEG's first error message, kept for the problem.
void keepError(const char* message, void* user) {
  auto* kept = static_cast<std::string*>(user);
  if (kept->empty() && message) kept->assign(message);
}

void ignoreMessage(const char*, void*) {}

void decodeJpeg2000(std::span<const uint8_t> field, const SegmentShape& shape, bool jp2,
                    LineOut& out) {
  const char* kind = jp2 ? "JP2" : "JPEG 2000 codestream";
  using Codec = std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)>;
  using Stream = std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)>;
  using Image = std::unique_ptr<opj_image_t, void (*)(opj_image_t*)>;
  std::string error;
  MemoryInput input{field, 0};
  Codec codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K), opj_destroy_codec);
  Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE), opj_stream_destroy);
  if (!codec || !stream) return out.fail(codecProblem(kind, "out of memory"));
  opj_set_error_handler(codec.get(), keepError, &error);
  opj_set_warning_handler(codec.get(), ignoreMessage, nullptr);
  opj_set_info_handler(codec.get(), ignoreMessage, nullptr);
  opj_stream_set_read_function(stream.get(), readMemory);
  opj_stream_set_skip_function(stream.get(), skipMemory);
  opj_stream_set_seek_function(stream.get(), seekMemory);
  opj_stream_set_user_data(stream.get(), &input, nullptr);
  opj_stream_set_user_data_length(stream.get(), field.size());
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!opj_setup_decoder(codec.get(), &parameters))
    return out.fail(codecProblem(kind, error.c_str()));
#if OPJ_VERSION_MAJOR > 2 || (OPJ_VERSION_MAJOR == 2 && OPJ_VERSION_MINOR >= 5)
  // A codestream cut short is an error, not a picture with its end missing.
  opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
#endif
  opj_image_t* header = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &header)) {
    if (header) opj_image_destroy(header);
    return out.fail(codecProblem(kind, error.c_str()));
  }
  Image image(header, opj_image_destroy);
  if (image->numcomps != 1) return out.fail(colourProblem(kind, static_cast<int>(image->numcomps)));
  const opj_image_comp_t& header0 = image->comps[0];
  uint32_t columns = image->x1 - image->x0, lines = image->y1 - image->y0;
  if (header0.dx != 1 || header0.dy != 1 || image->x1 < image->x0 || image->y1 < image->y0 ||
      columns != shape.columns || lines != shape.lines) {
    return out.fail(sizeProblem(kind, columns, lines, shape));
  }
  if (header0.sgnd || header0.prec < 1 || header0.prec > 16 ||
      depthClass(static_cast<int>(header0.prec)) != depthClass(shape.bitsPerPixel)) {
    return out.fail(depthProblem(kind, static_cast<int>(header0.prec), shape) +
                    (header0.sgnd ? ", signed" : ""));
  }
  if (uint64_t{columns} * lines * sizeof(OPJ_INT32) > kMostWholeSegmentBytes) {
    return out.fail(tooLargeProblem(kind, "a picture", columns, lines));
  }
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    return out.fail(codecProblem(kind, error.c_str()));
  }
  const opj_image_comp_t& decoded = image->comps[0];
  if (decoded.data == nullptr || decoded.w != shape.columns || decoded.h != shape.lines) {
    return out.fail(codecProblem(kind, "no samples"));
  }
  for (uint32_t line = 0; line < shape.lines; ++line) {
    if (!out.handWide(decoded.data + size_t(line) * shape.columns)) return;
  }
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
};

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
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job.get(), pngFail, pngWarning);
  if (job->png) job->info = png_create_info_struct(job->png);
  struct Release {
    PngJob* job;
    ~Release() { png_destroy_read_struct(&job->png, &job->info, nullptr); }
  } release{job.get()};
  if (!job->info) return out.fail(codecProblem("PNG", "out of memory"));
  if (readPngHeader(job.get()) != PngStage::ok) return out.fail(codecProblem("PNG", job->message));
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
  if (readPngRows(job.get()) == PngStage::codecError) {
    return out.fail(codecProblem("PNG", job->message));
  }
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
  LineOut out(shape, sink, result);
  const PictureKind kind =
      shape.uncompressed && field.size() == rawBytes(shape)
          ? PictureKind::none
          : pictureKindOf(field.first(std::min(field.size(), kPictureSignatureBytes)));
  decodeAs(kind, field, shape, out);
  return finish(result, shape, out);
}

}  // namespace xrit
