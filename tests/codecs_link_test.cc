// The picture codecs that Tovimar links (xrit_codecs: libjpeg-turbo's
// libjpeg API, OpenJPEG, libpng and zlib) decode small grey pictures to the
// expected samples, and refuse a cut stream through their error paths,
// which on Windows run through the static MinGW-w64 libraries. The Linux and
// the Windows builds read the same bytes and must give the same samples; the
// JPEG's samples are those that Linux's libjpeg-turbo decodes (accurate
// integer IDCT, the libjpeg default), so that both systems' pictures agree.
//
// The streams were made once with these codecs on Linux: the JPEG of
// jpegSource, 16 x 16, quality 75, optimised Huffman tables; the JPEG 2000
// codestream of j2kSource, 16 x 8, 10 bits, lossless with 3 resolutions; the
// PNGs of png8Source and png16Source, 8 x 4, without interlacing.

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

// jpeglib.h needs stdio.h before it.
#include <jpeglib.h>
#include <openjpeg.h>
#include <png.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// What each decoder fills in and the tests compare. Samples lie row by row without padding, one
// 16-bit element each whatever the depth, so sample (x, y) is at y * width + x.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  unsigned bits = 0;
  std::vector<std::uint16_t> samples;
};

// libjpeg: its errors jump back out of the decoder.
struct JpegError {
  // Must stay the first member: libjpeg hands back only a pointer to the manager, and jpegFail
  // casts it to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, and its default one ends the process. The jump
// makes the setjmp in decodeJpeg return 1, which leads to its cleanup.
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Takes the place of the handler that prints and counts warnings, so a warning neither writes to
// the test's output nor fails the decode; only error_exit does that.
void jpegQuiet(j_common_ptr, int) {}

// No object with a destructor lives between setjmp and a jump.
bool decodeJpeg(std::span<const std::uint8_t> bytes, Picture& picture) {
  // Zeroed so that the cleanup after a jump finds a null memory manager, which
  // jpeg_destroy_decompress accepts, even if creating the decoder is what failed.
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  // Set after jpeg_std_error, which fills in every handler and would overwrite these two.
  error.manager.error_exit = jpegFail;
  error.manager.emit_message = jpegQuiet;
  // Armed before the first libjpeg call that can fail. An empty input, for one, already raises an
  // error in jpeg_mem_src.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  // The source keeps a pointer to the bytes and does not copy them, so they must stay in place
  // until the decoder is destroyed.
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Output settings belong between these two calls: jpeg_read_header resets them to defaults, and
  // jpeg_start_decompress fixes them. JDCT_ISLOW is the accurate integer transform that the
  // samples in kJpegDecoded depend on.
  info.out_color_space = JCS_GRAYSCALE;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  picture.width = info.output_width;
  picture.height = info.output_height;
  picture.bits = 8;
  // The vector is the caller's, so a later jump out of libjpeg leaves its destructor to run as
  // usual.
  picture.samples.resize(std::size_t{picture.width} * picture.height);
  // The row comes from libjpeg's own image pool, which is released with the decoder. Nothing here
  // has to free it, on success or after a jump.
  JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                             info.output_width, 1);
  while (info.output_scanline < info.output_height) {
    // Read before the call below, which moves output_scanline on to the next row.
    const std::size_t line = info.output_scanline;
    jpeg_read_scanlines(&info, row, 1);
    std::copy_n(row[0], picture.width, picture.samples.begin() + line * picture.width);
  }
  // Valid only once every row has been read; libjpeg treats an earlier call as an error.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// OpenJPEG reads a codestream from memory through these.
struct MemoryStream {
  // Read position in bytes, never past bytes.size(): the read callbacks subtract it from the size,
  // and an unsigned difference would wrap if it were larger.
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// Gives as much as is left, which may be less than asked: for a 20-byte stream and a larger
// request it returns 20, and the next call returns -1, OpenJPEG's mark for the end of the stream.
OPJ_SIZE_T j2kRead(void* buffer, OPJ_SIZE_T size, void* data) {
  auto& stream = *static_cast<MemoryStream*>(data);
  const std::size_t count = std::min<std::size_t>(size, stream.bytes.size() - stream.at);
  if (count == 0) {
    return static_cast<OPJ_SIZE_T>(-1);
  }
  std::memcpy(buffer, stream.bytes.data() + stream.at, count);
  stream.at += count;
  return count;
}

// Moves by count, held within the stream, and returns the distance really moved: from 15 in a
// stream of 20, a skip of 10 stops at 20 and returns 5.
OPJ_OFF_T j2kSkip(OPJ_OFF_T count, void* data) {
  auto& stream = *static_cast<MemoryStream*>(data);
  const auto at = static_cast<OPJ_OFF_T>(stream.at);
  const OPJ_OFF_T to =
      std::clamp<OPJ_OFF_T>(at + count, 0, static_cast<OPJ_OFF_T>(stream.bytes.size()));
  stream.at = static_cast<std::size_t>(to);
  return to - at;
}

// A target outside the stream is refused and leaves the position as it was; the end itself is a
// valid target.
OPJ_BOOL j2kSeek(OPJ_OFF_T to, void* data) {
  auto& stream = *static_cast<MemoryStream*>(data);
  if (to < 0 || static_cast<std::size_t>(to) > stream.bytes.size()) {
    return OPJ_FALSE;
  }
  stream.at = static_cast<std::size_t>(to);
  return OPJ_TRUE;
}

bool decodeJ2k(std::span<const std::uint8_t> bytes, Picture& picture) {
  // Declared before the stream, which holds a pointer to it, so that it is destroyed after it.
  MemoryStream memory{bytes};
  std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> stream(
      opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE), opj_stream_destroy);
  // OPJ_CODEC_J2K expects a bare codestream, not one wrapped in a JP2 file.
  std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec(
      opj_create_decompress(OPJ_CODEC_J2K), opj_destroy_codec);
  if (!stream || !codec) {
    return false;
  }
  // The null is the function that would free the user data: memory is a local object, so the
  // stream must not release it.
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  // OpenJPEG works out from this length how many bytes are left, so it has to match what j2kRead
  // can deliver.
  opj_stream_set_user_data_length(stream.get(), bytes.size());
  opj_stream_set_read_function(stream.get(), j2kRead);
  opj_stream_set_skip_function(stream.get(), j2kSkip);
  opj_stream_set_seek_function(stream.get(), j2kSeek);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* raw = nullptr;
  if (!opj_setup_decoder(codec.get(), &parameters) ||
      !opj_read_header(stream.get(), codec.get(), &raw)) {
    // The image has no owner yet at this point, so it is released by hand. It may still be null,
    // which opj_image_destroy accepts.
    opj_image_destroy(raw);
    return false;
  }
  std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)> image(raw, opj_image_destroy);
  // The tests run in order: the component count is looked at only after a full decode, and
  // comps[0] below relies on there being exactly one.
  if (!opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get()) || image->numcomps != 1) {
    return false;
  }
  const opj_image_comp_t& grey = image->comps[0];
  picture.width = grey.w;
  picture.height = grey.h;
  picture.bits = grey.prec;
  // OpenJPEG keeps each sample in 32 bits and assign narrows it to 16. The ten-bit samples here
  // reach at most 1023, so nothing is lost.
  picture.samples.assign(grey.data, grey.data + std::size_t{grey.w} * grey.h);
  return true;
}

