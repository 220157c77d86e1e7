#include "utils/common/format/picture_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "utils/Tovimar/decryption.h"

namespace {

using xrit::PictureKind;
using Bytes = std::vector<uint8_t>;

// One data field start and the kind it must give; PictureKind::none marks bytes that must be
// refused.
struct Case {
  const char* name;
  Bytes bytes;
  PictureKind kind;
};

// The rows pin how much of each signature is needed. FF D8 alone is enough for JPEG, while a
// codestream needs its fourth byte to be 51: FF 4F FF is too short and FF 4F FF 52 is wrong, so
// both give none. JP2 needs all 12 bytes and PNG all 8, hence the rows of 11 and 7 bytes.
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
    // Names the row in a failure message, as the loop goes on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xrit::pictureKindOf(c.bytes), c.kind);
  }
}

// Tovimar accepts a key exactly when the decrypted start is a picture.
TEST(PictureKind, AgreesWithTheKeyAcceptanceTest) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only none or not none matters here; which kind was found is the test above's concern.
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

// ---- How a field ends

// A field of `size` bytes that begins with `start`, with `end` put at
// `endsAt` (the offset just past its last byte), the rest filled with bytes
// that are no marker.
Bytes fieldOf(const Bytes& start, size_t size, const Bytes& end, size_t endsAt) {
  Bytes field(size);
  for (size_t i = 0; i < size; ++i) field[i] = static_cast<uint8_t>(0x20 + i % 64);
  std::copy(start.begin(), start.end(), field.begin());
  std::copy(end.begin(), end.end(), field.begin() + static_cast<ptrdiff_t>(endsAt - end.size()));
  return field;
}

const Bytes kSoi = {0xFF, 0xD8}, kEoi = {0xFF, 0xD9}, kSoc = {0xFF, 0x4F, 0xFF, 0x51},
            kJp2 = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A},
            kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A},
            kIend = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82},
            kIendBadCrc = {0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x83};

Bytes withZeros(Bytes field, size_t count) {
  std::fill(field.end() - static_cast<ptrdiff_t>(count), field.end(), uint8_t{0});
  return field;
}

struct EndCase {
  const char* name;
  PictureKind kind;
  Bytes field;
  bool whole;
};

// 1003 bytes: 125 whole blocks, the last at 992, then a partial block of 3
// (1000 to 1002), left as it stands by the cipher.
const EndCase kEndCases[] = {
    {"JPEG ending at a block's end", PictureKind::jpeg, fieldOf(kSoi, 1000, kEoi, 1000), true},
    {"JPEG ending in the partial block", PictureKind::jpeg, fieldOf(kSoi, 1003, kEoi, 1003), true},
    {"JPEG padded after its end in the last block", PictureKind::jpeg,
     fieldOf(kSoi, 1000, kEoi, 994), true},
    {"JPEG ending in the last block, then a partial block", PictureKind::jpeg,
     fieldOf(kSoi, 1003, kEoi, 998), true},
    {"JPEG whose end marker reaches into the last block", PictureKind::jpeg,
     fieldOf(kSoi, 1003, kEoi, 993), true},
    {"JPEG ending before the last block", PictureKind::jpeg, fieldOf(kSoi, 1003, kEoi, 992), false},
    {"JPEG ending short, without its end", PictureKind::jpeg, fieldOf(kSoi, 1000, kSoi, 2), false},
    {"JPEG ending in zeros", PictureKind::jpeg, withZeros(fieldOf(kSoi, 1000, kEoi, 900), 100),
     false},
    {"JPEG whose partial block is still zeros", PictureKind::jpeg,
     withZeros(fieldOf(kSoi, 1003, kEoi, 998), 3), false},
    {"JPEG of one partial block", PictureKind::jpeg, fieldOf(kSoi, 4, kEoi, 4), true},
    {"JPEG 2000 codestream ending", PictureKind::jpeg2000, fieldOf(kSoc, 1003, kEoi, 1003), true},
    {"JPEG 2000 codestream ending short", PictureKind::jpeg2000, fieldOf(kSoc, 1003, kSoc, 4),
     false},
    {"JPEG 2000 codestream ending in zeros", PictureKind::jpeg2000,
     withZeros(fieldOf(kSoc, 1000, kEoi, 1000), 8), false},
    {"JP2 ending with its codestream", PictureKind::jp2, fieldOf(kJp2, 1000, kEoi, 1000), true},
    {"JP2 ending short", PictureKind::jp2, fieldOf(kJp2, 1000, kJp2, 12), false},
    {"PNG ending with IEND", PictureKind::png, fieldOf(kPng, 1000, kIend, 1000), true},
    {"PNG ending with IEND in the partial block", PictureKind::png,
     fieldOf(kPng, 1005, kIend, 1005), true},
    {"PNG ending with IEND, then a partial block", PictureKind::png,
     fieldOf(kPng, 1005, kIend, 1000), true},
    {"PNG whose IEND has a wrong check", PictureKind::png, fieldOf(kPng, 1000, kIendBadCrc, 1000),
     false},
    {"PNG ending short", PictureKind::png, fieldOf(kPng, 1000, kPng, 8), false},
    {"PNG ending in zeros", PictureKind::png, withZeros(fieldOf(kPng, 1000, kIend, 1000), 16),
     false},
    {"no picture: nothing to look for", PictureKind::none, Bytes(1003, 0), true},
};

TEST(PictureEnd, TellsAFieldThatEndsAsItsPictureFromOneNotWrittenToItsEnd) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(xrit::pictureKindOf(c.field), c.kind);
    const size_t kept = std::min(c.field.size(), xrit::kPictureEndBytes);
    const std::span<const uint8_t> end(c.field.data() + c.field.size() - kept, kept);
    EXPECT_EQ(xrit::pictureEndsWhole(c.kind, end, c.field.size()), c.whole);
  }
}

}  // namespace
