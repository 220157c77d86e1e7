/*
 * Draws a picture from formulas and turns RGB or grey pixel buffers into JPEG, JPEG 2000 or PNG
 * bytes and back, wholly in memory. The functions outside the inner namespace choose a codec by
 * PictureKind; when decoding, that kind comes from the first bytes through pictureKind. Colour and
 * grey share one pair of helpers for JPEG and one for JPEG 2000, while PNG has separate code for
 * each, because the grey path needs the file's own bit depth. Library handles are owned by
 * unique_ptr or destroyed before the function returns, and nothing is kept between calls. A
 * refusal by a codec comes back as an empty vector or an empty optional.
 */
#include "picture.h"

#include <openjpeg.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>

namespace xrit::fixtures {

namespace {

using Bytes = std::vector<uint8_t>;

// Channels on the 0 to 255 scale, kept as doubles so that shading does not round;
// drawSamplePicture rounds once at the end.
struct Rgb {
  double r, g, b;
};

// A planet with oceans, land and cloud bands, lit from the left.
Rgb pixel(int px, int py, int width, int height) {
  // The radius comes from the height alone, so the disc stays round at any aspect ratio: at 192 x
  // 128 the centre is (96, 64) and the radius 57.6.
  double cx = width * 0.5, cy = height * 0.5, radius = height * 0.45;
  // Position in units of the radius, so that d2 > 1 means outside the disc.
  double dx = (px - cx) / radius, dy = (py - cy) / radius, d2 = dx * dx + dy * dy;
  if (d2 > 1) {
    // A hash of the position in place of a random generator, so the stars fall on the same pixels
    // each time. Unsigned arithmetic makes the overflow of the products well defined. Pixel (0, 0)
    // hashes to 0 and is therefore a star wherever it lies outside the disc.
    uint32_t hash = static_cast<uint32_t>(px) * 73856093u ^ static_cast<uint32_t>(py) * 19349663u;
    bool star = hash % 157 == 0;
    return star ? Rgb{200, 200, 210} : Rgb{4, 6, 16};
  }
  // Height of the unit sphere above this point. The early return above keeps 1 - d2 from being
  // negative here.
  double dz = std::sqrt(1 - d2);
  // Ambient light plus the dot product of the surface normal (dx, dy, dz) with a light direction
  // from the upper left and front. At the centre this is 0.25 + 0.75 * 0.75 = 0.8125; the floor of
  // 0.08 keeps the night side from going fully black.
  double light = std::clamp(0.25 + 0.75 * (-0.6 * dx - 0.3 * dy + 0.75 * dz), 0.08, 1.0);
  double land = std::sin(dx * 5.1 + std::sin(dy * 3.3)) * std::cos(dy * 4.2 - dx * 1.7);
  Rgb colour = land > 0.35 ? Rgb{70, 130, 55} : Rgb{20, 60, 150};
  double cloud = std::sin(dy * 14 + std::sin(dx * 6) * 1.8);
  // Clouds are tested last so that they cover both land and ocean. At the exact centre land and
  // cloud are both 0, so the pixel is ocean: (20, 60, 150) * 0.8125 gives (16.25, 48.75, 121.875).
  if (cloud > 0.75) colour = Rgb{235, 235, 240};
  return {colour.r * light, colour.g * light, colour.b * light};
}

// --- JPEG, through the TurboJPEG API ---

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// `pixels` (width * height samples of `pixelFormat`) as a JPEG of quality 90.
Bytes compressJpeg(const uint8_t* pixels, int width, int height, int pixelFormat, int subsampling) {
  // unique_ptr does not call its deleter on null, so a failed init needs no clean-up.
  TjHandle handle(tjInitCompress(), tjDestroy);
  if (!handle) return {};
  // A null pointer makes TurboJPEG allocate the output itself; that buffer belongs to the
  // library's allocator and must go back through tjFree, so the bytes are copied out first.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The 0 after the width is the row pitch, meaning rows packed without padding, which is how
  // Image and GreyImage store them.
  int result = tjCompress2(handle.get(), pixels, width, 0, height, pixelFormat, &out, &size,
                           subsampling, 90, 0);
  Bytes bytes;
  if (result == 0) bytes.assign(out, out + size);
  tjFree(out);
  return bytes;
}

// Decoder output before it is known whether it becomes an Image or a GreyImage: 3 bytes a pixel
// for TJPF_RGB, 1 for TJPF_GRAY.
struct JpegPixels {
  int width = 0, height = 0;
  Bytes pixels;
};

// A JPEG's pixels in `pixelFormat`; with `greyOnly`, only a JPEG coded in grey.
std::optional<JpegPixels> decompressJpeg(std::span<const uint8_t> bytes, int pixelFormat,
                                         bool greyOnly) {
  TjHandle handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  JpegPixels image;
  int subsampling = 0, colourspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());
  // The header is read first because it gives the size of the buffer. The colour space is checked
  // here since TurboJPEG would otherwise turn a colour JPEG into grey without complaint.
  if (tjDecompressHeader3(handle.get(), data, bytes.size(), &image.width, &image.height,
                          &subsampling, &colourspace) != 0 ||
      (greyOnly && colourspace != TJCS_GRAY)) {
    return std::nullopt;
  }
  image.pixels.resize(size_t(image.width) * image.height * size_t(tjPixelSize[pixelFormat]));
  // TJFLAG_STOPONWARNING turns damage that the library would paper over, such as data that ends
  // early, into a failure, so a picture that comes back was decoded without a warning.
  if (tjDecompress2(handle.get(), data, bytes.size(), image.pixels.data(), image.width, 0,
                    image.height, pixelFormat, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return image;
}

// TJSAMP_444 keeps the colour channels at full resolution; the loss comes from the quality setting
// alone.
Bytes encodeJpeg(const Image& image) {
  return compressJpeg(image.rgb.data(), image.width, image.height, TJPF_RGB, TJSAMP_444);
}

std::optional<Image> decodeJpeg(std::span<const uint8_t> bytes) {
  std::optional<JpegPixels> decoded = decompressJpeg(bytes, TJPF_RGB, false);
  if (!decoded) return std::nullopt;
  // The pixel buffer is moved, not copied; TJPF_RGB has the same layout as Image::rgb.
  return Image{decoded->width, decoded->height, std::move(decoded->pixels)};
}

// --- JPEG 2000, through OpenJPEG, with streams over memory ---

struct MemoryStream {
  // One direction is in use at a time: out is null when reading, and in is empty when writing.
  Bytes* out = nullptr;         // when writing
  std::span<const uint8_t> in;  // when reading
  // Shared by reads, writes, skips and seeks, as a file offset would be.
  size_t position = 0;
};

// Grows the output only when the write passes its end, so that a write after a seek back
// overwrites in place. The JP2 writer depends on this to fill in a box length once the box is
// complete: 8 bytes at position 4 of a 100-byte output leave it 100 bytes long.
OPJ_SIZE_T writeBytes(void* data, OPJ_SIZE_T size, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  if (stream->out->size() < stream->position + size) stream->out->resize(stream->position + size);
  std::memcpy(stream->out->data() + stream->position, data, size);
  stream->position += size;
  return size;
}

OPJ_SIZE_T readBytes(void* data, OPJ_SIZE_T size, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  // OpenJPEG takes -1, not 0, as the end of the stream. With 10 bytes and position 8, a request
  // for 4 returns 2 and the next one returns -1.
  if (stream->position >= stream->in.size()) return static_cast<OPJ_SIZE_T>(-1);
  size_t n = std::min(size, stream->in.size() - stream->position);
  std::memcpy(data, stream->in.data() + stream->position, n);
  stream->position += n;
  return n;
}

OPJ_OFF_T skipBytes(OPJ_OFF_T count, void* user) {
  auto* stream = static_cast<MemoryStream*>(user);
  // The position may pass the end of the data: a later read then reports the end, and a later
  // write fills the gap with the zeros that resize adds.
  stream->position += static_cast<size_t>(count);
  return count;
}

OPJ_BOOL seekTo(OPJ_OFF_T offset, void* user) {
  static_cast<MemoryStream*>(user)->position = static_cast<size_t>(offset);
  return OPJ_TRUE;
}

using Codec = std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)>;
using Stream = std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)>;
using OpjImage = std::unique_ptr<opj_image_t, void (*)(opj_image_t*)>;

// The stream keeps a pointer to `memory`, so `memory` must outlive it. Both callers declare the
// MemoryStream first, so that it is destroyed after the stream.
Stream memoryStream(MemoryStream& memory, bool input) {
  Stream stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE),
                opj_stream_destroy);
  if (!stream) return stream;
  if (input) {
    opj_stream_set_read_function(stream.get(), readBytes);
    // OpenJPEG works out how many bytes are left from this length, which it cannot learn from the
    // read callback.
    opj_stream_set_user_data_length(stream.get(), memory.in.size());
  } else {
    opj_stream_set_write_function(stream.get(), writeBytes);
  }
  opj_stream_set_skip_function(stream.get(), skipBytes);
  opj_stream_set_seek_function(stream.get(), seekTo);
  // The null is the function that would free the user data; the MemoryStream stays with the
  // caller.
  opj_stream_set_user_data(stream.get(), &memory, nullptr);
  return stream;
}

