// check_picture FILE...: decodes each picture fully with the codec of its
// kind (JPEG, JPEG 2000 codestream, JP2 or PNG) and prints its kind and its
// size in pixels. Exit status 1 when any file cannot be read or decoded.
#include <cstdio>

#include "fixtures.h"
#include "picture.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_picture FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::optional<xrit::fixtures::Bytes> bytes = xrit::fixtures::readFile(argv[i]);
    std::optional<xrit::fixtures::PictureKind> kind;
    std::optional<xrit::fixtures::Image> image;
    if (bytes) kind = xrit::fixtures::pictureKind(*bytes);
    if (kind) image = xrit::fixtures::decodePicture(*bytes);
    if (!image) {
      std::printf("%s: not a picture that decodes\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s: %s, %d x %d pixels\n", argv[i], xrit::fixtures::pictureKindName(*kind),
                image->width, image->height);
  }
  return status;
}