// libpng: its errors jump back out of png_read_*, after reading from memory.
void pngRead(png_structp png, png_bytep buffer, std::size_t size) {
  // libpng wants exactly size bytes and has no way to be told of fewer, so a short stream has to
  // end in png_error. That call does not return, and the copy below is never reached with too
  // little data.
  auto& stream = *static_cast<MemoryStream*>(png_get_io_ptr(png));
  if (size > stream.bytes.size() - stream.at) {
    png_error(png, "the stream ends early");
  }
  std::memcpy(buffer, stream.bytes.data() + stream.at, size);
  stream.at += size;
}

// libpng requires that its error function does not return. The jump lands at the setjmp in
// decodePng, which destroys the structs and reports failure.
[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void pngQuiet(png_structp, png_const_charp) {}

// Everything decodePng uses across a jump. It is created before setjmp, so the jump does not leave
// its scope and the row buffer is still freed by its destructor.
struct PngRead {
  MemoryStream memory;
  Bytes row;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

bool decodePng(std::span<const std::uint8_t> bytes, Picture& picture) {
  PngRead read;
  read.memory.bytes = bytes;
  // Returns null if the library does not match the version of the header compiled in, or if there
  // is no memory.
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (read.png == nullptr) {
    return false;
  }
  read.info = png_create_info_struct(read.png);
  // The jump point is set only once the info struct exists, and both failures share one cleanup;
  // png_destroy_read_struct accepts an info pointer that is null. It must come before the first
  // png_read call, as errors in those jump here.
  if (read.info == nullptr || setjmp(png_jmpbuf(read.png)) != 0) {
    png_destroy_read_struct(&read.png, &read.info, nullptr);
    return false;
  }
  png_set_read_fn(read.png, &read.memory, pngRead);
  png_read_info(read.png, read.info);
  // The loop below takes one sample per pixel and one png_read_row per line. Colour, alpha or a
  // palette would break the first, and interlacing, which needs several passes, the second.
  if (png_get_color_type(read.png, read.info) != PNG_COLOR_TYPE_GRAY ||
      png_get_interlace_type(read.png, read.info) != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&read.png, &read.info, nullptr);
    return false;
  }
  picture.width = png_get_image_width(read.png, read.info);
  picture.height = png_get_image_height(read.png, read.info);
  picture.bits = png_get_bit_depth(read.png, read.info);
  picture.samples.clear();
  // Bytes, not samples: a row of 8 pixels takes 8 bytes at 8 bits and 16 bytes at 16 bits.
  read.row.resize(png_get_rowbytes(read.png, read.info));
  for (unsigned line = 0; line < picture.height; ++line) {
    png_read_row(read.png, read.row.data(), nullptr);
    for (unsigned x = 0; x < picture.width; ++x) {
      // Sixteen-bit samples come big-endian.
      picture.samples.push_back(picture.bits == 16 ? static_cast<std::uint16_t>(
                                                         read.row[2 * x] << 8 | read.row[2 * x + 1])
                                                   : read.row[x]);
    }
  }
  // Reads on to the end of the file, so damage after the last row also fails the decode.
  png_read_end(read.png, nullptr);
  png_destroy_read_struct(&read.png, &read.info, nullptr);
  return true;
}

// The pictures the streams were made from.
std::uint16_t jpegSource(unsigned x, unsigned y) {
  // The mask makes the drawing wrap: at (15, 4) the sum is 195 + 44 + 36 = 275, which gives 19.
  return static_cast<std::uint16_t>((x * 13 + y * 11 + ((x * y) % 7) * 9) & 0xFF);
}
std::uint16_t j2kSource(unsigned x, unsigned y) {
  // The remainder keeps every value within ten bits: at (15, 7) the sum is 2447, which gives 399.
  return static_cast<std::uint16_t>((x * 67 + y * 131 + x * y * 5) % 1024);
}
std::uint16_t png8Source(unsigned x, unsigned y) {
  // Wraps at 256 as well: at (7, 3) the sum is 259 + 213 = 472, which gives 216.
  return static_cast<std::uint16_t>((x * 37 + y * 71) & 0xFF);
}
std::uint16_t png16Source(unsigned x, unsigned y) {
  // Ten-bit values, as a HimawariCast picture has, and one with both bytes set.
  return x == 7 && y == 3 ? 0xABCD : static_cast<std::uint16_t>((x * 131 + y * 257) % 1024);
}

// Goes through the rows in the same order as the decoders fill Picture::samples, so the two
// vectors compare directly. In the 8 x 4 pictures, (7, 3) is the last sample, number 31.
std::vector<std::uint16_t> drawn(unsigned width, unsigned height,
                                 std::uint16_t (*source)(unsigned, unsigned)) {
  std::vector<std::uint16_t> samples;
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      samples.push_back(source(x, y));
    }
  }
  return samples;
}

