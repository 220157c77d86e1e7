// Tovimar's command line as options: which mode, what it takes, and the
// reason a command line is wrong. The end-to-end tests see these only
// through what a whole run prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/Tovimar/cli/options.h"

namespace {

using xrit::tovimar::Options;
using Mode = Options::Mode;

// The reason parseOptions() gives for `args`, and the options it filled.
std::string parse(const std::vector<const char*>& args, Options& options) {
  std::vector<const char*> argv = {"Tovimar"};
  argv.insert(argv.end(), args.begin(), args.end());
  return xrit::tovimar::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(TovimarOptions, WrongCommandLinesAndTheirReasons) {
  const struct {
    std::vector<const char*> args;
    std::string reason;
  } cases[] = {
      // An option that is none stops the command line, even after --help.
      {{"--bogus", "a", "b"}, "unknown option --bogus"},
      {{"--help", "--bogus"}, "unknown option --bogus"},
      {{"-r", "a", "b"}, "-r, -j, --new, --settle and --watch go with -k KEY_TABLE"},
      {{"--watch", "a", "b"}, "-r, -j, --new, --settle and --watch go with -k KEY_TABLE"},
      {{"--json", "a", "b"}, "--json goes with --info or -k KEY_TABLE"},
      {{"-k", "t"}, "-k KEY_TABLE needs files or folders to decrypt"},
      {{"-k", "t", "--watch"}, "-k KEY_TABLE needs files or folders to decrypt"},
      {{"--info", "-k", "t", "-k", "u", "a"}, "--info takes one -k KEY_TABLE"},
      {{"--info", "--new", "a"},
       "-r, -j, --new, --settle and --watch go with -k KEY_TABLE and no --info"},
      {{"--info", "-o", "out", "a"},
       "--info writes nothing: it takes no -o, --xrit or --picture-name"},
      {{"--xrit", "--picture-name", "a", "b"},
       "--xrit with --picture-name keeps the input's own name: it needs -o to another folder"},
      {{"-k", "t", "--xrit", "--picture-name", "a"},
       "--xrit with --picture-name keeps the input's own name: it needs -o to another folder"},
      // "--" ends the options: what follows is arguments, however it looks.
      {{"--", "-k", "t", "a"}, "an XRIT file and a key table are needed"},
      // A value that is wrong stops the parsing where it stands, before a
      // --help that follows it.
      {{"-k", "t", "-j", "0", "--help", "a"}, "-j takes a number of files from 1 to 1024"},
      {{"-k", "t", "--settle", "x", "a"}, "--settle takes a number of seconds from 0 to 86400"},
      {{"-k", "t", "--watch", "--rescan", "86401", "a"},
       "--rescan takes a number of seconds from 0 to 86400"},
      {{"-k", "t", "--rescan", "5", "a"}, "--rescan goes with --watch"},
      // The key messages the watch applies: the folder and the station key
      // file together, with --watch only.
      {{"-k", "t", "--key-messages", "m", "--station-key-file", "s", "a"},
       "--key-messages and --station-key-file go with --watch"},
      {{"-k", "t", "--watch", "--key-messages", "m", "a"},
       "--key-messages needs --station-key-file FILE"},
      {{"-k", "t", "--watch", "--station-key-file", "s", "a"},
       "--station-key-file goes with --key-messages FOLDER"},
      {{"-k", "t", "--watch", "--key-messages"}, "option --key-messages needs a value"},
      // Whole pictures and layouts: the batch form and the watch only.
      {{"--assemble", "a", "b"}, "--assemble, --assemble-wait and --layout go with -k KEY_TABLE"},
      {{"--layout", "{name}", "a", "b"},
       "--assemble, --assemble-wait and --layout go with -k KEY_TABLE"},
      {{"--info", "--assemble", "a"},
       "--assemble, --assemble-wait and --layout go with -k KEY_TABLE"},
      {{"-k", "t", "--assemble-wait", "60", "a"}, "--assemble-wait goes with --assemble"},
      {{"-k", "t", "--assemble", "--assemble-wait", "86401", "a"},
       "--assemble-wait takes a number of seconds from 0 to 86400"},
      {{"-k", "t", "--assemble", "--assemble-wait", "-1", "a"},
       "--assemble-wait takes a number of seconds from 0 to 86400"},
      {{"-k", "t", "--layout", "{name}", "--picture-name", "a"},
       "--layout names the outputs itself: it takes no --picture-name"},
      {{"-k", "t", "--layout", "{channel}/{name}", "--xrit", "a"},
       "--xrit with --layout keeps the input's extension: it needs -o to another folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options options;
    EXPECT_EQ(parse(c.args, options), c.reason);
  }
}

// -j and --settle: what each value gives, or nothing for a wrong one.
TEST(TovimarOptions, JobsAndSettleSecondsTakeOnlyPlainNumbersInRange) {
  const struct {
    const char* value;
    std::optional<unsigned> jobs, settle;
  } cases[] = {
      {"0", std::nullopt, 0u},
      {"1", 1u, 1u},
      {"1024", 1024u, 1024u},
      {"1025", std::nullopt, 1025u},
      {"86400", std::nullopt, 86400u},
      {"86401", std::nullopt, std::nullopt},
      {"00030", 30u, 30u},
      {"000030", 30u, std::nullopt},  // --settle takes five digits at most
      {"+4", std::nullopt, std::nullopt},
      {"-4", std::nullopt, std::nullopt},
      {" 4", std::nullopt, std::nullopt},
      {"4 ", std::nullopt, std::nullopt},
      {"4s", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551617", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    Options jobs;
    std::string wrong = parse({"-k", "t", "a", "--jobs", c.value}, jobs);
    if (c.jobs) {
      EXPECT_EQ(wrong, "");
      EXPECT_EQ(jobs.batch.jobs, *c.jobs);
    } else {
      EXPECT_EQ(wrong, "-j takes a number of files from 1 to 1024");
    }
    Options settle;
    wrong = parse({"-k", "t", "a", "--settle", c.value}, settle);
    if (c.settle) {
      EXPECT_EQ(wrong, "");
      EXPECT_EQ(settle.batch.settleSeconds, *c.settle);
    } else {
      EXPECT_EQ(wrong, "--settle takes a number of seconds from 0 to 86400");
    }
  }
}

// --rescan: 0 is a value of its own (never), apart from no --rescan at all
// (the file system decides).
TEST(TovimarOptions, RescanSecondsAreKeptApartFromNoRescan) {
  for (const auto& [args, wanted] : {std::pair<std::vector<const char*>, std::optional<int64_t>>{
                                         {"-k", "t", "--watch", "--rescan", "0", "a"}, 0},
                                     {{"-k", "t", "--watch", "a", "--rescan", "90"}, 90},
                                     {{"-k", "t", "--watch", "a"}, std::nullopt}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Options options;
    EXPECT_EQ(parse(args, options), "");
    EXPECT_EQ(options.rescanSeconds, wanted);
  }
}

TEST(TovimarOptions, ModesAndWhatTheyTake) {
  const struct {
    std::vector<const char*> args;
    Mode mode;
    std::vector<std::string> keyTables;
    std::vector<std::string> paths;  // the batch's, the two arguments, or --info's files
    std::string output = "";
  } cases[] = {
      {{"x.lrit", "t.bin"}, Mode::decrypt, {}, {"x.lrit", "t.bin"}},
      // Exactly two arguments that are no option: both are paths.
      {{"-x.lrit", "--t.bin"}, Mode::decrypt, {}, {"-x.lrit", "--t.bin"}},
      {{"-o", "a", "x.lrit", "-o", "b", "t.bin"}, Mode::decrypt, {}, {"x.lrit", "t.bin"}, "b"},
      {{"x.lrit", "--", "-t.bin"}, Mode::decrypt, {}, {"x.lrit", "-t.bin"}},
      // Every -k counts, in order; the paths are taken as given.
      {{"-k", "t", "a", "-k", "u", "b", "c"}, Mode::batch, {"t", "u"}, {"a", "b", "c"}},
      {{"-k", "t", "-o", "out", "--", "-r", "--help"}, Mode::batch, {"t"}, {"-r", "--help"}, "out"},
      {{"--watch", "-k", "t", "in"}, Mode::watch, {"t"}, {"in"}},
      {{"--info", "--json", "a", "b"}, Mode::info, {}, {"a", "b"}},
      {{"-k", "t", "--info", "a"}, Mode::info, {"t"}, {"a"}},
      // Help wins over what follows it, wrong or not, and over --version.
      {{"--help", "x.lrit"}, Mode::help, {}, {}},
      {{"-k", "t", "-h", "-j", "0"}, Mode::help, {"t"}, {}},
      {{"--version", "--help"}, Mode::help, {}, {}},
      // -? is --help, on both systems.
      {{"-?"}, Mode::help, {}, {}},
      {{"-?", "x.lrit"}, Mode::help, {}, {}},
      {{"-k", "t", "--watch", "-?", "in"}, Mode::help, {"t"}, {}},
      {{"--version"}, Mode::version, {}, {}},
      {{"--version", "a"}, Mode::version, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options options;
    ASSERT_EQ(parse(c.args, options), "");
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.keyTables, c.keyTables);
    switch (c.mode) {
      case Mode::decrypt:
        EXPECT_EQ(
            (std::vector<std::string>{options.request.xritPath, options.request.keyTablePath}),
            c.paths);
        EXPECT_EQ(options.request.output, c.output);
        break;
      case Mode::batch:
      case Mode::watch:
        EXPECT_EQ(options.batch.keyTablePaths, c.keyTables);
        EXPECT_EQ(options.batch.paths, c.paths);
        EXPECT_EQ(options.batch.outputFolder, c.output);
        EXPECT_FALSE(options.batch.recursive);
        break;
      case Mode::info:
        EXPECT_EQ(options.files, c.paths);
        break;
      case Mode::help:
      case Mode::version:
        break;
    }
  }
}

// The batch's switches reach its request, and the batch form's output
// options with them.
TEST(TovimarOptions, BatchSwitchesReachTheBatchRequest) {
  Options options;
  ASSERT_EQ(
      parse({"-r", "--new", "--xrit", "--picture-name", "-o", "out", "-k", "t", "a"}, options), "");
  EXPECT_EQ(options.mode, Mode::batch);
  EXPECT_TRUE(options.batch.recursive);
  EXPECT_TRUE(options.batch.onlyNew);
  EXPECT_TRUE(options.batch.xritOutput);
  EXPECT_TRUE(options.batch.pictureName);
  EXPECT_EQ(options.batch.outputFolder, "out");
  EXPECT_EQ(options.batch.jobs, 0u);
  EXPECT_EQ(options.batch.settleSeconds, xrit::kDefaultSettleSeconds);
}

// --assemble, --assemble-wait and --layout reach the options, in the batch
// form and the watch; the wait is 300 s unless given, and 0 is a wait.
TEST(TovimarOptions, PictureOptionsReachTheRun) {
  Options plain;
  ASSERT_EQ(parse({"-k", "t", "a"}, plain), "");
  EXPECT_FALSE(plain.assemble);
  EXPECT_FALSE(plain.batch.layout);
  EXPECT_EQ(plain.assembleWaitSeconds, 300);
  Options batch;
  ASSERT_EQ(parse({"-k", "t", "--assemble", "--assemble-wait", "0", "--layout",
                   "{satellite}/{date:%Y-%m-%d}/{name}", "a"},
                  batch),
            "");
  EXPECT_EQ(batch.mode, Mode::batch);
  EXPECT_TRUE(batch.assemble);
  EXPECT_EQ(batch.assembleWaitSeconds, 0);
  ASSERT_TRUE(batch.batch.layout);
  EXPECT_EQ(batch.batch.layout->text(), "{satellite}/{date:%Y-%m-%d}/{name}");
  Options watch;
  ASSERT_EQ(parse({"-k", "t", "--watch", "--assemble", "--assemble-wait=86400", "d"}, watch), "");
  EXPECT_EQ(watch.mode, Mode::watch);
  EXPECT_TRUE(watch.assemble);
  EXPECT_EQ(watch.assembleWaitSeconds, 86400);
}

// A template the layouts refuse is told as --layout's, before any file.
TEST(TovimarOptions, ARefusedLayoutIsToldAsTheOptions) {
  for (const char* layout : {"{sat}/{name}", "/abs/{name}", "a/../{name}", "{name"}) {
    SCOPED_TRACE(layout);
    Options options;
    std::string reason = parse({"-k", "t", "--layout", layout, "a"}, options);
    EXPECT_TRUE(reason.starts_with("--layout: ")) << reason;
    EXPECT_GT(reason.size(), std::string("--layout: ").size());
  }
}

// More than two paths without -k: the hint that points to the batch form.
TEST(TovimarOptions, ManyPathsWithoutAKeyTableHintAtTheBatchForm) {
  Options options;
  EXPECT_EQ(parse({"a", "b", "c"}, options), "an XRIT file and a key table are needed");
  EXPECT_EQ(options.hints,
            std::vector<std::string>{"for many XRIT files at once: Tovimar -k KEY_TABLE PATH..."});
  Options two;
  EXPECT_EQ(parse({"a"}, two), "an XRIT file and a key table are needed");
  EXPECT_TRUE(two.hints.empty());
}

}  // namespace
