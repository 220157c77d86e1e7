#include "utils/common/os/output_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::OutputKind;
using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::exists;
using xrit::testing::permissionBits;
using xrit::testing::TempDir;

using xrit::testing::namesIn;

// The suffix is added to the whole path and replaces nothing, so "table.dec" becomes
// "table.dec.dec" and cannot collide with its own input. The path is not normalised either:
// "../rel/./x.y" keeps its dots.
TEST(OutputFile, PathIsTheInputPathWithDecAppended) {
  const std::pair<std::string, std::string> cases[] = {
      {"key.bin", "key.bin.dec"},           {"key", "key.dec"},
      {"table.dec", "table.dec.dec"},       {"/abs/dir/x", "/abs/dir/x.dec"},
      {"../rel/./x.y", "../rel/./x.y.dec"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(xrit::outputPathFor(input), output);
}

// The temporary name is a dot, the output's name, a dot and six characters, in the output's own
// folder. The extra characters number 8, so a name longer than 255 - 8 = 247 bytes has to be cut.
TEST(OutputFile, TemporaryNameIsHiddenBesideTheOutputAndFitsInAFileName) {
  EXPECT_EQ(xrit::temporaryPathFor("a/b/x.lrit.dec", "Ab3dE9"), "a/b/.x.lrit.dec.Ab3dE9");
  EXPECT_EQ(xrit::temporaryPathFor("x.dec", "zzzzzz"), ".x.dec.zzzzzz");
  EXPECT_EQ(xrit::temporaryPathFor("/x.dec", "zzzzzz"), "/.x.dec.zzzzzz");
  // Uncut, this would give 1 + 255 + 7 = 263 bytes. The name loses its last 8 bytes and the result
  // is exactly 255, with the folder part "d/" not counted.
  std::string longest(255, 'n');
  std::string temporary = xrit::temporaryPathFor("d/" + longest, "123456");
  EXPECT_EQ(temporary, "d/." + std::string(247, 'n') + ".123456");
  // A name cut short is never cut inside a UTF-8 sequence.
  std::string wide;
  while (wide.size() < 250) wide += "\xD0\x96";  // a Cyrillic letter, 2 bytes
  // The name is 125 letters, 250 bytes. A plain cut at 247 would split the 124th letter, so 246
  // bytes are kept and the temporary name has 254.
  temporary = xrit::temporaryPathFor(wide, "123456");
  EXPECT_LE(temporary.size(), 255u);
  EXPECT_EQ(temporary.substr(0, 3), ".\xD0\x96");
  EXPECT_EQ((temporary.size() - 8) % 2, 0u);  // whole letters between the dots
}

// Until the commit a reader of the output path must find the old 40 bytes whole, not a partly
// written file.
TEST(OutputFile, NothingAppearsAtTheOutputPathBeforeTheCommit) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(40, 0xEE)));
  {
    xrit::OutputFile out(xrit::outputPathFor(dir.file("k")), OutputKind::secret);
    ASSERT_TRUE(out.isOpen());
    EXPECT_EQ(out.path(), dir.file("k.dec"));
    ASSERT_TRUE(out.write(Bytes{1, 2, 3}));
    EXPECT_EQ(readFile(dir.file("k.dec")), Bytes(40, 0xEE));
    // Beside the output, at most one temporary file: none where it is
    // written without a name (Linux), one of the hidden name elsewhere.
    std::vector<std::string> names = namesIn(dir.path());
    // The listing holds k.dec and perhaps the temporary file. With two names the hidden one is
    // expected first, as "." sorts before "k".
    ASSERT_LE(names.size(), 2u);
    if (names.size() == 2) {
      EXPECT_EQ(names[0].substr(0, 7), ".k.dec.");
    }
    ASSERT_TRUE(out.commit());
  }
  // Read after the scope has closed, so this covers both the commit and what the destructor does
  // to a committed output.
  EXPECT_EQ(readFile(dir.file("k.dec")), (Bytes{1, 2, 3}));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"k.dec"});
}

