// The command line parser, as a table of command lines.
#include "utils/common/command_line.h"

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
      {{"--output", "out", "--xrit", "a", "-o", "b"},
       {{kOutput, "out"}, {kXrit, ""}},
       {"a", "-o", "b"}},
      {{"--", "-o", "a", "b"}, {}, {"-o", "a", "b"}},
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

}  // namespace