// Tied to kJpegDecoded, which is compared sample for sample: replace one and the other has to be
// made anew.
const Bytes kJpeg = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
    0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08,
    0x07, 0x07, 0x07, 0x09, 0x09, 0x08, 0x0a, 0x0c, 0x14, 0x0d, 0x0c, 0x0b, 0x0b, 0x0c, 0x19, 0x12,
    0x13, 0x0f, 0x14, 0x1d, 0x1a, 0x1f, 0x1e, 0x1d, 0x1a, 0x1c, 0x1c, 0x20, 0x24, 0x2e, 0x27, 0x20,
    0x22, 0x2c, 0x23, 0x1c, 0x1c, 0x28, 0x37, 0x29, 0x2c, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1f, 0x27,
    0x39, 0x3d, 0x38, 0x32, 0x3c, 0x2e, 0x33, 0x34, 0x32, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x10,
    0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x04, 0x05, 0xff, 0xc4,
    0x00, 0x23, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x04, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x11, 0x06, 0x12, 0x22, 0x21, 0x32, 0x51, 0x61,
    0x81, 0xa1, 0xf0, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0xc5, 0xd3, 0x1a,
    0x7a, 0x9a, 0x3a, 0x34, 0xe1, 0x11, 0x73, 0x1f, 0x80, 0xc4, 0x92, 0x3e, 0xb1, 0xfb, 0xd2, 0xb9,
    0xa7, 0xb7, 0xe9, 0xad, 0x31, 0x5d, 0x75, 0x95, 0x69, 0x4a, 0xd2, 0x42, 0x5c, 0x2b, 0xc8, 0xa8,
    0x24, 0x61, 0xda, 0x37, 0xf5, 0xc1, 0x63, 0x85, 0x1e, 0xdb, 0x18, 0xf3, 0x3d, 0xa2, 0x0b, 0x5d,
    0x96, 0xd1, 0x1c, 0xf7, 0x0a, 0xca, 0x7a, 0x38, 0x59, 0x44, 0x62, 0x59, 0xdc, 0x44, 0x85, 0x8a,
    0x92, 0x41, 0x66, 0xc0, 0x27, 0x00, 0x9f, 0x8f, 0x47, 0x22, 0xd5, 0x97, 0x2a, 0xdd, 0x67, 0x72,
    0x15, 0xf5, 0xe1, 0xca, 0x16, 0x40, 0x00, 0x8b, 0x8c, 0x4b, 0xc3, 0x2a, 0xa7, 0x68, 0x3b, 0x32,
    0xa4, 0xaa, 0x9c, 0xe3, 0x71, 0xea, 0xcc, 0xcc, 0xc7, 0xff, 0xd9};