// Destroying an output without a commit must drop the 1000 written bytes, leaving the earlier file
// and no temporary file.
TEST(OutputFile, AnOutputNotCommittedLeavesWhatStoodThere) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(40, 0xEE)));
  {
    xrit::OutputFile out(xrit::outputPathFor(dir.file("k")), OutputKind::data);
    ASSERT_TRUE(out.write(Bytes(1000, 1)));
  }
  EXPECT_EQ(readFile(dir.file("k.dec")), Bytes(40, 0xEE));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"k.dec"});
}

#ifndef _WIN32
TEST(OutputFile, ModesAreSetOnEveryRun) {
  TempDir dir;
  // The umask belongs to the whole process, so it is fixed here to make the expected modes
  // independent of the user's setting, and put back below before the result of the commits is
  // asserted.
  mode_t old = umask(022);
  for (const char* name : {"k", "d"}) {
    ASSERT_TRUE(writeFile(dir.file(name) + ".dec", Bytes{1}));
    // 0604 matches neither expected mode, so a mode carried over from the replaced file would show
    // up in both checks.
    ASSERT_EQ(chmod((dir.file(name) + ".dec").c_str(), 0604), 0);
  }
  xrit::OutputFile secret(xrit::outputPathFor(dir.file("k")), OutputKind::secret);
  xrit::OutputFile data(xrit::outputPathFor(dir.file("d")), OutputKind::data);
  bool committed = secret.commit() && data.commit();
  umask(old);
  ASSERT_TRUE(committed);
  EXPECT_EQ(permissionBits(dir.file("k.dec")), 0600);  // an earlier 0604 table does not count
  // With the umask 022, 0666 becomes 0644.
  EXPECT_EQ(permissionBits(dir.file("d.dec")), 0644);  // 0666 less the umask
}

#endif

// The commit must replace the directory entry itself. Opening the path for writing instead would
// fail on the read-only file, change "other" through a symlink or hard link, and could block on a
// FIFO with no reader.
TEST(OutputFile, WhatStandsAtTheOutputPathIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros need that. A failed one leaves only the lambda, not
    // the test's loop.
    std::function<void(const TempDir&)> place;
  };
  const Case cases[] = {
      {"read-only file",
       [](const TempDir& dir) {
         ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(9, 0x77)));
         xrit::testing::setPermissionBits(dir.file("k.dec"), 0444);
       }},
#ifndef _WIN32
      {"symlink to a file",
       [](const TempDir& dir) {
         ASSERT_TRUE(writeFile(dir.file("other"), Bytes(9, 0x77)));
         ASSERT_EQ(symlink(dir.file("other").c_str(), dir.file("k.dec").c_str()), 0);
       }},
      {"dangling symlink",
       [](const TempDir& dir) {
         ASSERT_EQ(symlink(dir.file("nowhere/x").c_str(), dir.file("k.dec").c_str()), 0);
       }},
      {"hard link",
       [](const TempDir& dir) {
         ASSERT_TRUE(writeFile(dir.file("other"), Bytes(9, 0x77)));
         ASSERT_EQ(link(dir.file("other").c_str(), dir.file("k.dec").c_str()), 0);
       }},
      {"FIFO", [](const TempDir& dir) { ASSERT_EQ(mkfifo(dir.file("k.dec").c_str(), 0600), 0); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.place(dir);
    xrit::OutputFile out(xrit::outputPathFor(dir.file("k")), OutputKind::secret);
    ASSERT_TRUE(out.isOpen());
    ASSERT_TRUE(out.write(Bytes{7}) && out.commit());
    // symlink_status does not follow links, so a symlink still standing at k.dec fails here even
    // if it leads to a regular file.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("k.dec"))));
    EXPECT_EQ(readFile(dir.file("k.dec")), Bytes{7});
    if (xrit::testing::kPosix) {
      EXPECT_EQ(permissionBits(dir.file("k.dec")), 0600);
    }
    // Only the symlink and hard link cases create "other". Its nine bytes must survive, which
    // shows that nothing was written through the link.
    if (exists(dir.file("other"))) {
      EXPECT_EQ(readFile(dir.file("other")), Bytes(9, 0x77));
    }
  }
}