// `count` components of `precision` bits, component c of pixel i being
// `sample(i, c)`, coded losslessly with `resolutions` resolutions, in tiles
// of `tileWidth` x `tileHeight` where those are not 0 (else one tile).
Bytes encodeComponents(int width, int height, int count, int precision, OPJ_COLOR_SPACE space,
                       const std::function<OPJ_INT32(size_t, int)>& sample, int resolutions,
                       OPJ_CODEC_FORMAT format, int tileWidth = 0, int tileHeight = 0) {
  std::vector<opj_image_cmptparm_t> components(static_cast<size_t>(count));
  for (auto& c : components) {
    // Zero is meant for the fields not set below: no offset and unsigned samples.
    std::memset(&c, 0, sizeof c);
    // A step of 1 in both directions, so each component has a sample for every pixel.
    c.dx = c.dy = 1;
    c.w = static_cast<OPJ_UINT32>(width);
    c.h = static_cast<OPJ_UINT32>(height);
    c.prec = static_cast<OPJ_UINT32>(precision);
  }
  OpjImage picture(opj_image_create(static_cast<OPJ_UINT32>(count), components.data(), space),
                   opj_image_destroy);
  if (!picture) return {};
  // opj_image_create sizes the components but not the image area; the encoder takes the picture's
  // extent from x1 and y1, with the origin left at 0.
  picture->x1 = static_cast<OPJ_UINT32>(width);
  picture->y1 = static_cast<OPJ_UINT32>(height);
  // OpenJPEG holds one plane per component, while the callers hold pixels row by row; `sample`
  // bridges the two.
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    for (int c = 0; c < count; ++c) picture->comps[c].data[i] = sample(i, c);
  }
  opj_cparameters_t parameters;
  // The defaults include the reversible wavelet transform, without which a rate of 0 would not
  // give back the exact samples.
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  parameters.cp_disto_alloc = 1;
  parameters.numresolution = resolutions;
  if (tileWidth > 0 && tileHeight > 0) {
    parameters.tile_size_on = OPJ_TRUE;
    parameters.cp_tdx = tileWidth;
    parameters.cp_tdy = tileHeight;
  }
  Codec codec(opj_create_compress(format), opj_destroy_codec);
  Bytes out;
  MemoryStream memory{&out, {}, 0};
  Stream stream = memoryStream(memory, false);
  // The order is fixed by OpenJPEG: setup, start, encode, end. The null checks come first so that
  // the calls after them are not reached without a codec and a stream. If a step fails, the bytes
  // already written to `out` are dropped, since a partial codestream is of no use.
  if (!codec || !stream || !opj_setup_encoder(codec.get(), &parameters, picture.get()) ||
      !opj_start_compress(codec.get(), picture.get(), stream.get()) ||
      !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
    return {};
  }
  return out;
}

