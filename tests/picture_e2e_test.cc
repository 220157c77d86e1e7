// Tovimar on data fields that real codecs made: each kind of picture that it
// accepts is decrypted with the right key after a wrong one of the same key
// index, and what it writes decodes.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "picture.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::kDecryptionFailed;
using xrit::e2e::tovimarDone;
using xrit::fixtures::Bytes;
using xrit::fixtures::PictureKind;

// Draws one image, encodes it as each of four picture kinds, encrypts the bytes into a file of key
// index 40 and runs the program on it, then checks the output, the exit status and the file
// written. That file is compared with the encoder's bytes before it is decoded, so a failure shows
// whether the bytes or the decoding went wrong. Every kind gets a temporary folder of its own, so
// the output of one kind cannot satisfy the checks of the next.
constexpr uint64_t kRight = 0x0123456789ABCDEFull;
constexpr uint64_t kWrong = 0x133457799BBCDFF1ull;

TEST(PictureKinds, EveryAcceptedKindIsDecryptedAndDecodes) {
  const xrit::fixtures::Image drawing = xrit::fixtures::drawSamplePicture(120, 80);
  for (PictureKind kind :
       {PictureKind::jpeg, PictureKind::jpeg2000Codestream, PictureKind::jp2, PictureKind::png}) {
    SCOPED_TRACE(xrit::fixtures::pictureKindName(kind));
    xrit::testing::TempDir dir;
    Bytes picture = xrit::fixtures::encodePicture(drawing, kind);
    ASSERT_FALSE(picture.empty());
    const std::string input = dir.file("IMG_SAMPLE_001.hrit");
    ASSERT_TRUE(xrit::fixtures::writeFile(
        input, xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(40),
                                             xrit::fixtures::encrypt(picture, kRight),
                                             {},
                                             {}})));
    ASSERT_TRUE(xrit::fixtures::writeFile(
        dir.file("keys.dec"),
        xrit::fixtures::makeKeyTable(
            std::vector<xrit::fixtures::KeyTableEntry>{{40, kWrong}, {40, kRight}})));
    auto result = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
    EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(input + ".dec"));
    EXPECT_EQ(result.status, 0);
    std::optional<Bytes> written = xrit::fixtures::readFile(input + ".dec");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, picture);
    std::optional<xrit::fixtures::Image> decoded = xrit::fixtures::decodePicture(*written);
    ASSERT_TRUE(decoded) << "the decoder refused what Tovimar wrote";
    EXPECT_EQ(decoded->width, 120);
    EXPECT_EQ(decoded->height, 80);
  }
}

}  // namespace