// Both refusals come already at construction, before any write. The folder in the way keeps its
// contents, and a missing parent folder is not created.
TEST(OutputFile, AFolderAtTheOutputPathOrAMissingFolderIsRefused) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("busy.dec/inside")));
  EXPECT_FALSE(
      xrit::OutputFile(xrit::outputPathFor(dir.file("busy")), OutputKind::secret).isOpen());
  EXPECT_TRUE(exists(dir.file("busy.dec/inside")));
  EXPECT_FALSE(
      xrit::OutputFile(xrit::outputPathFor(dir.file("missing/k")), OutputKind::secret).isOpen());
  EXPECT_FALSE(exists(dir.file("missing")));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"busy.dec"});
}

TEST(OutputFile, OutputsShareOneOpenFolder) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("b.dec"), Bytes(40, 0xEE)));
  std::optional<xrit::Folder> opened = xrit::openFolderOf(dir.file("a.dec"));
  ASSERT_TRUE(opened);
  // The outputs share ownership of this one Folder. The address checks below make sure that they
  // use it directly, not a copy or a second opening of the same path.
  auto folder = std::make_shared<const xrit::Folder>(std::move(*opened));
  {
    xrit::OutputFile a(folder, dir.file("a.dec"), OutputKind::data);
    xrit::OutputFile b(folder, dir.file("b.dec"), OutputKind::secret);
    ASSERT_TRUE(a.isOpen() && b.isOpen());
    EXPECT_EQ(&a.folder(), folder.get());
    EXPECT_EQ(&b.folder(), folder.get());
    ASSERT_TRUE(a.write(Bytes{1, 2}) && b.write(Bytes{3}));
    // Committed in the reverse of the order they were made, so two outputs in one folder must not
    // depend on each other's order.
    ASSERT_TRUE(b.commit() && a.commit());
  }
  EXPECT_EQ(readFile(dir.file("a.dec")), (Bytes{1, 2}));
  EXPECT_EQ(readFile(dir.file("b.dec")), Bytes{3});
  if (xrit::testing::kPosix) {
    EXPECT_EQ(permissionBits(dir.file("b.dec")), 0600);
  }
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.dec", "b.dec"}));
  // The folder outlives its outputs and serves the next ones.
  xrit::OutputFile again(folder, dir.file("a.dec"), OutputKind::data);
  ASSERT_TRUE(again.write(Bytes{9}) && again.commit());
  EXPECT_EQ(readFile(dir.file("a.dec")), Bytes{9});
}

// What a caller saw at the output path is a hint: wrong or outdated, it
// changes neither the output nor what is left beside it.
TEST(OutputFile, WhatTheCallerSawAtTheOutputPathChangesNothingOfTheOutcome) {
  using xrit::OutputPathSeen;
  // Each hint is paired with each real state, so most pairs are wrong hints, such as "nothing"
  // where a 40-byte file stands.
  for (OutputPathSeen seen : {OutputPathSeen::unknown, OutputPathSeen::nothing,
                              OutputPathSeen::file, OutputPathSeen::other}) {
    for (const char* there : {"nothing", "a file", "a link that leads nowhere"}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(seen) << ", " << there);
      TempDir dir;
      if (std::string(there) == "a file") {
        ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(40, 0xEE)));
      } else if (std::string(there) != "nothing") {
#ifdef _WIN32
        continue;
#else
        ASSERT_EQ(symlink(dir.file("nowhere/x").c_str(), dir.file("k.dec").c_str()), 0);
#endif
      }
      xrit::OutputFile out(dir.file("k.dec"), OutputKind::data, seen);
      ASSERT_TRUE(out.isOpen());
      ASSERT_TRUE(out.write(Bytes{5, 6}) && out.commit()) << out.error();
      EXPECT_TRUE(
          std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("k.dec"))));
      EXPECT_EQ(readFile(dir.file("k.dec")), (Bytes{5, 6}));
      // The output object is still alive here, so the commit itself must have left no temporary
      // file, without help from the destructor.
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"k.dec"});
    }
  }
  // Told after the output was made, as a look just before the commit finds.
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(40, 0xEE)));
  // Starts from a wrong hint, which the next call corrects before the commit.
  xrit::OutputFile out(dir.file("k.dec"), OutputKind::data, OutputPathSeen::nothing);
  out.fileStandsThere();
  ASSERT_TRUE(out.write(Bytes{7}) && out.commit());
  EXPECT_EQ(readFile(dir.file("k.dec")), Bytes{7});
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"k.dec"});
}