// The decoded picture, or none where it does not decode.
OpjImage decodeComponents(std::span<const uint8_t> bytes, OPJ_CODEC_FORMAT format) {
  // A unique_ptr with a function pointer as its deleter has no default constructor, hence a named
  // empty value for the failure paths.
  OpjImage none(nullptr, opj_image_destroy);
  Codec codec(opj_create_decompress(format), opj_destroy_codec);
  MemoryStream memory{nullptr, bytes, 0};
  Stream stream = memoryStream(memory, true);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (!codec || !stream || !opj_setup_decoder(codec.get(), &parameters)) return none;
  // opj_read_header allocates the image; it is handed to a unique_ptr at once, so that a failure
  // in decoding frees it.
  opj_image_t* raw = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw)) return none;
  OpjImage picture(raw, opj_image_destroy);
  if (!opj_decode(codec.get(), stream.get(), picture.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    return none;
  }
  return picture;
}

// Four resolutions mean three halvings of the picture. The sample callback finds component c of
// pixel i at i * 3 + c, so the third channel of pixel 5 is byte 17.
Bytes encodeJpeg2000(const Image& image, OPJ_CODEC_FORMAT format) {
  return encodeComponents(
      image.width, image.height, 3, 8, OPJ_CLRSPC_SRGB,
      [&](size_t i, int c) { return OPJ_INT32{image.rgb[i * 3 + size_t(c)]}; }, 4, format);
}

