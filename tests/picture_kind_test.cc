#include "utils/common/format/picture_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/Tovimar/decryption.h"

namespace {

using xrit::PictureKind;
using Bytes = std::vector<uint8_t>;

struct Case {
  const char* name;
  Bytes bytes;
  PictureKind kind;
};

const Case kCases[] = {
    {"JPEG start of image", {0xFF, 0xD8}, PictureKind::jpeg},
    {"JPEG end of image first", {0xFF, 0xD9, 0x00}, PictureKind::jpeg},
    {"JPEG 2000 codestream", {0xFF, 0x4F, 0xFF, 0x51, 0x00, 0x2F}, PictureKind::jpeg2000},
    {"JP2 signature box",
     {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A},
     PictureKind::jp2},
    {"PNG signature", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00}, PictureKind::png},
    {"empty", {}, PictureKind::none},
    {"one FF", {0xFF}, PictureKind::none},
    {"other JPEG marker", {0xFF, 0xE0}, PictureKind::none},
    {"codestream without the size marker", {0xFF, 0x4F, 0xFF, 0x52}, PictureKind::none},
    {"codestream cut short", {0xFF, 0x4F, 0xFF}, PictureKind::none},
    {"JP2 cut short by one byte",
     {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87},
     PictureKind::none},
    {"JP2 with its last byte wrong",
     {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0B},
     PictureKind::none},
    {"PNG cut short", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, PictureKind::none},
    {"PNG with a line end turned",
     {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x0A, 0x0A},
     PictureKind::none},
    {"zeros", Bytes(16, 0), PictureKind::none},
};

TEST(PictureKind, TellsEachSignatureAndRefusesNearMisses) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xrit::pictureKindOf(c.bytes), c.kind);
  }
}

// Tovimar accepts a key exactly when the decrypted start is a picture.
TEST(PictureKind, AgreesWithTheKeyAcceptanceTest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xrit::isAcceptedDataField(c.bytes), c.kind != PictureKind::none);
  }
}

TEST(PictureKind, ExtensionsAndNames) {
  const struct {
    PictureKind kind;
    std::string extension, name;
  } cases[] = {{PictureKind::jpeg, ".jpg", "JPEG"},
               {PictureKind::jpeg2000, ".j2k", "JPEG 2000 codestream"},
               {PictureKind::jp2, ".jp2", "JP2"},
               {PictureKind::png, ".png", "PNG"},
               {PictureKind::none, "", "none"}};
  for (const auto& c : cases) {
    EXPECT_EQ(xrit::pictureExtension(c.kind), c.extension);
    EXPECT_EQ(xrit::pictureKindName(c.kind), c.name);
  }
}

}  // namespace
