#include "utils/Tovimar/cli/options.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/Tovimar/cli/settings_file.h"
#include "utils/common/os/folders.h"
#include "utils/common/text/command_line.h"
#include "utils/common/text/name_pattern.h"

namespace xrit::tovimar {
namespace {

enum Option {
  kOutput,
  kXrit,
  kPictureName,
  kInfo,
  kJson,
  kKeyTable,
  kRecursive,
  kJobs,
  kNew,
  kWatch,
  kSettle,
  kSkip,
  kRescan,
  kKeyMessages,
  kStationKeyFile,
  kStatus,
  kStatusProm,
  kAssemble,
  kAssembleWait,
  kLayout,
  kLog,
  kSettings,
  kHelp,
  kVersion
};

constexpr KnownOption kOptions[] = {
    {kOutput, "output", 'o', true},
    {kXrit, "xrit", 0, false},
    {kPictureName, "picture-name", 0, false},
    {kInfo, "info", 0, false},
    {kJson, "json", 0, false},
    {kKeyTable, "key-table", 'k', true},
    {kRecursive, "recursive", 'r', false},
    {kJobs, "jobs", 'j', true},
    {kNew, "new", 0, false},
    {kWatch, "watch", 0, false},
    {kSettle, "settle", 0, true},
    {kSkip, "skip", 0, true},
    {kRescan, "rescan", 0, true},
    {kKeyMessages, "key-messages", 0, true},
    {kStationKeyFile, "station-key-file", 0, true},
    {kStatus, "status", 0, true},
    {kStatusProm, "status-prom", 0, true},
    {kAssemble, "assemble", 0, false},
    {kAssembleWait, "assemble-wait", 0, true},
    {kLayout, "layout", 0, true},
    {kLog, "log", 0, true},
    {kSettings, "settings", 0, true},
    {kHelp, "help", 'h', false},
    {kHelp, nullptr, '?', false},  // -? as many programs of both systems take it
    {kVersion, "version", 0, false},
};

// What the options seen so far ask for, beyond the Options they fill.
struct Seen {
  bool output = false;
  bool batchOnly = false;  // -r, -j, --new, --settle or --watch
  bool skip = false;       // --skip
  bool pictures = false;   // --assemble, --assemble-wait or --layout
  bool assembleWait = false;
};

// The number of -j, or nothing when it is none from 1 to 1024.
std::optional<unsigned> jobsOf(const std::string& value) {
  char* end = nullptr;
  unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
  bool digits =
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || *end != '\0' || jobs == 0 || jobs > 1024) return std::nullopt;
  return static_cast<unsigned>(jobs);
}

// The seconds of --settle or --rescan, or nothing when they are none from 0
// to a day.
std::optional<unsigned> secondsOf(const std::string& value) {
  bool digits =
      !value.empty() && value.size() <= 5 &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::nullopt;
  unsigned long seconds = std::strtoul(value.c_str(), nullptr, 10);
  if (seconds > 86400) return std::nullopt;
  return static_cast<unsigned>(seconds);
}

// Takes one option of the batch form and the watch into `options`; the
// reason it is wrong, or "".
std::string takeBatchOption(const ParsedOption& option, Options& options, Seen& seen) {
  seen.batchOnly = true;
  switch (option.id) {
    case kRecursive:
      options.batch.recursive = true;
      break;
    case kJobs: {
      std::optional<unsigned> jobs = jobsOf(option.value);
      if (!jobs) return "-j takes a number of files from 1 to 1024";
      options.batch.jobs = *jobs;
      break;
    }
    case kNew:
      options.batch.onlyNew = true;
      break;
    case kWatch:
      options.watch = true;
      break;
    case kSettle: {
      std::optional<unsigned> seconds = secondsOf(option.value);
      if (!seconds) return "--settle takes a number of seconds from 0 to 86400";
      options.batch.settleSeconds = *seconds;
      break;
    }
    case kRescan: {
      std::optional<unsigned> seconds = secondsOf(option.value);
      if (!seconds) return "--rescan takes a number of seconds from 0 to 86400";
      options.rescanSeconds = *seconds;
      break;
    }
    case kKeyMessages:
      options.keyMessageFolder = option.value;
      break;
    case kStationKeyFile:
      options.stationKeyFile = option.value;
      break;
    case kStatus:
      options.statusPath = option.value;
      break;
    case kStatusProm:
      options.statusPromPath = option.value;
      break;
  }
  return "";
}

// Takes --assemble, --assemble-wait or --layout into `options`; the reason
// it is wrong, or "".
std::string takePictureOption(const ParsedOption& option, Options& options, Seen& seen) {
  seen.pictures = true;
  switch (option.id) {
    case kAssemble:
      options.assemble = true;
      break;
    case kAssembleWait: {
      std::optional<unsigned> seconds = secondsOf(option.value);
      if (!seconds) return "--assemble-wait takes a number of seconds from 0 to 86400";
      options.assembleWaitSeconds = *seconds;
      seen.assembleWait = true;
      break;
    }
    case kLayout: {
      std::variant<NameTemplate, std::string> parsed = NameTemplate::parse(option.value);
      if (const std::string* wrong = std::get_if<std::string>(&parsed))
        return "--layout: " + *wrong;
      options.batch.layout = std::get<NameTemplate>(std::move(parsed));
      break;
    }
  }
  return "";
}

// Takes one option into `options`; the reason it is wrong, or "".
std::string takeOption(const ParsedOption& option, Options& options, Seen& seen) {
  switch (option.id) {
    case kOutput:
      options.request.output = option.value;
      seen.output = true;
      break;
    case kXrit:
      options.request.xritOutput = true;
      break;
    case kPictureName:
      options.request.pictureName = true;
      break;
    case kInfo:
      options.mode = Options::Mode::info;
      break;
    case kJson:
      options.json = true;
      break;
    case kKeyTable:
      options.keyTables.push_back(option.value);
      break;
    case kRecursive:
    case kJobs:
    case kNew:
    case kWatch:
    case kSettle:
    case kRescan:
    case kKeyMessages:
    case kStationKeyFile:
    case kStatus:
    case kStatusProm:
      return takeBatchOption(option, options, seen);
    case kAssemble:
    case kAssembleWait:
    case kLayout:
      return takePictureOption(option, options, seen);
    case kSkip: {
      std::string problem = namePatternProblem(option.value);
      if (!problem.empty()) return "--skip takes a pattern of file names: " + problem;
      options.batch.skip.push_back(option.value);
      seen.skip = true;
      break;
    }
    case kLog:
      options.logPath = option.value;
      break;
    case kHelp:
      options.mode = Options::Mode::help;
      break;
    case kVersion:
      options.mode = Options::Mode::version;
      break;
    case kSettings:  // read before any option is taken
      break;
  }
  return "";
}

// --key-messages and --station-key-file: both or neither, with --watch;
// the reason they are wrong, or "".
std::string keyMessageOptionsProblem(const Options& options) {
  bool folder = !options.keyMessageFolder.empty(), keyFile = !options.stationKeyFile.empty();
  if (!folder && !keyFile) return "";
  if (!options.watch) return "--key-messages and --station-key-file go with --watch";
  if (!folder) return "--station-key-file goes with --key-messages FOLDER";
  if (!keyFile) return "--key-messages needs --station-key-file FILE";
  return "";
}

// The command line with the settings of each --settings FILE in front of
// what it says itself, so that an option given on the command line wins
// over the one in the file; the reason a settings file is wrong, or "".
std::string takeSettings(CommandLine& line) {
  CommandLine merged;
  for (const ParsedOption& given : line.options) {
    if (given.id == kHelp) break;  // help wins over a file that follows it
    if (given.id != kSettings) continue;
    Settings settings = readSettings(given.value, kOptions, kSettings);
    if (!settings.error.empty()) return settings.error;
    // A wrong value is told at the line that holds it.
    for (size_t i = 0; i < settings.options.size(); ++i) {
      Options scratch;
      Seen seen;
      std::string wrong = takeOption(settings.options[i], scratch, seen);
      if (!wrong.empty()) {
        return given.value + ":" + std::to_string(settings.optionLines[i]) + ": " + wrong;
      }
    }
    merged.options.insert(merged.options.end(), settings.options.begin(), settings.options.end());
    merged.arguments.insert(merged.arguments.end(), settings.arguments.begin(),
                            settings.arguments.end());
  }
  if (merged.options.empty() && merged.arguments.empty()) return "";
  merged.options.insert(merged.options.end(), line.options.begin(), line.options.end());
  merged.arguments.insert(merged.arguments.end(), line.arguments.begin(), line.arguments.end());
  line.options = std::move(merged.options);
  line.arguments = std::move(merged.arguments);
  return "";
}

// --info: the files to report, or the reason the command line is wrong.
std::string takeInfoArguments(const std::vector<std::string>& arguments, Options& options,
                              const Seen& seen) {
  if (seen.output || options.request.xritOutput || options.request.pictureName) {
    return "--info writes nothing: it takes no -o, --xrit or --picture-name";
  }
  if (seen.batchOnly) {
    return "-r, -j, --new, --settle and --watch go with -k KEY_TABLE and no --info";
  }
  if (seen.skip) return "--skip goes with -k KEY_TABLE and no --info";
  if (seen.pictures) return "--assemble, --assemble-wait and --layout go with -k KEY_TABLE";
  if (arguments.empty()) return "--info needs at least one file";
  if (options.keyTables.size() > 1) return "--info takes one -k KEY_TABLE";
  // Wildcards as the batch form takes them (on Windows, where the shell
  // leaves them to the program); one that matches nothing is reported as
  // the file it names.
  for (const std::string& argument : arguments) {
    std::vector<std::string> paths = expandArgument(argument);
    if (paths.empty()) paths.push_back(argument);
    options.files.insert(options.files.end(), paths.begin(), paths.end());
  }
  return "";
}

// The batch form (-k) or the two-argument form: its request, or the reason
// the command line is wrong.
std::string takeDecryptionArguments(const std::vector<std::string>& arguments, Options& options,
                                    const Seen& seen) {
  if (options.request.xritOutput && options.request.pictureName && !seen.output) {
    return "--xrit with --picture-name keeps the input's own name: it needs -o to another folder";
  }
  if (!options.keyTables.empty()) {
    if (arguments.empty()) return "-k KEY_TABLE needs files or folders to decrypt";
    options.mode = Options::Mode::batch;
    options.batch.keyTablePaths = options.keyTables;
    options.batch.paths = arguments;
    options.batch.outputFolder = options.request.output;
    options.batch.xritOutput = options.request.xritOutput;
    options.batch.pictureName = options.request.pictureName;
    if (options.rescanSeconds && !options.watch) return "--rescan goes with --watch";
    if (std::string wrong = keyMessageOptionsProblem(options); !wrong.empty()) return wrong;
    if ((!options.statusPath.empty() || !options.statusPromPath.empty()) && !options.watch) {
      return "--status and --status-prom go with --watch";
    }
    if (seen.assembleWait && !options.assemble) return "--assemble-wait goes with --assemble";
    if (options.batch.layout && options.request.xritOutput && !seen.output) {
      return "--xrit with --layout keeps the input's extension: it needs -o to another folder";
    }
    if (options.batch.layout && options.request.pictureName) {
      return "--layout names the outputs itself: it takes no --picture-name";
    }
    if (options.watch) options.mode = Options::Mode::watch;
    // Pictures and the status go by each file's segment headers as it was
    // decrypted, not as its path reads later.
    options.batch.segmentHeaders =
        options.assemble || !options.statusPath.empty() || !options.statusPromPath.empty();
    return "";
  }
  if (options.json) return "--json goes with --info or -k KEY_TABLE";
  if (seen.batchOnly) return "-r, -j, --new, --settle and --watch go with -k KEY_TABLE";
  if (seen.skip) return "--skip goes with -k KEY_TABLE";
  if (seen.pictures) return "--assemble, --assemble-wait and --layout go with -k KEY_TABLE";
  if (arguments.size() > 2) {
    options.hints.push_back("for many XRIT files at once: Tovimar -k KEY_TABLE PATH...");
  }
  if (arguments.size() != 2) return "an XRIT file and a key table are needed";
  options.request.xritPath = arguments[0];
  options.request.keyTablePath = arguments[1];
  return "";
}

// --log, which goes with the batch form and the watch, whose lines are
// each whole in themselves; the reason the command line is wrong, or what
// was wrong before.
std::string takeLogPath(const Options& options, std::string wrong) {
  if (!wrong.empty() || options.logPath.empty() || options.batchForm()) return wrong;
  return "--log goes with -k KEY_TABLE";
}

}  // namespace

std::string parseOptions(int argc, const char* const* argv, Options& options) {
  CommandLine line = parseCommandLine(argc, argv, kOptions, kHelp);
  options.hints = line.hints;
  if (!line.error.empty()) return line.error;
  if (std::string wrong = takeSettings(line); !wrong.empty()) return wrong;
  Seen seen;
  for (const ParsedOption& option : line.options) {
    std::string wrong = takeOption(option, options, seen);
    if (!wrong.empty()) return wrong;
    // Help wins over whatever follows it.
    if (options.mode == Options::Mode::help) return "";
  }
  switch (options.mode) {
    case Options::Mode::version:
    case Options::Mode::help:
      return "";
    case Options::Mode::info:
      return takeLogPath(options, takeInfoArguments(line.arguments, options, seen));
    case Options::Mode::decrypt:
    case Options::Mode::batch:
    case Options::Mode::watch:
      break;
  }
  return takeLogPath(options, takeDecryptionArguments(line.arguments, options, seen));
}

}  // namespace xrit::tovimar
