// Ledrane's command line as options: which mode, the request it makes,
// and the reason a command line is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/Ledrane/options.h"

namespace {

using xrit::ledrane::Options;
using Mode = Options::Mode;

TEST(LedraneOptions, ModesRequestsAndReasons) {
  const struct {
    std::vector<const char*> args;
    std::string reason;
    Mode mode = Mode::run;
    std::string messagePath = "", stationKey = "", output = "";
  } cases[] = {
      {{"m.bin", "7E3A61B8D0C2"}, "", Mode::run, "m.bin", "7E3A61B8D0C2"},
      // Exactly two arguments that are no option: both are arguments.
      {{"-m.bin", "--7E3A"}, "", Mode::run, "-m.bin", "--7E3A"},
      {{"-o", "a", "m.bin", "--output=b", "K"}, "", Mode::run, "m.bin", "K", "b"},
      {{"m.bin", "--", "-K"}, "", Mode::run, "m.bin", "-K"},
      // Help wins over --version wherever it stands; both over the arguments.
      {{"--version", "--help"}, "", Mode::help},
      {{"-h", "--version", "m.bin"}, "", Mode::help},
      {{"--version", "m.bin", "K", "x"}, "", Mode::version},
      {{"--", "--help", "m.bin", "K"}, "a key message and a station key are needed"},
      {{"--help", "--info"}, "unknown option --info"},
      {{"--help", "-o"}, "option -o needs a value"},
      {{"-o", "out", "m.bin"}, "a key message and a station key are needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<const char*> argv = {"Ledrane"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options options;
    EXPECT_EQ(xrit::ledrane::parseOptions(static_cast<int>(argv.size()), argv.data(), options),
              c.reason);
    if (!c.reason.empty()) continue;
    EXPECT_EQ(options.mode, c.mode);
    if (c.mode != Mode::run) continue;
    EXPECT_EQ(options.request.messagePath, c.messagePath);
    EXPECT_EQ(options.request.stationKey, c.stationKey);
    EXPECT_EQ(options.request.output, c.output);
  }
}

}  // namespace
