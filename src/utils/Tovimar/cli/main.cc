// Tovimar: finds the key for one XRIT file in a key table, decrypts the
// file's data field and writes it next to the file; or reports what XRIT
// files, key tables and key messages hold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/report/report.h"
#include "utils/Tovimar/watch.h"
#include "utils/common/format/file_guess.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/console.h"
#include "utils/common/os/folders.h"
#include "utils/common/os/program_start.h"
#include "utils/common/os/signals.h"
#include "utils/common/os/temporary_files.h"
#include "utils/common/text/command_line.h"
#include "utils/common/text/json.h"
#include "utils/common/text/shown_text.h"
#include "utils/common/text/times.h"
#include "xrit_version.h"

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
  kHelp,
  kVersion
};

constexpr xrit::KnownOption kOptions[] = {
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
    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

struct Options {
  enum class Mode { decrypt, batch, watch, info, help, version } mode = Mode::decrypt;
  xrit::DecryptRequest request;
  xrit::BatchRequest batch;
  bool watch = false;
  bool json = false;
  std::vector<std::string> keyTables;  // for --info (one) and the batch form
  std::vector<std::string> files;
  // What some arguments look like they were meant to be, shown when the
  // command line or the run does not work out.
  std::vector<std::string> hints;
};

// A message of the status table, with the line end it has always had.
void printLine(const std::string& text) { xrit::printOut(text + "\n"); }

// A batch run with --json: every line of both streams is one JSON object,
// so that a log taking both stays JSON lines.
bool jsonLog = false;

// A line on standard error: "Tovimar: TEXT", or in a JSON log {"time", "note"}.
void printNote(const std::string& text) {
  if (jsonLog) {
    xrit::printErrText(xrit::JsonObject().text("time", xrit::utcNow()).text("note", text).str() +
                       "\n");
  } else {
    xrit::printErrText("Tovimar: " + xrit::shownText(text) + "\n");
  }
}
// A hint on standard error: one of the program's own lines.
void printHint(const std::string& text) { printNote(text); }

constexpr const char* kHelpText =
    "Tovimar: decrypts the data field of a DES-encrypted XRIT (LRIT/HRIT) file\n"
    "with the key that a key table holds for it, or reports what XRIT files,\n"
    "key tables and key messages hold.\n"
    "\n"
    "Usage:\n"
    "  Tovimar [OPTIONS] XRIT_FILE KEY_TABLE\n"
    "  Tovimar -k KEY_TABLE [-k KEY_TABLE]... [OPTIONS] [-r] [-j N] [--new]\n"
    "          [--settle SECONDS] [--json] PATH...\n"
    "  Tovimar -k KEY_TABLE [-k KEY_TABLE]... --watch [OPTIONS] [-r] [-j N]\n"
    "          [--settle SECONDS] [--json] FOLDER...\n"
    "  Tovimar --info [--json] [-k KEY_TABLE] FILE...\n"
    "  Tovimar --help | --version\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH     write the output to PATH; into PATH when it is a folder,\n"
    "                        ends in a separator, goes with --picture-name or with\n"
    "                        -k (a folder made when missing)\n"
    "      --xrit            write a whole XRIT file: the headers as received, the\n"
    "                        key index set to 0 (not encrypted), the decrypted field\n"
    "      --picture-name    name the output by its picture: IMG.lrit -> IMG.jpg\n"
    "                        (.jpg, .j2k, .jp2, .png); with --xrit, the input's own\n"
    "                        name, which needs -o to another folder\n"
    "      --info            report the headers of each FILE; write nothing\n"
    "      --json            with --info: one JSON object per file, one per line\n"
    "  -k, --key-table PATH  decrypt every file and folder named with this table\n"
    "                        (the batch form); more than one -k, or a folder of\n"
    "                        key tables: every table is searched; with --info:\n"
    "                        tell whether the table holds the key\n"
    "  -r, --recursive       batch: also the XRIT files in subfolders\n"
    "  -j, --jobs N          batch: N files at a time (default: one per usable CPU)\n"
    "      --new             batch: skip files whose output was written after\n"
    "                        their last change\n"
    "      --settle SECONDS  batch: a file cut short that changed less than\n"
    "                        SECONDS ago (default 30) is waiting, no failure:\n"
    "                        the next pass takes it again\n"
    "      --json            batch: every line of both streams is one JSON\n"
    "                        object, with its time (UTC)\n"
    "      --watch           keep the FOLDERs decrypted: a --new pass, then each\n"
    "                        file as soon as it is complete, until stopped\n"
    "                        (SIGTERM, Ctrl+C); exit status 0 after a stop\n"
    "  -h, --help            print this help\n"
    "      --version         print the version and the libgcrypt version in use\n"
    "  --                    end of options\n"
    "\n"
    "Options may stand before or after the paths.\n"
    "\n"
    "Without -o the output is the XRIT file's path with \".dec\" appended. It is\n"
    "replaced only once complete; on any failure what stood there is kept.\n"
    "\n"
    "Exit status (on Windows, the negative number itself):\n"
    "    0        done\n"
    "   -1 (255)  wrong arguments or options, or an output path that is an input\n"
    "   -2 (254)  an input cannot be opened or read, or memory ran out\n"
    "   -3 (253)  the XRIT file is damaged or cut short\n"
    "   -6 (250)  the output cannot be written\n"
    "   -7 (249)  no key in the key table decrypts the file\n"
    "   -8 (248)  the cipher library refuses DES (as in FIPS mode)\n"
    "   -9 (247)  standard output cannot be written; the output is complete\n"
    "  -10 (246)  batch: some file failed; its result line says which and why\n"
    "             (files waiting and files without encryption are no failures)\n"
    "\n"
    "Batch result lines, in input order: STATUS<tab>INPUT<tab>OUTPUT, or\n"
    "STATUS<tab>INPUT<tab>MESSAGE<tab>REASON for a file that failed. Files\n"
    "without encryption are counted, and with --xrit -o FOLDER copied there.\n"
    "In text output, control characters in names show as \\t, \\n, \\r or \\xHH.\n"
    "\n"
    "Example:\n"
    "  Tovimar IMG_FD_047_IR105_20190722_075006_01.lrit "
    "EncyptionKeyMessage_7E3A61B8D0C2.bin.dec\n";

void printHints(const std::vector<std::string>& hints) {
  for (const std::string& hint : hints) printHint(hint);
}

int usage(const std::string& reason, const std::vector<std::string>& hints) {
  printLine("Usage:");
  printLine("      Tovimar servicedata(filePath) decryptKeyTable(filePath)");
  if (!reason.empty()) printHint(reason + " (Tovimar --help tells more)");
  printHints(hints);
  return -1;
}

// What the options seen so far ask for, beyond the Options they fill.
struct Seen {
  bool output = false;
  bool batchOnly = false;  // -r, -j, --new, --settle or --watch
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

// The seconds of --settle, or nothing when they are none from 0 to a day.
std::optional<unsigned> settleOf(const std::string& value) {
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
std::string takeBatchOption(const xrit::ParsedOption& option, Options& options, Seen& seen) {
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
      std::optional<unsigned> seconds = settleOf(option.value);
      if (!seconds) return "--settle takes a number of seconds from 0 to 86400";
      options.batch.settleSeconds = *seconds;
      break;
    }
  }
  return "";
}

// Takes one option into `options`; the reason it is wrong, or "".
std::string takeOption(const xrit::ParsedOption& option, Options& options, Seen& seen) {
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
      return takeBatchOption(option, options, seen);
    case kHelp:
      options.mode = Options::Mode::help;
      break;
    case kVersion:
      options.mode = Options::Mode::version;
      break;
  }
  return "";
}

