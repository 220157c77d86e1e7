// Tovimar: finds the key for one XRIT file in a key table, decrypts the
// file's data field and writes it next to the file; or reports what XRIT
// files, key tables and key messages hold.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cipher/des.h"
#include "utils/Tovimar/batch.h"
#include "utils/Tovimar/header_report.h"
#include "utils/Tovimar/tovimar.h"
#include "utils/common/command_line.h"
#include "utils/common/file_guess.h"
#include "utils/common/file_io.h"
#include "utils/common/json.h"
#include "utils/common/key_table.h"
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
    {kHelp, "help", 'h', false},
    {kVersion, "version", 0, false},
};

struct Options {
  enum class Mode { decrypt, batch, info, help, version } mode = Mode::decrypt;
  xrit::DecryptRequest request;
  xrit::BatchRequest batch;
  bool json = false;
  std::string keyTable;  // for --info and the batch form
  std::vector<std::string> files;
};

void printLine(const std::string& text) { xrit::printOut(text + "\n"); }
void printHint(const std::string& text) { xrit::printErr("Tovimar: " + text + "\n"); }

constexpr const char* kHelpText =
    "Tovimar: decrypts the data field of a DES-encrypted XRIT (LRIT/HRIT) file\n"
    "with the key that a key table holds for it, or reports what XRIT files,\n"
    "key tables and key messages hold.\n"
    "\n"
    "Usage:\n"
    "  Tovimar [OPTIONS] XRIT_FILE KEY_TABLE\n"
    "  Tovimar -k KEY_TABLE [OPTIONS] [-r] [-j N] [--new] [--json] PATH...\n"
    "  Tovimar --info [--json] [-k KEY_TABLE] FILE...\n"
    "  Tovimar --help | --version\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH     write the output to PATH; into PATH when it is a folder\n"
    "      --xrit            write a whole XRIT file: the headers as received, the\n"
    "                        key index set to 0 (not encrypted), the decrypted field\n"
    "      --picture-name    name the output by its picture: IMG.lrit -> IMG.jpg\n"
    "                        (.jpg, .j2k, .jp2, .png); with --xrit, the input's own\n"
    "                        name, which needs -o to another folder\n"
    "      --info            report the headers of each FILE; write nothing\n"
    "      --json            with --info: one JSON object per file, one per line\n"
    "  -k, --key-table PATH  decrypt every file and folder named with this table\n"
    "                        (the batch form); with --info: tell whether the\n"
    "                        table holds the key\n"
    "  -r, --recursive       batch: also the XRIT files in subfolders\n"
    "  -j, --jobs N          batch: N files at a time (default: one per usable CPU)\n"
    "      --new             batch: skip files whose output is newer than they are\n"
    "      --json            batch: one JSON object per result line\n"
    "  -h, --help            print this help\n"
    "      --version         print the version and the libgcrypt version in use\n"
    "  --                    end of options\n"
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
    "\n"
    "Batch result lines, in input order: STATUS<tab>INPUT<tab>OUTPUT, or\n"
    "STATUS<tab>INPUT<tab>MESSAGE<tab>REASON for a file that failed.\n"
    "\n"
    "Example:\n"
    "  Tovimar IMG_FD_047_IR105_20190722_075006_01.lrit "
    "EncyptionKeyMessage_7E3A61B8D0C2.bin.dec\n";

int usage(const std::string& reason) {
  printLine("Usage:");
  printLine("      Tovimar servicedata(filePath) decryptKeyTable(filePath)");
  if (!reason.empty()) xrit::printErr("Tovimar: " + reason + " (Tovimar --help tells more)\n");
  return -1;
}

