// --picture-name: the output named by the kind of picture its field holds,
// beside the input or in the -o folder, and refused where that name would be
// the input's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "options_e2e.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

// Each picture kind goes through two runs on the same input: one without -o, whose output lands
// beside IMG_X.lrit, and one with -o. The input's name never changes, so the extension expected
// can only come from the signature at the head of the decrypted field.
TEST_F(OptionsTest, PictureNameForEveryKind) {
  struct Case {
    Bytes signature;
    const char* extension;
  };
  const Case cases[] = {{kJpeg, ".jpg"}, {kJ2k, ".j2k"}, {kJp2, ".jp2"}, {kPng, ".png"}};
  const std::string into = folder("pictures");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const Bytes field = pictureField(c.signature, 517);
    const std::string input = write(
        "IMG_X.lrit",
        makeXritFile({receivedRecords(kKeyIndex), xrit::fixtures::encrypt(field, kKey), {}, {}}));
    const std::string beside = dir.file(std::string("IMG_X") + c.extension);
    RunResult result = runProgram(TOVIMAR_PATH, {"--picture-name", input, tablePath});
    EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(beside));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(beside), field);

    // With -o only the folder changes: a JPEG field gives IMG_X.jpg inside "pictures", just as it
    // gave IMG_X.jpg beside the input.
    const std::string inFolder = into + kSeparator + "IMG_X" + c.extension;
    result = runProgram(TOVIMAR_PATH, {"--picture-name", "-o", into, input, tablePath});
    EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(inFolder));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(inFolder), field);
    // Checked after both runs, so neither may leave an output under the .dec name next to the
    // input.
    EXPECT_FALSE(exists(input + ".dec"));
  }
}

TEST_F(OptionsTest, PictureNamesOfUnusualInputNames) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Only the last extension gives way, so a.b.lrit becomes a.b.jpg. A name that is nothing but a
  // leading dot and letters counts as having no extension and gets one added, while a trailing dot
  // is replaced rather than doubled.
  const Case cases[] = {
      {"IMG", "IMG.jpg"},
      {"a.b.lrit", "a.b.jpg"},
      {".lrit", ".lrit.jpg"},
      {"IMG.", "IMG.jpg"},
  };
  const Bytes file = *readFile(xritPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = write(std::string("n/") + c.input, file);
    RunResult result = runProgram(TOVIMAR_PATH, {"--picture-name", input, tablePath});
    EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(dir.file(std::string("n/") + c.output)));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(dir.file(std::string("n/") + c.output)), clear);
    // IMG and IMG. both lead to IMG.jpg. Without clearing the folder, the file left by the first
    // case could satisfy the content check of the fourth.
    std::filesystem::remove_all(dir.file("n"));
  }
}

TEST_F(OptionsTest, PictureNameThatWouldBeTheInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::string reason = "";  // on standard error; by default that the output is an input
  };
  const std::string jpgInput = write("IMG_X.jpg", *readFile(xritPath));
  // The last case collides through its extension: the field is a JPEG, so putting .jpg in place of
  // .jpg gives back the input's own path.
  const Case cases[] = {
      // Known from the command line alone: refused before anything is read.
      {"--xrit --picture-name beside the input",
       {"--xrit", "--picture-name"},
       xritPath,
       "--xrit with --picture-name keeps the input's own name: it needs -o to another folder"},
      {"--xrit --picture-name into the input's folder",
       {"--xrit", "--picture-name", "-o", dir.path()},
       xritPath},
      {"an input already named as its picture", {"--picture-name"}, jpgInput},
  };
  // Taken after IMG_X.jpg is written and before the first run, so that any file a refused run
  // adds, changes or removes shows as a difference. The folder "clear" is made only after the loop
  // for the same reason.
  const Snapshot before = snapshotOf(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.input, tablePath});
    RunResult result = runProgram(TOVIMAR_PATH, args);
    EXPECT_EQ(result.status, 255);
    EXPECT_FALSE(contains(result.out, "Done.")) << result.out;
    // The wording is compared on POSIX only; the status, the absent "Done." and the untouched
    // folder are required everywhere.
    if (kPosix) {
      const std::string reason =
          c.reason.empty()
              ? "the output path " + c.input + " is one of the inputs: refused, nothing written"
              : c.reason;
      EXPECT_TRUE(contains(result.err, reason)) << result.err;
    }
    EXPECT_EQ(snapshotOf(dir.path()), before);
  }

  // Into another folder, the whole XRIT file keeps the input's own name.
  const std::string other = folder("clear");
  RunResult result =
      runProgram(TOVIMAR_PATH, {"--xrit", "--picture-name", "-o", other, xritPath, tablePath});
  const std::string output = other + kSeparator + "IMG_FD_047_IR105_20190722_075006_01.lrit";
  EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(output));
  EXPECT_EQ(result.status, 0);
  std::optional<Bytes> written = readFile(output);
  ASSERT_TRUE(written);
  const Bytes input = *readFile(xritPath);
  EXPECT_EQ(written->size(), input.size());
  // The decrypted field is the tail of the file, after the headers, so it is compared counting
  // back from the end.
  EXPECT_TRUE(std::equal(clear.begin(), clear.end(), written->end() - clear.size()));
}

}  // namespace
