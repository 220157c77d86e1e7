// The Windows programs under Wine as a console user meets them: run in a
// terminal, where Wine gives them a console, and interrupted while they
// write (Ctrl+C, a terminate, a closed terminal: SIGINT, SIGTERM and SIGHUP
// sent to the Wine process). Runs where script/test names a Windows build
// (XRIT_WINDOWS_BUILD) and the command that starts its programs
// (XRIT_WINDOWS_RUN), as the parity check does.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "e2e_fixtures.h"

namespace {

using namespace xrit::e2e;

// The command that starts a Windows program, and the Windows build's folder:
// none where either is not named or the command is empty.
using WindowsRunner = WindowsParityRun;

std::optional<WindowsRunner> windowsRunner() {
  std::optional<WindowsRunner> runner = windowsParityRun();
  if (!runner || runner->command.empty()) return std::nullopt;
  return runner;
}

// The temporary files beside `output`, with their sizes.
std::vector<std::pair<std::string, uintmax_t>> temporariesOf(const std::string& output) {
  std::filesystem::path path(output);
  std::string stem(1, '.');
  stem.append(path.filename().string()).append(1, '.');
  std::vector<std::pair<std::string, uintmax_t>> found;
  for (const std::string& name : xrit::testing::namesIn(path.parent_path().string())) {
    if (name.rfind(stem, 0) != 0) continue;
    struct stat st;
    std::string whole = (path.parent_path() / name).string();
    if (stat(whole.c_str(), &st) == 0) found.emplace_back(name, static_cast<uintmax_t>(st.st_size));
  }
  return found;
}

// Waits, for at most `limit`, until `done` holds.
template <typename Condition>
bool waitFor(Condition done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WindowsConsoleEvents, AnInterruptedRunFailsAndLeavesNoTemporaryFile) {
  std::optional<WindowsRunner> runner = windowsRunner();
  if (!runner) GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  TempDir dir;
  const std::string input = dir.file("big.lrit"), output = input + ".dec",
                    table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(input, largeXrit(320u << 20)));
  ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(
                                   std::vector<xrit::fixtures::KeyTableEntry>{{kKeyIndex, kKey}})));
  const Bytes earlier(4321, 0x5E);
  struct Case {
    const char* name;
    int signal;
    bool withEarlier;
  };
  const Case cases[] = {{"SIGINT", SIGINT, false},   {"SIGINT", SIGINT, true},
                        {"SIGTERM", SIGTERM, false}, {"SIGTERM", SIGTERM, true},
                        {"SIGHUP", SIGHUP, false},   {"SIGHUP", SIGHUP, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.withEarlier ? ", earlier output" : ""));
    std::filesystem::remove(output);
    if (c.withEarlier) {
      ASSERT_TRUE(writeFile(output, earlier));
    }
    std::vector<std::string> args(runner->command.begin() + 1, runner->command.end());
    args.insert(args.end(), {runner->build + "/Tovimar.exe", input, table});
    RunningProgram run(runner->command[0], args);
    // Signalled once it writes its temporary file, long before it could end.
    ASSERT_TRUE(waitFor(
        [&] {
          auto found = temporariesOf(output);
          return !found.empty() && found.front().second > 0;
        },
        std::chrono::seconds(120)));
    run.signal(c.signal);
    xrit::testing::RunResult result = run.wait();
    EXPECT_NE(result.status, 0) << result.out;
    if (c.signal == SIGINT) {
      // The status Windows gives a run that Ctrl+C ends, 0xC000013A, as the shell shows it.
      EXPECT_EQ(result.status, 0x3A) << result.out;
    }
    // The temporary file is gone once the run has ended, or very soon after
    // where the Wine server closes the run's files.
    EXPECT_TRUE(waitFor([&] { return temporariesOf(output).empty(); }, std::chrono::seconds(10)));
    if (c.withEarlier) {
      EXPECT_EQ(readFile(output), earlier);
    } else {
      EXPECT_FALSE(xrit::testing::exists(output));
    }
  }
}