// --info: the files to report, or the reason the command line is wrong.
std::string settleInfo(const std::vector<std::string>& arguments, Options& options,
                       const Seen& seen) {
  if (seen.output || options.request.xritOutput || options.request.pictureName) {
    return "--info writes nothing: it takes no -o, --xrit or --picture-name";
  }
  if (seen.batchOnly) {
    return "-r, -j, --new, --settle and --watch go with -k KEY_TABLE and no --info";
  }
  if (arguments.empty()) return "--info needs at least one file";
  if (options.keyTables.size() > 1) return "--info takes one -k KEY_TABLE";
  // Wildcards as the batch form takes them (on Windows, where the shell
  // leaves them to the program); one that matches nothing is reported as
  // the file it names.
  for (const std::string& argument : arguments) {
    std::vector<std::string> paths = xrit::expandArgument(argument);
    if (paths.empty()) paths.push_back(argument);
    options.files.insert(options.files.end(), paths.begin(), paths.end());
  }
  return "";
}

// The batch form (-k) or the two-argument form: its request, or the reason
// the command line is wrong.
std::string settleDecryption(const std::vector<std::string>& arguments, Options& options,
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
    if (options.watch) options.mode = Options::Mode::watch;
    return "";
  }
  if (options.json) return "--json goes with --info or -k KEY_TABLE";
  if (seen.batchOnly) return "-r, -j, --new, --settle and --watch go with -k KEY_TABLE";
  if (arguments.size() > 2) {
    options.hints.push_back("for many XRIT files at once: Tovimar -k KEY_TABLE PATH...");
  }
  if (arguments.size() != 2) return "an XRIT file and a key table are needed";
  options.request.xritPath = arguments[0];
  options.request.keyTablePath = arguments[1];
  return "";
}

