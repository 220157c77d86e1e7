// Decoding one segment's data field into lines of grey pixels: JPEG
// (libjpeg-turbo), JPEG 2000 codestream or JP2 (OpenJPEG), PNG (libpng), or
// raw pixels as the image structure record lays them out (8 bits a pixel
// one byte each, 9 to 16 bits two bytes each, big-endian, the value in the
// low bits).
//
// Lines go to the caller one at a time, in order, so that a segment is
// never held decoded whole where its codec can give it line by line (JPEG,
// PNG, raw); OpenJPEG decodes a segment whole, and so does libpng an
// interlaced PNG.
//
// What a segment must be to decode:
//  - one grey component: a JPEG of 1 component (8 bits), a JPEG 2000
//    picture of 1 unsigned component of 1 to 16 bits, a grey PNG of 1 to 16
//    bits or a PNG whose palette holds only greys (each index its grey);
//  - the columns and lines of `shape`, and a depth of the same picture
//    depth: 1 to 8 bits for 1 to 8 bits a pixel, 9 to 16 for 9 to 16;
//  - no value above 2^bitsPerPixel - 1: the first such value ends the
//    segment before its line;
//  - sound data to its end: libjpeg's warnings (corrupt data, a premature
//    end: it would go on with grey or wrong lines) end the decoding as its
//    errors do, OpenJPEG decodes strictly (a codestream cut short fails),
//    and a PNG must reach its end chunk. A JPEG 2000 codestream whose
//    tiles run out (one missing, or the field cut short) keeps the lines
//    above the first tile that is not whole, and no more.
//
// Each codec's header is read, and what it declares (size, components,
// depth; a JPEG 2000 codestream's tiles, from its SIZ before OpenJPEG
// reads it) checked against `shape`, before any memory for the samples is
// taken.
#ifndef XRIT_TOVIMAR_ASSEMBLY_SEGMENT_DECODER_H
#define XRIT_TOVIMAR_ASSEMBLY_SEGMENT_DECODER_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace xrit {

// The shape the headers promise for one segment.
struct SegmentShape {
  uint16_t columns = 0;
  uint16_t lines = 0;
  uint8_t bitsPerPixel = 0;  // 1 to 16; a picture has 8 (1 to 8) or 16 (9 to 16) bits
  // The image structure says the field is not compressed (flag 0): a field
  // of exactly the raw size is raw pixels, even where its first bytes look
  // like a picture's (an 8-bit line may well start FF D8).
  bool uncompressed = false;
};

// One decoded line: its number in the segment (0 first; the lines come in
// order) and `columns` samples, each the pixel's value (0 to
// 2^bitsPerPixel - 1), 16 bits wide whatever the depth. The samples are
// valid during the call only.
using LineSink = std::function<void(uint16_t lineInSegment, std::span<const uint16_t> samples)>;

struct DecodeResult {
  bool ok = false;
  uint16_t linesDecoded = 0;  // lines handed to the sink, also when not ok
  std::string problem;        // why not ok: "does not decode: ..." and the like
  // Not ok for want of memory (the codec's, or the decoder's own), not for
  // anything in the field: the same field may decode another time.
  bool outOfMemory = false;
};

// Decodes `field`, a segment's whole data field, whose kind it tells by its
// first bytes (picture_kind.h; raw when it is none of the pictures). A
// picture whose size or depth differs from `shape`, a raw field of the
// wrong length, a colour picture: not ok, with the reason. Never throws;
// a codec's error ends the decoding, and the lines handed on stay valid.
// Memory that cannot be had (std::bad_alloc from the decoder's buffers or
// the sink, a codec's own allocation failing) is not ok with outOfMemory.
DecodeResult decodeSegment(std::span<const uint8_t> field, const SegmentShape& shape,
                           const LineSink& sink);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_SEGMENT_DECODER_H