// What libjpeg-turbo 2.1.5 on Linux decodes kJpeg to.
// clang-format off
const std::vector<std::uint16_t> kJpegDecoded = {
      0,  22,  23,  41,  52,  67,  82,  84, 105, 123, 124, 132, 177, 156, 187, 198,
     19,  26,  58,  75, 103, 114, 145, 109, 128, 140, 169, 205, 201, 238, 190, 216,
     23,  52,  78, 119,  83, 124, 142, 112, 139, 192, 207, 177, 186, 230, 230, 232,
     40,  69, 115, 100, 112, 108, 152, 118, 163, 185, 171, 215, 214, 242, 217, 242,
     43,  98,  83, 114, 125, 166, 149, 141, 197, 176, 246, 197, 251, 240, 208,  26,
     57, 107, 119, 104, 163, 148, 152, 143, 205, 178, 185, 254, 246, 239, 255,  31,
     73, 130, 129, 144, 139, 148, 146, 160, 223, 247, 228, 237, 247, 238, 241,  64,
     73,  92, 106, 118, 130, 138, 167, 161, 180, 186, 213, 215, 235, 251,   0,  20,
     97, 101, 128, 158, 171, 202, 214, 178, 196, 227, 247,  17,  36,  59,  10,  36,
     92, 150, 169, 181, 163, 186, 218, 195, 221, 255,  28, 241,   9,  58,  21,  65,
    100, 145, 191, 158, 220, 179, 239, 191, 247,  22,  14,  45,  25,  81,  19,  72,
    132, 183, 142, 202, 194, 249, 213, 223,   8, 248,  18,  30,  70,  56,  49, 101,
    127, 165, 206, 185, 243, 230, 226, 225,  21,  15,  26,  86,  49,  82,  48, 126,
    156, 208, 223, 203, 224, 230, 228, 231,  52,  45,  66,  39,  69,  70,  67, 131,
    143, 188, 161, 202, 215, 203, 239, 249,   4,   0,  14,  59,  54,  56,  96,  81,
    162, 188, 214, 234, 252,  20,  51,   0,  17,  64,  65,  83, 119, 132,  80, 120};