// The command line as options, or the reason it is wrong.
std::string parseOptions(int argc, char** argv, Options& options) {
  xrit::CommandLine line = xrit::parseCommandLine(argc, argv, kOptions, kHelp);
  options.hints = line.hints;
  if (!line.error.empty()) return line.error;
  Seen seen;
  for (const xrit::ParsedOption& option : line.options) {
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
      return settleInfo(line.arguments, options, seen);
    case Options::Mode::decrypt:
    case Options::Mode::batch:
    case Options::Mode::watch:
      break;
  }
  return settleDecryption(line.arguments, options, seen);
}

// The stderr line that names a path and the system's reason, where there is one.
void systemReason(const std::string& path, const std::string& reason) {
  if (!reason.empty()) printHint(path + ": " + reason);
}

// What a file given as `givenAs` looks like, when it looks like another kind.
void mixUpHint(const std::string& path, xrit::GivenAs givenAs) {
  if (std::optional<xrit::Guess> guess = xrit::guessFileAt(path)) {
    if (std::optional<std::string> hint = xrit::mixUpHint(path, *guess, givenAs)) printHint(*hint);
  }
}

// The hint for a key table that looks like a key message or an XRIT file,
// once, before the first result line: every file would fail with -7.
void keyTableMixUp(const std::string& path) {
  std::optional<xrit::Guess> guess = xrit::guessFileAt(path);
  if (guess &&
      (guess->looks == xrit::FileLooks::keyMessage || guess->looks == xrit::FileLooks::xritFile)) {
    mixUpHint(path, xrit::GivenAs::keyTable);
  }
}

// Prints the result of one run, its messages in the order they have always
// come, and returns its status. A refused output path prints nothing of a
// decryption: no key was used for anything.
int report(const xrit::DecryptRequest& request, const xrit::DecryptResult& result) {
  using xrit::TovimarStatus;
  if (result.status == TovimarStatus::outputIsAnInput) {
    printHint("the output path " + result.outputPath +
              " is one of the inputs: refused, nothing written");
    return result.code();
  }
  for (int i = 0; i < result.failedAttempts; ++i) printLine("Decryption Failed!");
  if (result.keyFound) printLine("Decryption Successful!");
  if (result.status == TovimarStatus::ok) {
    xrit::printOut("Decrypted Data File Name: " + result.outputPath + "\r\n");
    printLine("Done.");
    return result.code();
  }
  printLine(result.message());
  switch (result.status) {
    case TovimarStatus::cannotReadXrit:
      systemReason(request.xritPath, result.systemError);
      if (request.xritPath.find_first_of("*?") != std::string::npos) {
        printHint("a wildcard is expanded only in the batch form: Tovimar -k KEY_TABLE PATH...");
      }
      break;
    case TovimarStatus::damagedHeader:
    case TovimarStatus::noKeyHeader:
    case TovimarStatus::dataFieldExceedsFile:
      if (!result.keyFound) mixUpHint(request.xritPath, xrit::GivenAs::xritFile);
      break;
    case TovimarStatus::cannotReadKeyTable:
      systemReason(request.keyTablePath, result.systemError);
      break;
    case TovimarStatus::noKey:
      // Key index 0 is no key to look for: the hint below says why.
      if (!result.keyReason.empty() && result.keyIndex != 0u) printHint(result.keyReason);
      mixUpHint(request.keyTablePath, xrit::GivenAs::keyTable);
      if (result.keyIndex) {
        if (auto hint = xrit::notEncryptedHint(request.xritPath, *result.keyIndex))
          printHint(*hint);
      }
      break;
    case TovimarStatus::cipherFailed:
      if (!result.cipherError.empty()) printHint("libgcrypt: " + result.cipherError);
      break;
    case TovimarStatus::writeFailed:
      systemReason(result.outputPath, result.systemError);
      break;
    default:
      break;
  }
  return result.code();
}