// A batch stopped midway keeps what it finished. Windows has no flush of a
// whole file system: each output is flushed on its own, so none waits for
// the others of its group; with -j 1 each is put in place and listed as soon
// as it is done. Four big files, stopped once two outputs stand: a kill
// cannot be held off, so an output may stand whose line was not yet
// written, but every line names an output in place; Ctrl+C waits until the
// outputs in place are listed.
TEST(WindowsConsoleBatch, AStoppedBatchKeepsAndListsWhatItFinished) {
  // Big enough that a file takes a good part of a second under Wine.
  constexpr size_t kBigField = 64u << 20;
  std::optional<WindowsRunner> runner = windowsRunner();
  if (!runner) GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  TempDir dir;
  const std::string table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(table, xrit::fixtures::makeKeyTable(
                                   std::vector<xrit::fixtures::KeyTableEntry>{{kKeyIndex, kKey}})));
  const Bytes big = largeXrit(kBigField);
  std::vector<std::string> inputs;
  for (int i = 1; i <= 4; ++i) {
    inputs.push_back(dir.file("IMG_" + std::to_string(i) + ".lrit"));
    ASSERT_TRUE(writeFile(inputs.back(), big));
  }
  auto inPlace = [&] {
    std::vector<std::string> found;
    for (const std::string& input : inputs) {
      if (exists(input + ".dec")) found.push_back(input);
    }
    return found;
  };
  for (int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "Ctrl+C");
    for (const std::string& input : inputs) std::filesystem::remove(input + ".dec");
    std::vector<std::string> args(runner->command.begin() + 1, runner->command.end());
    args.insert(args.end(), {runner->build + "/Tovimar.exe", "-j", "1", "-k", table});
    args.insert(args.end(), inputs.begin(), inputs.end());
    RunningProgram run(runner->command[0], args);
    if (!waitFor([&] { return inPlace().size() >= 2; }, std::chrono::seconds(120))) {
      run.signal(SIGKILL);
      xrit::testing::RunResult stuck = run.wait();
      FAIL() << "no two outputs in place; it printed\n" << stuck.out << stuck.err;
    }
    run.signal(signal);
    xrit::testing::RunResult result = run.wait();
    EXPECT_NE(result.status, 0) << result.out;
    // Its temporary files go once the Wine server has closed its files. A
    // kill in the moment between creating one and marking it to be deleted
    // on close leaves it, empty: the next walk of its folder removes it.
    auto temporaries = [&] {
      std::vector<std::pair<std::string, uintmax_t>> left;
      for (const std::string& input : inputs) {
        for (const auto& found : temporariesOf(input + ".dec")) left.push_back(found);
      }
      return left;
    };
    waitFor([&] { return temporaries().empty(); }, std::chrono::seconds(10));
    for (const auto& [name, size] : temporaries()) {
      EXPECT_TRUE(signal == SIGKILL && size == 0) << name << ", " << size << " bytes";
      std::filesystem::remove(dir.file(name));
    }
    const std::vector<std::string> kept = inPlace();
    EXPECT_GE(kept.size(), 2u);
    EXPECT_LT(kept.size(), 4u) << "the run ended before it was stopped";
    for (const std::string& input : kept) {
      // Whole: the decrypted field, its JPEG marker first.
      std::optional<Bytes> output = readFile(input + ".dec");
      ASSERT_TRUE(output) << input;
      EXPECT_EQ(output->size(), kBigField) << input;
      EXPECT_EQ(output->at(0), 0xFF) << input;
      EXPECT_EQ(output->at(1), 0xD8) << input;
    }
    std::vector<std::string> listed;
    for (const std::string& line : linesOf(result.out)) {
      ASSERT_LT(listed.size(), inputs.size()) << result.out;
      const std::string& input = inputs[listed.size()];
      ASSERT_EQ(line, "0\t" + input + "\t" + input + ".dec") << result.out;
      listed.push_back(input);
    }
    if (signal == SIGINT) {
      EXPECT_EQ(listed, kept) << result.out;
    } else {
      EXPECT_TRUE(listed == kept || listed.size() + 1 == kept.size()) << result.out;
    }
  }
}

// Runs `program` with `args` in a new terminal (a pseudo-terminal, 1000
// columns wide so that no line wraps), and returns what the terminal was
// sent, with the exit status. Bounded: a run that does not end is killed.
xrit::testing::RunResult runInTerminal(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  struct winsize size = {50, 1000, 0, 0};
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  xrit::testing::RunResult result;
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    struct pollfd ready = {terminal, POLLIN, 0};
    if (poll(&ready, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (ended) break;  // the terminal has nobody left at its other end
    } else if (ended) {
      break;  // ended, and everything sent has been read
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = true;
    }
  }
  close(terminal);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}

// The text a terminal shows for what it was sent: control sequences
// removed, cursor moves forward as spaces, no carriage returns.
std::string shownText(const std::string& sent) {
  std::string text;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == '\r') continue;
    if (sent[i] != '\x1b') {
      text += sent[i];
      continue;
    }
    if (i + 1 < sent.size() && sent[i + 1] == '[') {
      size_t end = i + 2;
      while (end < sent.size() && !(sent[end] >= 0x40 && sent[end] <= 0x7E)) ++end;
      if (end < sent.size() && sent[end] == 'C') {
        std::string count = sent.substr(i + 2, end - i - 2);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      i = end;
    } else {
      ++i;  // a two-byte escape
    }
  }
  return text;
}

// In a console, names show as they are, whatever the console's code page
// (under Wine, in a terminal, 437): accented, Cyrillic and CJK.
TEST(WindowsConsoleOutput, NamesShowAsTheyAreInAConsole) {
  std::optional<WindowsRunner> runner = windowsRunner();
  if (!runner) GTEST_SKIP() << "no Windows build named in XRIT_WINDOWS_BUILD and XRIT_WINDOWS_RUN";
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(4);
  const std::string names[] = {"cl\xC3\xA9_r\xC3\xA9\x63u.bin",
                               "\xD0\xA1\xD0\xBE\xD0\xBE\xD0\xB1\xD1\x89.bin",
                               "\xE9\x8D\xB5\xE3\x81\xAE\xE6\x97\xA5\xE6\x9C\xAC.bin"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(writeFile(dir.file(name), xrit::fixtures::makeKeyMessage(station, records)));
    std::vector<std::string> args(runner->command.begin() + 1, runner->command.end());
    args.insert(args.end(), {runner->build + "/Ledrane.exe", dir.file(name), "7E3A61B8D0C2"});
    xrit::testing::RunResult result = runInTerminal(runner->command[0], args);
    const std::string shown = shownText(result.out);
    EXPECT_EQ(result.status, 0) << shown;
    EXPECT_NE(shown.find("Output File Path: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("/" + name + ".dec\nDone.\n"), std::string::npos) << shown;
    EXPECT_EQ(readFile(dir.file(name + ".dec")), xrit::fixtures::makeKeyTable(records));
  }
}

}  // namespace