// clang-format on

const Bytes kJ2k = {
    0xff, 0x4f, 0xff, 0x51, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x01, 0x01, 0xff, 0x52, 0x00,
    0x0c, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x04, 0x04, 0x00, 0x01, 0xff, 0x5c, 0x00, 0x0a, 0x40,
    0x50, 0x58, 0x58, 0x60, 0x58, 0x58, 0x60, 0xff, 0x64, 0x00, 0x25, 0x00, 0x01, 0x43, 0x72, 0x65,
    0x61, 0x74, 0x65, 0x64, 0x20, 0x62, 0x79, 0x20, 0x4f, 0x70, 0x65, 0x6e, 0x4a, 0x50, 0x45, 0x47,
    0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x32, 0x2e, 0x35, 0x2e, 0x30, 0xff, 0x90,
    0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0xa0, 0x00, 0x01, 0xff, 0x93, 0xcf, 0xcc, 0x30, 0x06,
    0xdf, 0x42, 0x1a, 0xc3, 0x33, 0x99, 0x7d, 0x57, 0x81, 0xe4, 0x6f, 0xc7, 0xe6, 0x19, 0x3f, 0x60,
    0xd8, 0xfd, 0x82, 0xc0, 0x16, 0xcd, 0xaa, 0xe4, 0x17, 0x8a, 0x27, 0x6e, 0x70, 0x80, 0xa9, 0x53,
    0x0f, 0xdc, 0x09, 0xd9, 0x39, 0xfc, 0xf8, 0xb9, 0x9a, 0xf3, 0x27, 0xc1, 0x7f, 0x18, 0x8f, 0xd7,
    0x83, 0x4f, 0x4d, 0x20, 0x6c, 0x4d, 0xd1, 0x04, 0xc7, 0xe6, 0x39, 0x3f, 0x62, 0x08, 0xfd, 0x84,
    0x40, 0x1a, 0x41, 0x64, 0xfc, 0xfc, 0x8f, 0x14, 0xc6, 0x22, 0xae, 0x4c, 0xc0, 0xd1, 0xc1, 0x58,
    0x06, 0x74, 0x64, 0x45, 0xd4, 0x94, 0x53, 0x2d, 0xfa, 0xa1, 0x99, 0x31, 0xd7, 0x1a, 0x7c, 0x08,
    0xef, 0x65, 0x87, 0x7a, 0x57, 0x25, 0x4d, 0x66, 0xb5, 0x80, 0x68, 0x1a, 0xf9, 0x91, 0xbf, 0xa0,
    0x0e, 0x48, 0x60, 0xc5, 0x40, 0xd2, 0xb6, 0xbc, 0xd7, 0x02, 0xce, 0x2c, 0xbf, 0x03, 0x37, 0xee,
    0xce, 0x6c, 0x02, 0xc0, 0x0a, 0xe0, 0xf1, 0x30, 0x1e, 0xaf, 0x37, 0xdf, 0x33, 0x67, 0xff, 0xd9};

// Lossless, so it is checked against png8Source itself; a change to that formula needs a new
// stream here.
const Bytes kPng8 = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                     0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x08, 0x00,
                     0x00, 0x00, 0x00, 0x96, 0xa6, 0x21, 0x2c, 0x00, 0x00, 0x00, 0x1d, 0x49, 0x44,
                     0x41, 0x54, 0x08, 0x99, 0x63, 0x64, 0x50, 0x85, 0x00, 0x46, 0x77, 0x28, 0x83,
                     0xc5, 0x5d, 0x55, 0x55, 0x55, 0xd5, 0x5d, 0x55, 0x95, 0xf1, 0x2a, 0x54, 0x04,
                     0x00, 0x5b, 0xb3, 0x05, 0x99, 0x75, 0x9f, 0x54, 0x73, 0x00, 0x00, 0x00, 0x00,
                     0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Holds the samples of png16Source. The one with both bytes set shows that the upper bits survive,