// A key table that cannot be read: its line, its reason and, when it looks
// like another kind of file, a hint. Returns the status.
int keyTableUnread(const std::string& path, const std::string& reason) {
  const char* message = xrit::statusMessage(xrit::TovimarStatus::cannotReadKeyTable);
  if (jsonLog) {
    xrit::printOutText(
        xrit::JsonObject()
            .text("time", xrit::utcNow())
            .number("status", xrit::statusCode(xrit::TovimarStatus::cannotReadKeyTable))
            .fileName("key_table", path)
            .text("error", message)
            .str() +
        "\n");
  } else {
    printLine(message);
  }
  systemReason(path, reason);
  mixUpHint(path, xrit::GivenAs::keyTable);
  return xrit::statusCode(xrit::TovimarStatus::cannotReadKeyTable);
}

// The status --info ends with for a report that ends as `status`.
// --info: a report of each file; one that cannot be read or is damaged is
// reported as such, and the others follow.
int info(const Options& options) {
  std::optional<xrit::KeyTableFile> table;
  xrit::KeyTableView view;
  if (!options.keyTables.empty()) {
    const std::string& path = options.keyTables.front();
    xrit::KeyTableReadResult read = xrit::readKeyTableFile(path);
    if (!read.table) {
      printLine(xrit::statusMessage(xrit::TovimarStatus::cannotReadKeyTable));
      systemReason(path, read.reason);
      return xrit::statusCode(xrit::TovimarStatus::cannotReadKeyTable);
    }
    table = std::move(read.table);
    view.bytes = table->bytes.bytes();
    keyTableMixUp(path);
  }
  int status = 0;
  for (const std::string& path : options.files) {
    xrit::FileReport report = xrit::reportFile(path, table ? &view : nullptr);
    xrit::printOutText(options.json ? xrit::renderReportJson(report)
                                    : xrit::renderReportText(report));
    if (status == 0 && report.status != xrit::ReportStatus::ok) {
      status = xrit::statusCode(xrit::reportTovimarStatus(report.status));
      if (report.status == xrit::ReportStatus::cipherFailed) {
        printHint("libgcrypt: " + report.reason);
      }
    }
  }
  return status;
}

// One result line: tab-separated, or with --json one JSON object.
std::string resultLine(const xrit::FileResult& result, bool json) {
  const bool ok = result.status == xrit::TovimarStatus::ok;
  if (json) {
    xrit::JsonObject object;
    object.text("time", xrit::utcNow())
        .number("status", result.code())
        .fileName("input", result.input);
    if (ok) {
      object.fileName("output", result.output);
      if (result.notEncrypted) object.boolean("not_encrypted", true);
    } else {
      object.text("error", result.message());
      if (!result.reason.empty()) object.text("reason", result.reason);
    }
    return object.str() + "\n";
  }
  // Names as the text outputs show them: a tab or a line end in a name
  // cannot split the line.
  std::string line = std::to_string(result.code());
  line.append("\t").append(xrit::shownText(result.input)).append("\t");
  line.append(ok ? xrit::shownText(result.output) : std::string(result.message()));
  if (!ok && !result.reason.empty()) line.append("\t").append(xrit::shownText(result.reason));
  return line + "\n";
}

// Whether a result has a line: a file waiting for the next pass has none,
// nor has a clear file left where it is; a clear file copied has one.
bool hasLine(const xrit::FileResult& result) {
  if (result.waiting) return false;
  return !result.notEncrypted || result.status == xrit::TovimarStatus::ok;
}

