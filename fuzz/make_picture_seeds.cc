// make_picture_seeds FOLDER: the seeds of the segment decoder's harness, a
// small grey segment of each kind with the shape its headers would give.
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "picture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_picture_seeds FOLDER\n");
    return 2;
  }
  using xrit::fixtures::PictureKind;
  struct Seed {
    PictureKind kind;
    bool raw;
    int bits;
  };
  // The bit depth picks both the sample range and the shape byte. For the raw seed the kind is
  // never read, so its png is only a filler.
  const Seed seeds[] = {{PictureKind::jpeg, false, 8}, {PictureKind::jpeg2000Codestream, false, 10},
                        {PictureKind::jp2, false, 8},  {PictureKind::png, false, 8},
                        {PictureKind::png, false, 16}, {PictureKind::png, true, 10}};
  const int width = 48, height = 16;
  bool ok = true;
  int count = 0;
  for (const Seed& seed : seeds) {
    xrit::fixtures::GreyImage image{width, height, seed.bits, {}};
    for (int i = 0; i < width * height; ++i) {
      image.samples.push_back(static_cast<uint16_t>((i * 37 + i / width * 11) % (1 << seed.bits)));
    }
    // The five bytes segment_decoder_fuzzer.cc reads as the shape: columns, lines, bits. The high
    // bytes can be 0 only while width and height stay below 256.
    xrit::fixtures::Bytes input{0, width, 0, height, static_cast<uint8_t>(seed.bits)};
    if (seed.raw) {
      // Two bytes a sample, most significant first, so 10-bit 0x3FF becomes 03 FF.
      for (uint16_t sample : image.samples) {
        input.push_back(static_cast<uint8_t>(sample >> 8));
        input.push_back(static_cast<uint8_t>(sample));
      }
    } else {
      xrit::fixtures::Bytes field = xrit::fixtures::encodeGrey(image, seed.kind);
      // An empty field counts as a failure, yet the loop goes on and the remaining seeds are still
      // attempted.
      ok &= !field.empty();
      input.insert(input.end(), field.begin(), field.end());
    }
    ok &=
        xrit::fixtures::writeFile(std::string(argv[1]) + "/seed-" + std::to_string(++count), input);
  }
  if (!ok) {
    std::fprintf(stderr, "make_picture_seeds: cannot write the seeds\n");
    return 1;
  }
  return 0;
}