// The command line as options, or the reason it is wrong.
std::string parseOptions(int argc, char** argv, Options& options) {
  xrit::CommandLine line = xrit::parseCommandLine(argc, argv, kOptions, kHelp);
  if (!line.error.empty()) return line.error;
  bool output = false, batchOnly = false;
  for (const xrit::ParsedOption& option : line.options) {
    switch (option.id) {
      case kOutput:
        options.request.output = option.value;
        output = true;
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
        options.keyTable = option.value;
        break;
      case kRecursive:
        options.batch.recursive = batchOnly = true;
        break;
      case kJobs: {
        char* end = nullptr;
        unsigned long jobs = std::strtoul(option.value.c_str(), &end, 10);
        bool digits = std::all_of(option.value.begin(), option.value.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || *end != '\0' || jobs == 0 || jobs > 1024) {
          return "-j takes a number of files from 1 to 1024";
        }
        options.batch.jobs = static_cast<unsigned>(jobs);
        batchOnly = true;
        break;
      }
      case kNew:
        options.batch.onlyNew = batchOnly = true;
        break;
      case kHelp:
        options.mode = Options::Mode::help;
        return "";
      case kVersion:
        options.mode = Options::Mode::version;
        break;
    }
  }
  if (options.mode == Options::Mode::version) return "";
  if (options.mode == Options::Mode::info) {
    if (output || options.request.xritOutput || options.request.pictureName) {
      return "--info writes nothing: it takes no -o, --xrit or --picture-name";
    }
    if (batchOnly) return "-r, -j and --new go with -k KEY_TABLE and no --info";
    if (line.arguments.empty()) return "--info needs at least one file";
    options.files = line.arguments;
    return "";
  }
  if (options.request.xritOutput && options.request.pictureName && !output) {
    return "--xrit with --picture-name keeps the input's own name: it needs -o to another folder";
  }
  if (!options.keyTable.empty()) {
    if (line.arguments.empty()) return "-k KEY_TABLE needs files or folders to decrypt";
    options.mode = Options::Mode::batch;
    options.batch.keyTablePath = options.keyTable;
    options.batch.paths = line.arguments;
    options.batch.outputFolder = options.request.output;
    options.batch.xritOutput = options.request.xritOutput;
    options.batch.pictureName = options.request.pictureName;
    return "";
  }
  if (options.json) return "--json goes with --info or -k KEY_TABLE";
  if (batchOnly) return "-r, -j and --new go with -k KEY_TABLE";
  if (line.arguments.size() != 2) return "an XRIT file and a key table are needed";
  options.request.xritPath = line.arguments[0];
  options.request.keyTablePath = line.arguments[1];
  return "";
}

constexpr const char* kCannotReadXrit = "Can not found XRIT data input file path";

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

// Prints the outcome of one run, its messages in the order they have always
// come, and returns its status.
int report(const xrit::DecryptRequest& request, const xrit::DecryptOutcome& outcome) {
  using xrit::DecryptStatus;
  for (int i = 0; i < outcome.failedAttempts; ++i) printLine("Decryption Failed!");
  if (outcome.keyFound) printLine("Decryption Successful!");
  const std::string message = xrit::decryptStatusMessage(outcome);
  switch (outcome.status) {
    case DecryptStatus::refused:
      xrit::printErr("Tovimar: the output path " + outcome.outputPath +
                     " is one of the inputs: refused, nothing written\n");
      break;
    case DecryptStatus::cannotReadXrit:
      printLine(message);
      systemReason(request.xritPath, outcome.systemError);
      break;
    case DecryptStatus::invalidXrit:
      printLine(message);
      if (!outcome.keyFound) mixUpHint(request.xritPath, xrit::GivenAs::xritFile);
      break;
    case DecryptStatus::cannotReadKeyTable:
      printLine(message);
      systemReason(request.keyTablePath, outcome.systemError);
      break;
    case DecryptStatus::noKey:
      printLine(message);
      mixUpHint(request.keyTablePath, xrit::GivenAs::keyTable);
      if (outcome.keyIndex) {
        if (auto hint = xrit::notEncryptedHint(request.xritPath, *outcome.keyIndex)) {
          printHint(*hint);
        }
      }
      break;
    case DecryptStatus::cipherFailed:
      printLine(message);
      if (!outcome.cipherError.empty()) printHint("libgcrypt: " + outcome.cipherError);
      break;
    case DecryptStatus::writeFailed:
      printLine(message);
      systemReason(outcome.outputPath, outcome.systemError);
      break;
    case DecryptStatus::ok:
      xrit::printOut("Decrypted Data File Name: " + outcome.outputPath + "\r\n");
      printLine("Done.");
      break;
  }
  return xrit::decryptStatusCode(outcome);
}

// --info: a report of each file; one that cannot be read or is damaged is
// reported as such, and the others follow.
int info(const Options& options) {
  std::vector<uint8_t> tableBytes;
  xrit::KeyTableView table;
  if (!options.keyTable.empty()) {
    tableBytes.resize(xrit::kKeyTableSize);
    xrit::SystemError error;
    xrit::FileHandle file = xrit::openForReading(options.keyTable, &error);
    std::optional<size_t> n;
    if (file.isOpen())
      n = xrit::readUpTo(file, tableBytes.data(), tableBytes.size(), nullptr, &error);
    if (!n) {
      printLine("Can not found decryption input file path");
      systemReason(options.keyTable, error.text);
      return -2;
    }
    tableBytes.resize(*n);
    table.bytes = tableBytes;
  }
  int status = 0;
  for (const std::string& path : options.files) {
    xrit::FileReport report = xrit::reportFile(path, options.keyTable.empty() ? nullptr : &table);
    xrit::printOut(options.json ? xrit::renderReportJson(report) : xrit::renderReportText(report));
    if (status == 0 && report.status != xrit::ReportStatus::ok) {
      status = report.status == xrit::ReportStatus::cannotRead ? -2 : -3;
    }
  }
  xrit::wipe(tableBytes.data(), tableBytes.size());
  return status;
}