std::optional<Image> decodeJpeg2000(std::span<const uint8_t> bytes, OPJ_CODEC_FORMAT format) {
  OpjImage picture = decodeComponents(bytes, format);
  // Grey pictures are refused here; components after the third, such as alpha, are ignored.
  if (!picture || picture->numcomps < 3) return std::nullopt;
  Image image;
  image.width = static_cast<int>(picture->comps[0].w);
  image.height = static_cast<int>(picture->comps[0].h);
  image.rgb.resize(size_t(image.width) * image.height * 3);
  // Gathers the separate component planes back into interleaved RGB.
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
    for (int c = 0; c < 3; ++c) {
      image.rgb[i * 3 + c] = static_cast<uint8_t>(picture->comps[c].data[i]);
    }
  }
  return image;
}

// --- PNG, through libpng's simplified API ---

Bytes encodePng(const Image& image) {
  png_image png;
  // libpng's simplified API requires the structure to be zeroed and its version set before the
  // first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size; the second call writes the file into a
  // buffer of that size and updates `size` to the bytes used.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) return {};
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<Image> decodePng(std::span<const uint8_t> bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  // Set between the two read calls, so that libpng converts whatever the file holds to 8-bit RGB.
  // PNG_IMAGE_SIZE depends on it as well: 3 bytes a pixel.
  png.format = PNG_FORMAT_RGB;
  Image image;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgb.resize(PNG_IMAGE_SIZE(png));
  // With no background colour given, transparent pixels are composed onto the buffer, which resize
  // has zeroed, so they come out over black.
  if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// --- Grey pictures, one component of 1 to 16 bits ---

Bytes encodeGreyJpeg(const GreyImage& image) {
  if (image.bits > 8) return {};
  // Narrows each sample to a byte without scaling: a 4-bit 15 is coded as 15, not 255.
  std::vector<uint8_t> pixels(image.samples.begin(), image.samples.end());
  return compressJpeg(pixels.data(), image.width, image.height, TJPF_GRAY, TJSAMP_GRAY);
}

std::optional<GreyImage> decodeGreyJpeg(std::span<const uint8_t> bytes) {
  std::optional<JpegPixels> decoded = decompressJpeg(bytes, TJPF_GRAY, true);
  if (!decoded) return std::nullopt;
  GreyImage image;
  image.width = decoded->width;
  image.height = decoded->height;
  // The original depth is not in the JPEG, so a picture encoded from fewer bits comes back as 8.
  image.bits = 8;
  image.samples.assign(decoded->pixels.begin(), decoded->pixels.end());
  return image;
}

Bytes encodeGreyJpeg2000(const GreyImage& image, OPJ_CODEC_FORMAT format, int tileWidth = 0,
                         int tileHeight = 0) {
  // As many resolutions as the smaller side (of a tile, where there are
  // tiles) allows, at most 4.
  const int side = std::min(tileWidth > 0 ? std::min(tileWidth, image.width) : image.width,
                            tileHeight > 0 ? std::min(tileHeight, image.height) : image.height);
  // Counts one resolution, plus one for each halving that leaves at least a pixel: a side of 1
  // gives 1, a side of 5 gives 3 (5, 2, 1), and a side of 8 or more gives 4.
  int resolutions = 1;
  while (resolutions < 4 && (side >> resolutions) > 0) ++resolutions;
  return encodeComponents(
      image.width, image.height, 1, image.bits, OPJ_CLRSPC_GRAY,
      [&](size_t i, int) { return OPJ_INT32{image.samples[i]}; }, resolutions, format, tileWidth,
      tileHeight);
}

std::optional<GreyImage> decodeGreyJpeg2000(std::span<const uint8_t> bytes,
                                            OPJ_CODEC_FORMAT format) {
  OpjImage picture = decodeComponents(bytes, format);
  // A single component is required, so grey with alpha is refused along with colour.
  if (!picture || picture->numcomps != 1 || picture->comps[0].data == nullptr) {
    return std::nullopt;
  }
  const opj_image_comp_t& component = picture->comps[0];
  GreyImage image;
  image.width = static_cast<int>(component.w);
  image.height = static_cast<int>(component.h);
  // The coded precision, so a 10-bit picture comes back with bits 10 and samples up to 1023,
  // unscaled.
  image.bits = static_cast<int>(component.prec);
  image.samples.resize(size_t(image.width) * image.height);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    image.samples[i] = static_cast<uint16_t>(component.data[i]);
  }
  return image;
}

// libpng's errors end in a jump to the setjmp in the functions below, which
// hold nothing that needs destroying; the buffers belong to their callers.
struct PngMemory {
  Bytes* out = nullptr;
  std::span<const uint8_t> in;
  // Advances only when reading; writing appends to `out`.
  size_t position = 0;
};

void pngWriteBytes(png_structp png, png_bytep data, size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_io_ptr(png));
  memory->out->insert(memory->out->end(), data, data + size);
}

