// The command line parser, as a table of command lines.
#include "utils/common/text/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum { kOutput, kXrit, kHelp };
constexpr xrit::KnownOption kKnown[] = {
    {kOutput, "output", 'o', true},
    {kXrit, "xrit", 0, false},
    {kHelp, "help", 'h', false},
};

TEST(ParseCommandLine, OptionsArgumentsAndErrors) {
  const struct {
    std::vector<const char*> args;
    std::vector<std::pair<int, std::string>> options;
    std::vector<std::string> arguments;
    std::string error = "";
  } cases[] = {
      // The two-argument form: both are arguments unless one is exactly an option.
      {{"-x.lrit", "--keys"}, {}, {"-x.lrit", "--keys"}},
      {{"--xrit", "a"}, {{kXrit, ""}}, {"a"}},
      {{"-o", "out", "a", "b"}, {{kOutput, "out"}}, {"a", "b"}},
      {{"-oout", "a", "b"}, {{kOutput, "out"}}, {"a", "b"}},
      {{"--output=out", "a", "b"}, {{kOutput, "out"}}, {"a", "b"}},
      // More than two arguments: options anywhere, the last -o counting;
      // "--" ends them wherever it stands.
      {{"--output", "out", "--xrit", "a", "-o", "b", "c"},
       {{kOutput, "out"}, {kXrit, ""}, {kOutput, "b"}},
       {"a", "c"}},
      {{"a", "b", "-o", "out"}, {{kOutput, "out"}}, {"a", "b"}},
      {{"a", "--xrit", "b"}, {{kXrit, ""}}, {"a", "b"}},
      {{"a", "--", "-o", "b"}, {}, {"a", "-o", "b"}},
      {{"--", "-o", "a", "b"}, {}, {"-o", "a", "b"}},
      {{"a", "b", "-o"}, {}, {}, "option -o needs a value"},
      {{"a", "b", "--colour"}, {}, {}, "unknown option --colour"},
      {{"-", "a", "b"}, {}, {"-", "a", "b"}},
      {{"-o"}, {}, {}, "option -o needs a value"},
      {{"--output=", "a", "b"}, {}, {}, "option --output= needs a value that is not empty"},
      {{"--xrit=1", "a", "b"}, {}, {}, "option --xrit=1 takes no value"},
      {{"-hx", "a", "b"}, {}, {}, "unknown option -hx"},
      {{"--colour", "a", "b"}, {}, {}, "unknown option --colour"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"program"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    xrit::CommandLine line =
        xrit::parseCommandLine(static_cast<int>(argv.size()), argv.data(), kKnown, kHelp);
    EXPECT_EQ(line.error, c.error);
    if (!c.error.empty()) continue;
    std::vector<std::pair<int, std::string>> options;
    for (const xrit::ParsedOption& option : line.options)
      options.push_back({option.id, option.value});
    EXPECT_EQ(options, c.options);
    EXPECT_EQ(line.arguments, c.arguments);
  }
}

// Arguments that look meant otherwise: "/o" for "-o", and the quote that
// cmd keeps when a backslash stands before it, joining what follows.
TEST(ParseCommandLine, HintsForSlashOptionsAndSwallowedQuotes) {
  const struct {
    std::vector<const char*> args;
    std::vector<std::string> hints;  // a piece of each hint, in order
  } cases[] = {
      {{"/o", "out", "a", "b"}, {"/o was taken as a path: options begin with \"-\" (-o)"}},
      {{"/output", "out", "a"}, {"(--output)"}},
      {{"-o", "my out\" a b"}, {"'my out\" a b' holds a quote: in cmd a backslash"}},
      {{"a", "b\""}, {"'b\"' holds a quote"}},
      // Nothing that looks meant otherwise: no hint.
      {{"/data/rx", "keys"}, {}},
      {{"/x", "a", "b"}, {}},
      {{"say\"hi", "b"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"program"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    xrit::CommandLine line =
        xrit::parseCommandLine(static_cast<int>(argv.size()), argv.data(), kKnown, kHelp);
    ASSERT_EQ(line.hints.size(), c.hints.size()) << testing::PrintToString(line.hints);
    for (size_t i = 0; i < c.hints.size(); ++i) {
      EXPECT_NE(line.hints[i].find(c.hints[i]), std::string::npos) << line.hints[i];
    }
  }
}

}  // namespace