// The batch form: a result line per file, in input order; a summary, and on
// a terminal a progress line, on standard error.
int batch(const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  const bool terminal = xrit::standardErrorIsTerminal();
  auto lastProgress = started - std::chrono::seconds(1);
  bool progressShown = false;
  auto onResult = [&](const xrit::FileResult& result) {
    std::string line;
    if (options.json) {
      xrit::JsonObject object;
      object.number("status", result.status).text("input", result.input);
      if (result.status == 0) {
        object.text("output", result.output);
      } else {
        object.text("error", result.message);
        if (!result.reason.empty()) object.text("reason", result.reason);
      }
      line = object.str() + "\n";
    } else {
      line = std::to_string(result.status) + "\t" + result.input + "\t";
      line += result.status == 0 ? result.output : result.message;
      if (result.status != 0 && !result.reason.empty()) line += "\t" + result.reason;
      line += "\n";
    }
    // Out at once: a line stands for an output on the disk, whatever ends
    // the run next, and a log that takes both streams gets whole lines.
    xrit::printOut(line);
    xrit::finishStandardOutput();
  };
  auto onProgress = [&](size_t done, size_t total, size_t failed) {
    if (!terminal) return;
    auto now = std::chrono::steady_clock::now();
    if (done != total && now - lastProgress < std::chrono::milliseconds(250)) return;
    lastProgress = now;
    progressShown = true;
    xrit::printErr("\rTovimar: " + std::to_string(done) + " of " + std::to_string(total) +
                   " files, " + std::to_string(failed) + " failed ");
  };
  xrit::BatchSummary summary = xrit::runBatch(options.batch, onResult, onProgress);
  if (progressShown) xrit::printErr("\n");
  if (!summary.keyTableRead) {
    printLine("Can not found decryption input file path");
    systemReason(options.batch.keyTablePath, summary.keyTableReason);
    mixUpHint(options.batch.keyTablePath, xrit::GivenAs::keyTable);
    return -2;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string text = "Tovimar: " + std::to_string(summary.decrypted) + " decrypted, " +
                     std::to_string(summary.failed) + " failed";
  for (const auto& [status, count] : summary.failures) {
    text += " (" + std::to_string(status) + ": " + std::to_string(count) + ")";
  }
  text += ", skipped " + std::to_string(summary.upToDate) + " up to date, " +
          std::to_string(summary.notXrit) + " not XRIT, " + std::to_string(summary.earlierOutputs) +
          " earlier outputs, " + std::to_string(summary.links) + " links";
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "; %.2f s\n", seconds);
  xrit::printErr(text + elapsed);
  return summary.failed == 0 ? 0 : xrit::kSomeFilesFailed;
}

int run(int argc, char** argv) {
  Options options;
  std::string wrong = parseOptions(argc, argv, options);
  if (!wrong.empty()) return usage(wrong);
  switch (options.mode) {
    case Options::Mode::help:
      xrit::printOut(kHelpText);
      return 0;
    case Options::Mode::version:
      xrit::printOut(std::string("Tovimar ") + XRIT_VERSION + "\nlibgcrypt " +
                     DES::libraryVersion() + "\n");
      return 0;
    case Options::Mode::info:
      return info(options);
    case Options::Mode::batch:
      return batch(options);
    case Options::Mode::decrypt:
      break;
  }
  return report(options.request, xrit::decryptXritFile(options.request));
}

}  // namespace

int main(int argc, char** argv) {
  xrit::openStandardDescriptors();
  xrit::prepareStandardOutput();
  xrit::prepareSignals();
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Whatever the run had begun is undone on the way here: a temporary
    // file is removed, an earlier output kept.
    printLine(kCannotReadXrit);
    xrit::printErr("Tovimar: out of memory\n");
    status = -2;
  }
  if (!xrit::finishStandardOutput() && status == 0) {
    xrit::printErr("Tovimar: standard output could not be written\n");
    return -9;
  }
  return status;
}