// Must exist although it does nothing: given a null flush function, libpng falls back to its
// default, which treats the I/O pointer as a FILE.
void pngFlush(png_structp) {}

void pngReadBytes(png_structp png, png_bytep data, size_t size) {
  auto* memory = static_cast<PngMemory*>(png_get_io_ptr(png));
  // png_error does not return but jumps to the setjmp in readGreyPng, so the copy below is not
  // reached. The position moves only after this check, so it cannot exceed the size and the
  // subtraction cannot wrap.
  if (memory->in.size() - memory->position < size) png_error(png, "truncated");
  std::memcpy(data, memory->in.data() + memory->position, size);
  memory->position += size;
}

bool writeGreyPng(png_structp png, png_infop info, const GreyImage* image, png_bytepp rows) {
  // setjmp returns 0 on the first pass and non-zero when libpng jumps back with an error, so it
  // has to come before the first call that can fail.
  if (setjmp(png_jmpbuf(png))) return false;
  // The choice between 8 and 16 bits must match bytesPerSample in encodeGreyPng, which laid out
  // the rows.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), image->bits > 8 ? 16 : 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

Bytes encodeGreyPng(const GreyImage& image) {
  int bytesPerSample = image.bits > 8 ? 2 : 1;
  std::vector<uint8_t> pixels(image.samples.size() * bytesPerSample);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    if (bytesPerSample == 2) {
      // PNG stores 16-bit samples high byte first: 1023 (0x03FF) becomes 3, 255.
      pixels[2 * i] = static_cast<uint8_t>(image.samples[i] >> 8);
      pixels[2 * i + 1] = static_cast<uint8_t>(image.samples[i]);
    } else {
      pixels[i] = static_cast<uint8_t>(image.samples[i]);
    }
  }
  // Pointers into `pixels`, which must not be resized from here on. With 100 columns of 2 bytes,
  // row 3 starts at byte 600.
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[size_t(y)] = pixels.data() + size_t(y) * image.width * bytesPerSample;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  Bytes out;
  PngMemory memory{&out, {}, 0};
  bool ok = false;
  if (info) {
    png_set_write_fn(png, &memory, pngWriteBytes, pngFlush);
    ok = writeGreyPng(png, info, &image, rows.data());
  }
  // Reached on success and failure alike; libpng accepts a null png or info here.
  png_destroy_write_struct(&png, &info);
  return ok ? out : Bytes{};
}

