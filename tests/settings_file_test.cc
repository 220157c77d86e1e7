// Tovimar's settings files: one option or argument a line, taken whole, and
// every error naming the file and its line.
#include "utils/Tovimar/cli/settings_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/cli/options.h"

namespace {

using xrit::testing::TempDir;
using xrit::tovimar::Options;

std::string parse(std::vector<std::string> args, Options& options) {
  std::vector<const char*> argv = {"Tovimar"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return xrit::tovimar::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

void writeText(const std::string& path, const std::string& text) {
  ASSERT_TRUE(xrit::fixtures::writeFile(path, std::vector<uint8_t>(text.begin(), text.end())));
}

// What a settings file gives, through the whole command line.
TEST(SettingsFile, WhatEachLineGives) {
  const struct {
    std::string text;
    std::vector<std::string> keyTables, paths;
    std::string output;
    bool recursive;
  } cases[] = {
      // Comments, blank lines, CR LF line ends and spaces around a line.
      {"# the station\n\n  -k t.dec  \r\n\t# indented comment\r\n/srv/in\n",
       {"t.dec"},
       {"/srv/in"},
       "",
       false},
      // A path with spaces is one argument; so is a line that only looks
      // like a comment in the middle.
      {"-k t\n/srv/x/day one\nA # B\n", {"t"}, {"/srv/x/day one", "A # B"}, "", false},
      // An option with its value on one line, after '=' or a space, or
      // joined to a short option; or alone, with the next line as its value
      // however it looks.
      {"--key-table=/k/a b\n-o /out put\n-r\nin\n", {"/k/a b"}, {"in"}, "/out put", true},
      {"-k\n/k/two lines\n-o\n# not a comment\nin\n",
       {"/k/two lines"},
       {"in"},
       "# not a comment",
       false},
      {"-kt\n-j 3\nin\n", {"t"}, {"in"}, "", false},
      // A byte order mark, as Notepad writes UTF-8, is no part of the first line.
      {"\xEF\xBB\xBF-k t\r\n-r\r\nin\r\n", {"t"}, {"in"}, "", true},
      // After "--" every line is an argument, "-" alone always is one.
      {"-k t\n--\n-r\n-\n", {"t"}, {"-r", "-"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::string file = dir.file("station one.conf");
    writeText(file, c.text);
    Options options;
    ASSERT_EQ(parse({"--settings", file}, options), "");
    EXPECT_EQ(options.mode, Options::Mode::batch);
    EXPECT_EQ(options.batch.keyTablePaths, c.keyTables);
    EXPECT_EQ(options.batch.paths, c.paths);
    EXPECT_EQ(options.batch.outputFolder, c.output);
    EXPECT_EQ(options.batch.recursive, c.recursive);
  }
}

TEST(SettingsFile, WrongLinesAreToldByFileAndLine) {
  const struct {
    std::string text, reason;  // the reason after "FILE:"
  } cases[] = {
      {"-k t\n\n--bogus x\n", "3: unknown option --bogus"},
      {"# c\n-r now\n", "2: -r takes no value"},
      {"--xrit=yes\n", "1: --xrit takes no value"},
      {"in\n-o", "2: -o needs a value, on its line or the next"},
      {"-j 0\n", "1: -j takes a number of files from 1 to 1024"},
      {"-k t\n--settle\nsoon\n", "2: --settle takes a number of seconds from 0 to 86400"},
      {"--settings other.conf\n", "1: --settings does not go in a settings file"},
      {std::string("-k t\n\0\n", 6), " a settings file is text: this one holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::string file = dir.file("s.conf");
    writeText(file, c.text);
    Options options;
    EXPECT_EQ(parse({"-k", "t", "a", "--settings", file}, options), file + ":" + c.reason);
  }
}

TEST(SettingsFile, AFileThatCannotBeReadIsNamed) {
  TempDir dir;
  Options options;
  std::string missing = dir.file("missing.conf");
  std::string wrong = parse({"--settings", missing}, options);
  EXPECT_TRUE(wrong.starts_with(missing + ": cannot read the settings file: ")) << wrong;
  // A folder is no settings file either.
  wrong = parse({"--settings=" + dir.path()}, options);
  EXPECT_TRUE(wrong.starts_with(dir.path() + ": cannot ")) << wrong;
  // Nor is a file past the limit, cut off where it might end on a line.
  std::string large = dir.file("large.conf");
  writeText(large, std::string(xrit::tovimar::kSettingsFileLimit + 1, '#'));
  EXPECT_EQ(parse({"--settings", large}, options),
            large + ": a settings file holds at most 65536 bytes");
}

// The file's settings stand before the command line's own: the command
// line's arguments follow the file's, and its -o wins; --help before the
// file wins over a file that cannot be read.
TEST(SettingsFile, TheCommandLineGoesAfterTheFile) {
  TempDir dir;
  std::string file = dir.file("s.conf");
  writeText(file, "-k t\n-o from file\nfile in\n");
  Options options;
  ASSERT_EQ(parse({"-o", "given", "--settings", file, "given in", "-k", "u"}, options), "");
  EXPECT_EQ(options.batch.paths, (std::vector<std::string>{"file in", "given in"}));
  EXPECT_EQ(options.batch.keyTablePaths, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(options.batch.outputFolder, "given");
  Options help;
  EXPECT_EQ(parse({"--help", "--settings", dir.file("missing")}, help), "");
  EXPECT_EQ(help.mode, Options::Mode::help);
}

// The options of whole pictures stand in a settings file as on the command
// line, a template on the line after its option; a wrong wait is told at
// its line.
TEST(SettingsFile, PictureOptionsStandInAFile) {
  TempDir dir;
  std::string file = dir.file("s.conf");
  writeText(
      file,
      "-k t\n--assemble\n--assemble-wait 120\n--layout\n{satellite}/{date:%Y-%j}/{name}\nin\n");
  Options options;
  ASSERT_EQ(parse({"--settings", file}, options), "");
  EXPECT_TRUE(options.assemble);
  EXPECT_EQ(options.assembleWaitSeconds, 120);
  ASSERT_TRUE(options.batch.layout);
  EXPECT_EQ(options.batch.layout->text(), "{satellite}/{date:%Y-%j}/{name}");
  std::string wrong = dir.file("w.conf");
  writeText(wrong, "-k t\n--assemble\n--assemble-wait soon\nin\n");
  Options refused;
  EXPECT_EQ(parse({"--settings", wrong}, refused),
            wrong + ":3: --assemble-wait takes a number of seconds from 0 to 86400");
}

}  // namespace
