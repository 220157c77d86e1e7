#include "utils/common/command_line.h"

#include <algorithm>
#include <string_view>

namespace xrit {

namespace {

#ifdef _WIN32
constexpr bool kSlashQuestionIsHelp = true;
#else
constexpr bool kSlashQuestionIsHelp = false;
#endif

// The option that `argument` names exactly as it stands ("-o", "--xrit",
// "--output"), without a value joined to it.
const KnownOption* exactly(std::string_view argument, std::span<const KnownOption> known) {
  for (const KnownOption& option : known) {
    if (option.shortName != 0 && argument.size() == 2 && argument[0] == '-' &&
        argument[1] == option.shortName) {
      return &option;
    }
    if (option.longName != nullptr && argument.size() > 2 && argument.substr(0, 2) == "--" &&
        argument.substr(2) == option.longName) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::span<const KnownOption> known,
                             int help) {
  CommandLine line;
  std::vector<std::string_view> args(argv + 1, argv + std::max(argc, 1));
  auto isOption = [&](std::string_view arg) {
    return arg == "--" || exactly(arg, known) != nullptr || (kSlashQuestionIsHelp && arg == "/?");
  };
  if (args.size() == 2 && !isOption(args[0]) && !isOption(args[1])) {
    line.arguments.assign(args.begin(), args.end());
    return line;
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (kSlashQuestionIsHelp && arg == "/?") {
      line.options.push_back({help, ""});
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    const KnownOption* option = nullptr;
    std::string value;
    bool joined = false;
    if (arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2);
      size_t equals = name.find('=');
      if (equals != std::string_view::npos) {
        value = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
        joined = true;
      }
      for (const KnownOption& candidate : known) {
        if (candidate.longName != nullptr && name == candidate.longName) option = &candidate;
      }
    } else {
      for (const KnownOption& candidate : known) {
        if (candidate.shortName == arg[1]) option = &candidate;
      }
      if (option != nullptr && arg.size() > 2) {
        if (!option->takesValue) option = nullptr;  // no bundled switches
        value = std::string(arg.substr(2));
        joined = true;
      }
    }
    if (option == nullptr) {
      line.error = "unknown option " + std::string(arg);
      return line;
    }
    if (option->takesValue && !joined) {
      if (i + 1 == args.size()) {
        line.error = "option " + std::string(arg) + " needs a value";
        return line;
      }
      value = std::string(args[++i]);
    } else if (!option->takesValue && joined) {
      line.error = "option " + std::string(arg) + " takes no value";
      return line;
    }
    if (option->takesValue && value.empty()) {
      line.error = "option " + std::string(arg) + " needs a value that is not empty";
      return line;
    }
    line.options.push_back({option->id, std::move(value)});
  }
  line.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return line;
}

}  // namespace xrit