// Results live in the caller, outside the function that calls setjmp, so they stay valid and get
// destroyed normally after an error jump.
struct PngRead {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0;
  std::vector<uint8_t>* pixels = nullptr;
};

bool readGreyPng(png_structp png, png_infop info, PngRead* read) {
  if (setjmp(png_jmpbuf(png))) return false;
  // A segment's widest, a picture's tallest (255 segments of 65535 lines).
  png_set_user_limits(png, 1 << 16, 255 * 65535);
  // The size limits above have to be set before this call, which checks the header against them.
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &read->width, &read->height, &read->depth, &read->colourType, &interlace,
               nullptr, nullptr);
  // Palette, RGB and grey with alpha are all refused; the caller still destroys the libpng
  // structures.
  if (read->colourType != PNG_COLOR_TYPE_GRAY) return false;
  // Spreads 1, 2 and 4-bit samples to one byte each without scaling them. The depth read above
  // stays that of the file.
  if (read->depth < 8) png_set_packing(png);
  // Seven passes for an interlaced picture, otherwise one. Each pass fills in more pixels of the
  // same rows, so the buffer must be kept between passes.
  int passes = png_set_interlace_handling(png);
  // Applies the transformations asked for above; the row size is right only afterwards. Ten 4-bit
  // pixels take 5 bytes in the file but 10 once unpacked.
  png_read_update_info(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  read->pixels->resize(rowBytes * read->height);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < read->height; ++y) {
      png_read_row(png, read->pixels->data() + rowBytes * y, nullptr);
    }
  }
  // Reads on to the end chunk, so a file cut off after its last row is refused too.
  png_read_end(png, nullptr);
  return true;
}

std::optional<GreyImage> decodeGreyPng(std::span<const uint8_t> bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> pixels;
  PngRead read{0, 0, 0, 0, &pixels};
  PngMemory memory{nullptr, bytes, 0};
  bool ok = false;
  if (info) {
    png_set_read_fn(png, &memory, pngReadBytes);
    ok = readGreyPng(png, info, &read);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  GreyImage image;
  image.width = static_cast<int>(read.width);
  image.height = static_cast<int>(read.height);
  image.bits = read.depth;
  image.samples.resize(size_t(image.width) * image.height);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    // Rows have no padding once unpacked, so sample i is at byte i, or at 2 * i for 16 bits, high
    // byte first: 3, 255 gives 1023.
    image.samples[i] = read.depth == 16
                           ? static_cast<uint16_t>(pixels[2 * i] << 8 | pixels[2 * i + 1])
                           : pixels[i];
  }
  return image;
}

}  // namespace

Image drawSamplePicture(int width, int height) {
  Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c = pixel(x, y, width, height);
      uint8_t* p = &image.rgb[(size_t(y) * width + x) * 3];
      // Rounds to nearest where a plain cast would cut off: 48.75 becomes 49. The clamp keeps the
      // value within a byte.
      p[0] = static_cast<uint8_t>(std::lround(std::clamp(c.r, 0.0, 255.0)));
      p[1] = static_cast<uint8_t>(std::lround(std::clamp(c.g, 0.0, 255.0)));
      p[2] = static_cast<uint8_t>(std::lround(std::clamp(c.b, 0.0, 255.0)));
    }
  }
  return image;
}

std::vector<uint8_t> encodePicture(const Image& image, PictureKind kind) {
  switch (kind) {
    case PictureKind::jpeg:
      return encodeJpeg(image);
    case PictureKind::jpeg2000Codestream:
      return encodeJpeg2000(image, OPJ_CODEC_J2K);
    case PictureKind::jp2:
      return encodeJpeg2000(image, OPJ_CODEC_JP2);
    case PictureKind::png:
      return encodePng(image);
  }
  // Reached only by a value that is not one of the enumerators.
  return {};
}