// since the ten-bit values never go above 3 in their high byte.
const Bytes kPng16 = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49,
                      0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x10, 0x00,
                      0x00, 0x00, 0x00, 0xc6, 0x36, 0xfd, 0x6f, 0x00, 0x00, 0x00, 0x2e, 0x49, 0x44,
                      0x41, 0x54, 0x08, 0x99, 0x63, 0x60, 0x60, 0x60, 0x68, 0x66, 0x64, 0x63, 0xec,
                      0x64, 0xe2, 0x61, 0xea, 0x67, 0x16, 0x62, 0x9e, 0xca, 0xc2, 0xc8, 0xc8, 0xc0,
                      0x08, 0xc3, 0x7f, 0x19, 0x19, 0x18, 0x59, 0x90, 0x39, 0x8c, 0x30, 0x81, 0xbf,
                      0x70, 0x55, 0x2b, 0xcd, 0x00, 0xd9, 0xdb, 0x06, 0x63, 0x6d, 0x33, 0x56, 0x56,
                      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// One row of the table that the tests loop over. The three decoders share a signature so that the
// same checks serve them all.
struct Case {
  const char* name;
  bool (*decode)(std::span<const std::uint8_t>, Picture&);
  // Only a reference: the stream it names must outlive the case, as the constants above do.
  const Bytes& bytes;
  unsigned width;
  unsigned height;
  unsigned bits;
  // Held by value, because drawn returns a temporary.
  std::vector<std::uint16_t> samples;
};

// Must stay below the constants it uses. Objects in one file are initialised in order, and
// kJpegDecoded is copied here, so a table placed above it would copy a vector not yet constructed.
const Case kCases[] = {
    {"JPEG", decodeJpeg, kJpeg, 16, 16, 8, kJpegDecoded},
    {"JPEG 2000", decodeJ2k, kJ2k, 16, 8, 10, drawn(16, 8, j2kSource)},
    {"PNG 8 bits", decodePng, kPng8, 8, 4, 8, drawn(8, 4, png8Source)},
    {"PNG 16 bits", decodePng, kPng16, 8, 4, 16, drawn(8, 4, png16Source)},
};

TEST(CodecsLink, EachCodecDecodesItsPictureToTheExpectedSamples) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Picture picture;
    // Stops the whole test at the first codec that fails, since its picture would hold nothing
    // worth comparing; the trace names which one it was.
    ASSERT_TRUE(c.decode(c.bytes, picture));
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_EQ(picture.bits, c.bits);
    // Exact for the JPEG too, although it is lossy: it is compared with a recorded decode, not
    // with its drawing.
    EXPECT_EQ(picture.samples, c.samples);
  }
}

// No codec runs here. This checks the recorded constant alone, so a failure points to the test
// data and not to a library.
TEST(CodecsLink, TheJpegSamplesAreThoseOfTheDrawnPictureNearly) {
  // The embedded decode is of the picture drawn, not of another one: lossy
  // by a few steps, except where the drawing wraps from 255 to 0.
  const std::vector<std::uint16_t> source = drawn(16, 16, jpegSource);
  // The loop indexes both vectors with one counter, so a difference in size has to stop the test
  // first.
  ASSERT_EQ(kJpegDecoded.size(), source.size());
  std::size_t near = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Counts samples within 24 of the drawing either way: at (15, 4) the drawing has 19 and the
    // decode 26, which counts. Around a wrap, smoothing can put a sample far from its source, so a
    // miss alone is no failure.
    near += kJpegDecoded[i] + 24 >= source[i] && kJpegDecoded[i] <= source[i] + 24 ? 1 : 0;
  }
  // At least 192 of the 256 samples must be near.
  EXPECT_GE(near, source.size() * 3 / 4);
}

TEST(CodecsLink, ACutStreamIsRefusedThroughTheCodecsErrorPath) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With no bytes, the first read already fails. Twenty are enough to start parsing but too few
    // for a picture: a PNG's signature and header chunk alone take 33.
    for (std::size_t length : {std::size_t{0}, std::size_t{20}}) {
      Picture picture;
      const Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_FALSE(c.decode(cut, picture)) << length << " bytes";
    }
  }
}

}  // namespace