// The summary on standard error, with the time the run took; with --json
// one JSON object that names the paths the run covered.
std::string summaryLine(const xrit::BatchResult& summary, const xrit::BatchRequest& request,
                        double seconds) {
  if (jsonLog) {
    xrit::JsonObject failures;
    for (const auto& [status, count] : summary.failures)
      failures.number(std::to_string(status), count);
    xrit::JsonArray paths;
    for (const std::string& path : request.paths) paths.raw(xrit::jsonString(path));
    xrit::JsonObject object;
    object.text("time", xrit::utcNow())
        .raw("paths", paths.str())
        .number("decrypted", summary.decrypted)
        .number("failed", summary.failed)
        .raw("failures", failures.str())
        .number("waiting", summary.waiting)
        .number("not_encrypted", summary.notEncrypted)
        .number("copied", summary.copied)
        .number("up_to_date", summary.upToDate)
        .number("not_xrit", summary.walked.notXrit)
        .number("earlier_outputs", summary.walked.earlierOutputs)
        .number("links", summary.walked.links)
        .number("milliseconds", static_cast<int64_t>(seconds * 1000));
    return xrit::JsonObject().raw("summary", object.str()).str() + "\n";
  }
  std::string text = "Tovimar: " + std::to_string(summary.decrypted) + " decrypted, " +
                     std::to_string(summary.failed) + " failed";
  for (const auto& [status, count] : summary.failures) {
    text += " (" + std::to_string(status) + ": " + std::to_string(count) + ")";
  }
  text += ", " + std::to_string(summary.waiting) + " waiting, " +
          std::to_string(summary.notEncrypted) + " not encrypted (" +
          std::to_string(summary.copied) + " copied)";
  text += ", skipped " + std::to_string(summary.upToDate) + " up to date, " +
          std::to_string(summary.walked.notXrit) + " not XRIT, " +
          std::to_string(summary.walked.earlierOutputs) + " earlier outputs, " +
          std::to_string(summary.walked.links) + " links";
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "; %.2f s\n", seconds);
  return text + elapsed;
}

// The progress line on standard error, on a terminal: rewritten in place,
// and cleared before each line of standard output where both streams show
// on one terminal, so that no result line is printed onto it.
class Progress {
 public:
  // Shown only where it is `allowed` (not in a JSON log) and standard error is a terminal.
  explicit Progress(bool allowed) : terminal_(allowed && xrit::standardErrorIsTerminal()) {
    shared_ = terminal_ && xrit::standardStreamsShareOutput();
  }

