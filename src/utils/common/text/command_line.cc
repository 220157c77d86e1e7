#include "utils/common/text/command_line.h"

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

// Hints about arguments that look like something the shell or the user
// meant otherwise: "/o" for "-o", and a quote that cmd kept because a
// backslash stood before it ("my out\" ...), which joins what follows.
std::vector<std::string> hintsFor(const std::vector<std::string_view>& args,
                                  std::span<const KnownOption> known) {
  std::vector<std::string> hints;
  for (std::string_view arg : args) {
    if (arg.size() >= 2 && arg[0] == '/' && arg != "/?") {
      std::string_view name = arg.substr(1);
      for (const KnownOption& option : known) {
        std::string dashed;
        if (option.shortName != 0 && name.size() == 1 && name[0] == option.shortName) {
          dashed = std::string("-") + option.shortName;
        } else if (option.longName != nullptr && name == option.longName) {
          dashed = std::string("--") + option.longName;
        }
        if (!dashed.empty()) {
          hints.push_back(std::string(arg) + " was taken as a path: options begin with \"-\" (" +
                          dashed + ")");
          break;
        }
      }
    }
    if (!arg.empty() && (arg.back() == '"' || arg.find("\" ") != std::string_view::npos)) {
      hints.push_back("the argument '" + std::string(arg) +
                      "' holds a quote: in cmd a backslash before a closing quote (\\\") keeps "
                      "the quote and joins what follows; end the path without the backslash "
                      "or double it (\\\\\")");
    }
  }
  return hints;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv, std::span<const KnownOption> known,
                             int help) {
  CommandLine line;
  std::vector<std::string_view> args(argv + 1, argv + std::max(argc, 1));
  line.hints = hintsFor(args, known);
  auto isOption = [&](std::string_view arg) {
    return arg == "--" || exactly(arg, known) != nullptr || (kSlashQuestionIsHelp && arg == "/?");
  };
  if (args.size() == 2 && !isOption(args[0]) && !isOption(args[1])) {
    line.arguments.assign(args.begin(), args.end());
    return line;
  }
  // Options anywhere, as GNU programs take them; "--" ends them.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      line.arguments.insert(line.arguments.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
      break;
    }
    if (kSlashQuestionIsHelp && arg == "/?") {
      line.options.push_back({help, ""});
    } else if (arg.size() < 2 || arg[0] != '-') {
      line.arguments.emplace_back(arg);
    } else if (!takeOption(args, i, known, line)) {
      return line;
    }
  }
  return line;
}

}  // namespace xrit
