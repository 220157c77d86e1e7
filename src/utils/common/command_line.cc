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

// The option `arg` names, with a value joined to it ("--output=x", "-ox");
// null when it names none. A short switch takes nothing joined to it: no
// bundled switches.
const KnownOption* named(std::string_view arg, std::span<const KnownOption> known,
                         std::string& value, bool& joined) {
  const KnownOption* option = nullptr;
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
    return option;
  }
  for (const KnownOption& candidate : known) {
    if (candidate.shortName == arg[1]) option = &candidate;
  }
  if (option != nullptr && arg.size() > 2) {
    if (!option->takesValue) return nullptr;
    value = std::string(arg.substr(2));
    joined = true;
  }
  return option;
}

// Takes the option at args[i] (and its value, which may be the next
// argument) into `line`; false with line.error set when it is wrong.
bool takeOption(const std::vector<std::string_view>& args, size_t& i,
                std::span<const KnownOption> known, CommandLine& line) {
  const std::string arg(args[i]);
  std::string value;
  bool joined = false;
  const KnownOption* option = named(arg, known, value, joined);
  if (option == nullptr) {
    line.error = "unknown option " + arg;
  } else if (option->takesValue && !joined && i + 1 == args.size()) {
    line.error = "option " + arg + " needs a value";
  } else if (!option->takesValue && joined) {
    line.error = "option " + arg + " takes no value";
  } else {
    if (option->takesValue && !joined) value = std::string(args[++i]);
    if (option->takesValue && value.empty()) {
      line.error = "option " + arg + " needs a value that is not empty";
    } else {
      line.options.push_back({option->id, std::move(value)});
    }
  }
  return line.error.empty();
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
    if (!takeOption(args, i, known, line)) return line;
  }
  line.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return line;
}

}  // namespace xrit