  void show(size_t done, size_t total, size_t failed) {
    if (!terminal_) return;
    auto now = std::chrono::steady_clock::now();
    if (ever_ && done != total && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    ever_ = true;
    std::string text = "Tovimar: " + std::to_string(done) + " of " + std::to_string(total) +
                       " files, " + std::to_string(failed) + " failed";
    // Spaces over what is left of a longer line before.
    std::string line = "\r";
    line += text;
    if (shown_ > text.size()) line.append(shown_ - text.size(), ' ');
    xrit::printErr(line);
    shown_ = text.size();
  }

  // Whether the progress line shares a terminal with the result lines.
  bool sharesOutput() const { return shared_; }

  // Before a line of standard output.
  void beforeOutput() {
    if (shared_) clear();
  }

  void clear() {
    if (shown_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_, ' ');
    blank += '\r';
    xrit::printErr(blank);
    shown_ = 0;
  }

 private:
  bool terminal_, shared_ = false, ever_ = false;
  size_t shown_ = 0;  // the width of the line shown; 0 for none
  std::chrono::steady_clock::time_point last_;
};

// The batch form: a result line per file, in input order; a summary, and on
// a terminal a progress line (not in a JSON log), on standard error.
int batch(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  jsonLog = options.json;
  Progress progress(!jsonLog);
  bool hinted = false;
  auto onResult = [&](const xrit::FileResult& result) {
    if (!hasLine(result)) return;
    if (!hinted) {
      for (const std::string& path : options.batch.keyTablePaths) keyTableMixUp(path);
    }
    hinted = true;
    progress.beforeOutput();
    // Out as soon as the files committed with it are listed: a line stands
    // for an output on the disk, whatever ends the run next, and a log that
    // takes both streams gets whole lines. A progress line that shares the
    // terminal is cleared before each line, which then goes out at once.
    xrit::printOutText(resultLine(result, options.json));
    if (progress.sharesOutput()) xrit::finishStandardOutput();
  };
  auto onProgress = [&](size_t done, size_t total, size_t failed) {
    progress.show(done, total, failed);
  };
  auto onReported = [] { xrit::finishStandardOutput(); };
  // The key tables, read once before any file: one that cannot be read stops the run.
  xrit::KeyRingResult loaded = xrit::loadKeyRing(options.batch.keyTablePaths);
  for (const xrit::LeftOutFile& file : loaded.leftOut) {
    printNote(file.path + ": left out, not a key table: " + file.reason);
  }
  if (!loaded.ring) return keyTableUnread(loaded.failedPath, loaded.reason);
  xrit::BatchResult summary =
      xrit::runBatch(options.batch, *loaded.ring,
                     {.onResult = onResult, .onProgress = onProgress, .onReported = onReported});
  xrit::finishStandardOutput();
  progress.clear();
  if (summary.failed != 0) printHints(options.hints);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  xrit::printErrText(summaryLine(summary, options.batch, seconds));
  return xrit::statusCode(summary.failed == 0 ? xrit::TovimarStatus::ok
                                              : xrit::TovimarStatus::someFilesFailed);
}

// A note of the watch's own, for standard error.
std::string noticeText(const xrit::WatchNotice& notice) {
  using Kind = xrit::WatchNotice::Kind;
  std::string text;
  switch (notice.kind) {
    case Kind::firstPassDone:
      text = "watching for files that arrive";
      break;
    case Kind::keyTableLeftOut:
      text = "left out, not a key table: " + notice.reason;
      break;
    case Kind::keyTableRead:
      text = notice.path.empty() ? "key tables read again" : "key table replaced: read again";
      break;
    case Kind::keyTableKept:
      text = notice.reason + ": the key table read before stays in use";
      break;
    case Kind::cannotWatch:
      text = "cannot be watched: " + notice.reason;
      break;
    case Kind::folderGone:
      text = "folder gone: watching for its return";
      break;
    case Kind::folderBack:
      text = "folder back: watched again";
      break;
    case Kind::eventsLost:
      text = "events were lost: the folders are walked again";
      break;
  }
  return (notice.path.empty() ? "" : notice.path + ": ") + text;
}

// The watch: the first pass's summary, then a result line per file as it
// arrives, until a stop; then the summary of the whole watch. 0 after a stop.
int watch(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  jsonLog = options.json;
  auto onResult = [&](const xrit::FileResult& result) {
    if (!hasLine(result)) return;
    xrit::printOut(resultLine(result, options.json));
    xrit::finishStandardOutput();
  };
  auto onNotice = [&](const xrit::WatchNotice& notice) {
    if (notice.kind == xrit::WatchNotice::Kind::firstPassDone) {
      xrit::printErr(summaryLine(notice.summary, options.batch, seconds()));
    }
    printNote(noticeText(notice));
  };
  xrit::WatchResult result = xrit::runWatch({options.batch}, onResult, onNotice);
  switch (result.end) {
    case xrit::WatchResult::End::keyTableUnread:
      return keyTableUnread(result.path, result.reason);
    case xrit::WatchResult::End::cannotWatch:
      printHint(result.path + ": cannot be watched: " + result.reason);
      return xrit::statusCode(xrit::TovimarStatus::cannotReadXrit);
    case xrit::WatchResult::End::stopped:
      break;
  }
  printNote("stopped");
  xrit::printErr(summaryLine(result.total, options.batch, seconds()));
  return 0;
}

int run(int argc, char** argv, bool& batchForm) {
  Options options;
  std::string wrong = parseOptions(argc, argv, options);
  if (!wrong.empty()) return usage(wrong, options.hints);
  batchForm = options.mode == Options::Mode::batch || options.mode == Options::Mode::watch;
  switch (options.mode) {
    case Options::Mode::help:
      xrit::printOutText(kHelpText);
      return 0;
    case Options::Mode::version:
      xrit::printOutText(std::string("Tovimar ") + XRIT_VERSION + "\nlibgcrypt " +
                         DES::libraryVersion() + "\n");
      return 0;
    case Options::Mode::info:
      return info(options);
    case Options::Mode::batch:
      return batch(options);
    case Options::Mode::watch:
      return watch(options);
    case Options::Mode::decrypt:
      break;
  }
  int status = report(options.request, xrit::decryptXritFile(options.request));
  if (status != 0) printHints(options.hints);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  xrit::ProgramStart start(argc, argv);
  int status;
  bool batchForm = false;
  try {
    status = run(argc, argv, batchForm);
  } catch (const std::bad_alloc&) {
    // Whatever the run had begun is undone on the way here: a temporary
    // file is removed, an earlier output kept. A batch's standard output
    // holds result lines only: its reason goes to standard error alone.
    if (!batchForm) printLine(xrit::statusMessage(xrit::TovimarStatus::cannotReadXrit));
    printNote(batchForm ? "out of memory: the run stopped" : "out of memory");
    status = xrit::statusCode(xrit::TovimarStatus::cannotReadXrit);
  }
  if (!xrit::finishStandardOutput() && status == 0) {
    printNote("standard output could not be written");
    return xrit::statusCode(xrit::TovimarStatus::standardOutputFailed);
  }
  return status;
}