// No signature here is the start of another, so the order of the tests does not matter. Input
// shorter than a signature fails the size test before any byte is compared.
std::optional<PictureKind> pictureKind(std::span<const uint8_t> bytes) {
  auto starts = [&](std::initializer_list<uint8_t> signature) {
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin());
  };
  if (starts({0xFF, 0xD8})) return PictureKind::jpeg;
  if (starts({0xFF, 0x4F, 0xFF, 0x51})) return PictureKind::jpeg2000Codestream;
  if (starts({0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A})) {
    return PictureKind::jp2;
  }
  if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return PictureKind::png;
  return std::nullopt;
}

const char* pictureKindName(PictureKind kind) {
  switch (kind) {
    case PictureKind::jpeg:
      return "JPEG";
    case PictureKind::jpeg2000Codestream:
      return "JPEG 2000 codestream";
    case PictureKind::jp2:
      return "JP2";
    case PictureKind::png:
      return "PNG";
  }
  return "?";
}

// The two JPEG 2000 forms need different OpenJPEG codecs, as one is a bare codestream and the
// other wraps it in boxes.
std::optional<Image> decodePicture(std::span<const uint8_t> bytes) {
  std::optional<PictureKind> kind = pictureKind(bytes);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case PictureKind::jpeg:
      return decodeJpeg(bytes);
    case PictureKind::jpeg2000Codestream:
      return decodeJpeg2000(bytes, OPJ_CODEC_J2K);
    case PictureKind::jp2:
      return decodeJpeg2000(bytes, OPJ_CODEC_JP2);
    case PictureKind::png:
      return decodePng(bytes);
  }
  return std::nullopt;
}

std::vector<uint8_t> makeSamplePicture(int width, int height) {
  return encodePicture(drawSamplePicture(width, height), PictureKind::jpeg);
}

std::vector<uint8_t> encodeGrey(const GreyImage& image, PictureKind kind) {
  // The codecs read width * height samples straight from the buffer, so the count must match. The
  // signs are checked first, so that the product is not taken of a negative width.
  if (image.width <= 0 || image.height <= 0 || image.bits < 1 || image.bits > 16 ||
      image.samples.size() != size_t(image.width) * image.height) {
    return {};
  }
  switch (kind) {
    case PictureKind::jpeg:
      return encodeGreyJpeg(image);
    case PictureKind::jpeg2000Codestream:
      return encodeGreyJpeg2000(image, OPJ_CODEC_J2K);
    case PictureKind::jp2:
      return encodeGreyJpeg2000(image, OPJ_CODEC_JP2);
    case PictureKind::png:
      return encodeGreyPng(image);
  }
  return {};
}

std::vector<uint8_t> encodeGreyTiles(const GreyImage& image, PictureKind kind, int tileWidth,
                                     int tileHeight) {
  // A tile side of 0 would mean one single tile in encodeGreyJpeg2000, so it is refused here. A
  // 100 x 50 picture in tiles of 64 x 32 has four, the right ones 36 wide and the bottom ones 18
  // high.
  if (image.width <= 0 || image.height <= 0 || image.bits < 1 || image.bits > 16 ||
      image.samples.size() != size_t(image.width) * image.height || tileWidth <= 0 ||
      tileHeight <= 0) {
    return {};
  }
  switch (kind) {
    case PictureKind::jpeg2000Codestream:
      return encodeGreyJpeg2000(image, OPJ_CODEC_J2K, tileWidth, tileHeight);
    case PictureKind::jp2:
      return encodeGreyJpeg2000(image, OPJ_CODEC_JP2, tileWidth, tileHeight);
    default:
      return {};
  }
}

std::optional<GreyImage> decodeGrey(std::span<const uint8_t> bytes) {
  std::optional<PictureKind> kind = pictureKind(bytes);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case PictureKind::jpeg:
      return decodeGreyJpeg(bytes);
    case PictureKind::jpeg2000Codestream:
      return decodeGreyJpeg2000(bytes, OPJ_CODEC_J2K);
    case PictureKind::jp2:
      return decodeGreyJpeg2000(bytes, OPJ_CODEC_JP2);
    case PictureKind::png:
      return decodeGreyPng(bytes);
  }
  return std::nullopt;
}

}  // namespace xrit::fixtures