// A folder put at the output path after a look that found none is refused
// in the same words as one found before anything is written, wherever the
// refusal comes, and nothing is left beside it.
TEST(OutputFile, AFolderAtTheOutputPathIsRefusedWhateverTheCallerSaw) {
  using xrit::OutputPathSeen;
  for (OutputPathSeen seen : {OutputPathSeen::unknown, OutputPathSeen::nothing,
                              OutputPathSeen::file, OutputPathSeen::other}) {
    SCOPED_TRACE(static_cast<int>(seen));
    TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("busy.dec/inside")));
    xrit::OutputFile out(dir.file("busy.dec"), OutputKind::data, seen);
    // The refusal may come at opening, writing or committing, depending on the hint. The chain
    // stops at the first step that fails, and the error text must be the same for each.
    EXPECT_FALSE(out.isOpen() && out.write(Bytes{1}) && out.commit());
    EXPECT_EQ(out.error(), "a folder stands there");
    EXPECT_TRUE(exists(dir.file("busy.dec/inside")));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"busy.dec"});
  }
}

TEST(OutputFile, NamesOfEveryLengthWork) {
  TempDir dir;
  // A folder path past 255 characters, and an output name of exactly 255 bytes.
  std::string folder = dir.file(std::string(200, 'd')) + "/" + std::string(200, 'e');
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  // With ".dec" added, the names have 5, 251, 252 and 255 bytes. The last three exceed 247, so a
  // temporary name for them has to be cut, and all three are cut to the same 247 letters.
  for (size_t length : {1, 247, 248, 251}) {
    SCOPED_TRACE(length);
    std::string input = folder + "/" + std::string(length, 'f');
    xrit::OutputFile out(xrit::outputPathFor(input), OutputKind::data);
    ASSERT_TRUE(out.isOpen());
    ASSERT_TRUE(out.write(Bytes{1}) && out.commit());
    EXPECT_EQ(readFile(input + ".dec"), Bytes{1});
  }
  // No temporary file is left beside them. (The C++ library of MinGW cannot
  // list a folder whose path is this long.)
  if (xrit::testing::kPosix) {
    EXPECT_EQ(namesIn(folder).size(), 4u) << testing::PrintToString(namesIn(folder));
  }
}

// Guards against taking a user's own hidden file for a leftover: the leading dot, the output-like
// name and the six letters or digits must all be there.
TEST(OutputFile, OnlyTheShapeOfAnOutputsTemporaryFileIsTakenForOne) {
  const std::string longName(300, 'n');
  // 1 + 247 + 7 = 255 bytes. The cut has removed the extension, so a name of this full length is
  // accepted without one, while the short ".bashrc.abcdef" is not.
  const std::string cutShort = std::string(1, '.').append(255 - 8, 'n').append(".abcdef");
  const struct {
    std::string name;
    bool temporary;
  } cases[] = {
      {".IMG_001.lrit.dec.aB3xY9", true},
      {".IMG_001.jpg.Zz0000", true},
      {".a.png.000000", true},
      {cutShort, true},                     // cut short to fit
      {"IMG_001.lrit.dec.aB3xY9", false},   // not hidden
      {".bashrc.abcdef", false},            // not an output's name
      {".IMG_001.lrit.dec.aB3x-9", false},  // not letters and digits
      {".IMG_001.lrit.dec.aB3xY", false},   // five
      {".dec.abcdef", false},               // no output name
      {".IMG_001.lrit.dec", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xrit::isTemporaryName(c.name), c.temporary) << c.name;
  }
  // Every name the writer makes has the shape.
  EXPECT_TRUE(xrit::isTemporaryName(xrit::temporaryPathFor("x.lrit.dec", "Ab12Cd")));
  // The 304-byte name loses its ".dec" in the cut and must still be recognised, so the maker and
  // the recogniser have to change together.
  EXPECT_TRUE(xrit::isTemporaryName(xrit::temporaryPathFor(longName + ".dec", "Ab12Cd")));
}

}  // namespace
