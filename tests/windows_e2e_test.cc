// What only Windows has: outputs that other programs hold open, runs that
// share an output, device-namespace paths and named pipes, and file
// attributes. The console is tested from the Linux side, where a terminal
// gives Wine one (windows_console_e2e_test.cc).
#define NOMINMAX
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <thread>

#include "fixtures.h"
#include "program_messages.h"
#include "run_program.h"

namespace {

using xrit::e2e::kLedraneCannotWrite;
using xrit::e2e::kLedraneWrongSize;
using xrit::e2e::kTovimarUsage;
using xrit::e2e::kWritingFailed;
using xrit::e2e::ledraneDone;
using xrit::e2e::tovimarDone;
using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::RunResult;
using xrit::testing::TempDir;

constexpr uint64_t kKey = 0x0123456789ABCDEFull;
constexpr uint16_t kKeyIndex = 4;
const uint64_t kStation = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);

std::wstring wide(const std::string& utf8) { return xrit::fixtures::pathFromUtf8(utf8).wstring(); }

std::string utf8(const std::wstring& path) {
  return xrit::fixtures::utf8Of(std::filesystem::path(path));
}

Bytes keyTable() {
  return xrit::fixtures::makeKeyTable(
      std::vector<xrit::fixtures::KeyTableEntry>{{kKeyIndex, kKey}});
}

Bytes xritOf(const Bytes& clear) {
  return xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}});
}

// The temporary files beside `output`.
std::vector<std::string> temporariesOf(const std::string& output) {
  std::filesystem::path path = xrit::fixtures::pathFromUtf8(output);
  std::string stem(1, '.');
  stem.append(xrit::fixtures::utf8Of(path.filename())).append(1, '.');
  std::vector<std::string> found;
  for (const std::string& name : xrit::testing::namesIn(utf8(path.parent_path().wstring()))) {
    if (name.rfind(stem, 0) == 0) found.push_back(name);
  }
  return found;
}

DWORD attributesOf(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }

// The absolute Windows form of a test path: a drive letter and backslashes.
std::wstring fullPath(const std::string& path) {
  std::wstring in = wide(path);
  std::wstring full(32768, L'\0');
  DWORD length =
      GetFullPathNameW(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(length);
  return full;
}

// An output that another program holds open, sharing it for reading only,
// cannot be replaced: the earlier one is kept, and the hint names the cause.
TEST(WindowsOutput, AnOutputHeldOpenByAnotherProgramIsKept) {
  TempDir dir;
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(writeFile(message,
                        xrit::fixtures::makeKeyMessage(kStation, xrit::fixtures::sampleEntries())));
  const Bytes earlier(302, 0x11);
  ASSERT_TRUE(writeFile(table, earlier));
  // Another program has the table open and lets nobody delete or replace it.
  HANDLE held = CreateFileW(wide(table).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto result = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  // A picture viewer holds a decrypted picture so.
  const std::string input = dir.file("IMG.lrit"), picture = input + ".dec";
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  ASSERT_TRUE(writeFile(input, xritOf(xrit::fixtures::jpegLikeData(1500))));
  ASSERT_TRUE(writeFile(picture, earlier));
  HANDLE viewer = CreateFileW(wide(picture).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  auto decrypted = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
  CloseHandle(viewer);
  CloseHandle(held);
  EXPECT_EQ(result.out, kLedraneCannotWrite);
  EXPECT_EQ(result.status, 251);
  EXPECT_EQ(readFile(table), earlier);
  EXPECT_EQ(decrypted.out, kWritingFailed);
  EXPECT_EQ(decrypted.status, 250);
  EXPECT_EQ(readFile(picture), earlier);
  // The hint says what most likely stands in the way.
  EXPECT_NE(result.err.find("another program may hold " + table + " open\r\n"), std::string::npos)
      << result.err;
  EXPECT_NE(decrypted.err.find("another program may hold " + picture + " open\r\n"),
            std::string::npos)
      << decrypted.err;
  EXPECT_EQ(
      xrit::testing::namesIn(dir.path()),
      (std::vector<std::string>{"IMG.lrit", "IMG.lrit.dec", "keys.dec", "km.bin", "km.bin.dec"}));
}

// A temporary file that a run killed in the moment after creating it left
// (empty and hidden) is removed by the next walk of its folder; one that
// another run still has open stays.
TEST(WindowsOutput, AnAbandonedTemporaryFileIsRemovedByTheNextWalk) {
  TempDir dir;
  std::filesystem::create_directory(xrit::fixtures::pathFromUtf8(dir.file("rx")));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  ASSERT_TRUE(writeFile(dir.file("rx/IMG.lrit"), xritOf(xrit::fixtures::jpegLikeData(1500))));
  // The held one's input stands beside it too: only the hold keeps it.
  ASSERT_TRUE(writeFile(dir.file("rx/OTHER.lrit"), xritOf(xrit::fixtures::jpegLikeData(1500))));
  const std::string abandoned = dir.file("rx/.IMG.lrit.dec.a1B2c3"),
                    held = dir.file("rx/.OTHER.lrit.dec.x9Y8z7");
  for (const std::string& path : {abandoned, held}) {
    ASSERT_TRUE(writeFile(path, Bytes()));
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER earlier{{now.dwLowDateTime, now.dwHighDateTime}};
    earlier.QuadPart -= 3600ull * 10000000;  // an hour ago
    FILETIME then{earlier.LowPart, earlier.HighPart};
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &then));
    CloseHandle(file);
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
  }
  HANDLE holder = CreateFileW(wide(held).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  RunResult result =
      xrit::testing::runProgram(TOVIMAR_PATH, {"-k", dir.file("keys.dec"), dir.file("rx")});
  CloseHandle(holder);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(xrit::testing::namesIn(dir.file("rx")),
            (std::vector<std::string>{".OTHER.lrit.dec.x9Y8z7", "IMG.lrit", "IMG.lrit.dec",
                                      "OTHER.lrit", "OTHER.lrit.dec"}));
}

// A reader (a Tovimar run) holds the key table open, sharing it as the
// programs share every file, while Ledrane refreshes it. The refresh waits
// for the reader rather than failing; while it waits, its temporary file is
// hidden and marked temporary, and the table it leaves is neither.
TEST(WindowsOutput, AKeyTableIsRefreshedWhileAReaderHoldsIt) {
  TempDir dir;
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(5);
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(kStation, records)));
  ASSERT_TRUE(writeFile(table, Bytes(302, 0x11)));
  HANDLE reader = CreateFileW(wide(table).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);

  RunResult result;
  std::atomic<bool> ended{false};
  std::thread refresh([&] {
    result = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
    ended = true;
  });
  // The reader lets go once the refresh has its complete temporary file.
  DWORD temporaryAttributes = INVALID_FILE_ATTRIBUTES;
  while (!ended && temporaryAttributes == INVALID_FILE_ATTRIBUTES) {
    for (const std::string& name : temporariesOf(table)) {
      temporaryAttributes = attributesOf(dir.file(name));
    }
    Sleep(1);
  }
  CloseHandle(reader);
  refresh.join();

  EXPECT_EQ(result.out, ledraneDone(table));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(table), xrit::fixtures::makeKeyTable(records));
  ASSERT_NE(temporaryAttributes, INVALID_FILE_ATTRIBUTES) << "no temporary file was seen";
  EXPECT_EQ(temporaryAttributes & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(attributesOf(table) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);
  EXPECT_EQ(xrit::testing::namesIn(dir.path()), (std::vector<std::string>{"km.bin", "km.bin.dec"}));
}

// Four runs at once on one output, again and again: every run succeeds and
// the output is complete after each round.
TEST(WindowsOutput, RunsSharingAnOutputAllSucceed) {
  TempDir dir;
  const Bytes clear = xrit::fixtures::jpegLikeData(3 << 20);
  const std::string input = dir.file("shared.lrit"), output = input + ".dec";
  ASSERT_TRUE(writeFile(input, xritOf(clear)));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    RunResult results[4];
    std::vector<std::thread> runs;
    for (RunResult& result : results) {
      runs.emplace_back([&] {
        result = xrit::testing::runProgram(TOVIMAR_PATH, {input, dir.file("keys.dec")});
      });
    }
    for (std::thread& run : runs) run.join();
    for (const RunResult& result : results) {
      EXPECT_EQ(result.status, 0) << result.out;
    }
    EXPECT_EQ(readFile(output), clear);
    EXPECT_EQ(attributesOf(output) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);
    EXPECT_TRUE(temporariesOf(output).empty());
  }
}

// A named pipe that serves `bytes` to the first client, from a thread of
// its own; a client that never comes is stood in for at the end.
class PipeServer {
 public:
  explicit PipeServer(Bytes bytes) : bytes_(std::move(bytes)) {
    std::random_device random;
    name_ = L"\\\\.\\pipe\\xrit-test-" + std::to_wstring(random()) + std::to_wstring(random());
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                             static_cast<DWORD>(bytes_.size()), 0, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW");
    thread_ = std::thread([this] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      DWORD wrote = 0;
      WriteFile(pipe_, bytes_.data(), static_cast<DWORD>(bytes_.size()), &wrote, nullptr);
      FlushFileBuffers(pipe_);  // until the client has read it all, or closed
      served_ = true;
    });
  }
  ~PipeServer() {
    if (!served_) {
      // Nobody read the pipe: read it here, so that the thread ends.
      HANDLE client =
          CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      char buffer[4096];
      DWORD n = 0;
      while (client != INVALID_HANDLE_VALUE &&
             ReadFile(client, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      }
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    thread_.join();
    CloseHandle(pipe_);
  }
  std::string path() const { return utf8(name_); }

 private:
  Bytes bytes_;
  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

// Paths in the Win32 device namespace (\\.\) are used as they are: a file
// named through its drive, and a named pipe, which is read as a Linux pipe is
// read. A pipe's output path cannot be created.
TEST(WindowsPaths, DeviceNamespacePathsAreUsedAsTheyAre) {
  TempDir dir;
  const Bytes clear = xrit::fixtures::jpegLikeData(1500);
  const std::string table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(table, keyTable()));
  ASSERT_TRUE(writeFile(dir.file("small.lrit"), xritOf(clear)));

  // \\.\C:\...\small.lrit: the drive Wine maps the temporary folder to.
  const std::string device = utf8(L"\\\\.\\" + fullPath(dir.file("small.lrit")));
  ASSERT_EQ(device.rfind("\\\\.\\", 0), 0u);
  RunResult onDevice = xrit::testing::runProgram(TOVIMAR_PATH, {device, table});
  EXPECT_EQ(onDevice.out, tovimarDone(device + ".dec"));
  EXPECT_EQ(onDevice.status, 0);
  EXPECT_EQ(readFile(dir.file("small.lrit.dec")), clear);

  // The key message through its device path too.
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(2);
  ASSERT_TRUE(writeFile(dir.file("km.bin"), xrit::fixtures::makeKeyMessage(kStation, records)));
  const std::string message = utf8(L"\\\\.\\" + fullPath(dir.file("km.bin")));
  RunResult ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_EQ(ledrane.out, ledraneDone(message + ".dec"));
  EXPECT_EQ(ledrane.status, 0);
  EXPECT_EQ(readFile(dir.file("km.bin.dec")), xrit::fixtures::makeKeyTable(records));

  // A named pipe delivers the whole file: it is decrypted, and only the
  // output, which cannot be made in the pipe namespace, fails.
  struct PipeCase {
    const char* name;
    Bytes served;
    std::string out;
    int status;
  };
  Bytes followed = xritOf(clear);
  followed.resize(followed.size() + (64 << 10), 0x5A);
  const PipeCase pipeCases[] = {
      {"a whole file", xritOf(clear), kWritingFailed, 250},
      // Read to the file's declared end, not to the end of the pipe.
      {"a whole file and more, the pipe kept open", followed, kWritingFailed, 250},
  };
  for (const PipeCase& c : pipeCases) {
    SCOPED_TRACE(c.name);
    PipeServer pipe(c.served);
    RunResult onPipe = xrit::testing::runProgram(TOVIMAR_PATH, {pipe.path(), table});
    EXPECT_EQ(onPipe.out, c.out);
    EXPECT_EQ(onPipe.status, c.status);
  }
  EXPECT_EQ(xrit::testing::namesIn(dir.path()),
            (std::vector<std::string>{"keys.dec", "km.bin", "km.bin.dec", "small.lrit",
                                      "small.lrit.dec"}));
}

// ---- Text and paths as Windows users meet them

// True when `text` ends in a line end and every line end in it is "\r\n".
bool linesEndInCrlf(const std::string& text) {
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r' || (at >= 2 && text[at - 2] == '\r')) return false;
  }
  return true;
}

// The programs' own lines (help, version, --info, batch result lines, the
// summary, hints) end in CRLF, as Windows text does; the messages of the
// two-argument form keep the bytes they always had.
TEST(WindowsText, OwnLinesEndInCrlfAndMessagesKeepTheirBytes) {
  TempDir dir;
  const std::string table = dir.file("keys.dec"), input = dir.file("rx\\IMG.lrit");
  ASSERT_TRUE(writeFile(table, keyTable()));
  std::filesystem::create_directory(xrit::fixtures::pathFromUtf8(dir.file("rx")));
  ASSERT_TRUE(writeFile(input, xritOf(xrit::fixtures::jpegLikeData(1500))));
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool outLines, errLines;  // which streams hold the program's own lines
  };
  const Case cases[] = {
      {"Tovimar --help", TOVIMAR_PATH, {"--help"}, true, false},
      {"Ledrane --help", LEDRANE_PATH, {"--help"}, true, false},
      {"Ledrane --version", LEDRANE_PATH, {"--version"}, true, false},
      {"--info", TOVIMAR_PATH, {"--info", input, table}, true, false},
      {"--info --json", TOVIMAR_PATH, {"--info", "--json", input}, true, false},
      {"the batch form", TOVIMAR_PATH, {"-k", table, dir.file("rx")}, true, true},
      {"a wrong option's hint", TOVIMAR_PATH, {"--no-such-option", input, table}, false, true},
      {"Ledrane's hint", LEDRANE_PATH, {dir.file("none.bin"), "7E3A61B8D0C2"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = xrit::testing::runProgram(c.program, c.args);
    if (c.outLines) {
      EXPECT_TRUE(linesEndInCrlf(result.out)) << result.out;
    }
    if (c.errLines) {
      EXPECT_TRUE(linesEndInCrlf(result.err)) << result.err;
    }
  }
  // The messages of the status tables, byte for byte.
  RunResult single = xrit::testing::runProgram(TOVIMAR_PATH, {input, table});
  EXPECT_EQ(single.out, tovimarDone(input + ".dec"));
  RunResult usage = xrit::testing::runProgram(TOVIMAR_PATH, {input});
  EXPECT_EQ(usage.out, kTovimarUsage);
  RunResult short_ = xrit::testing::runProgram(LEDRANE_PATH, {table, "7E3A61B8D0C2"});
  EXPECT_EQ(short_.out, kLedraneWrongSize);
}

// Every path the programs make joins with a backslash, so that a path they
// print can be pasted into cmd (where "/" starts a switch); a separator the
// user wrote is kept. --info shows each path once, as given.
TEST(WindowsPaths, PathsTheProgramsMakeJoinWithBackslashes) {
  TempDir dir;
  const Bytes clear = xrit::fixtures::jpegLikeData(1500);
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  for (const char* folder : {"ca", "ca\\sub", "out", "pictures2", "tables"}) {
    std::filesystem::create_directory(xrit::fixtures::pathFromUtf8(dir.file(folder)));
  }
  ASSERT_TRUE(writeFile(dir.file("ca\\SEG_01.lrit"), xritOf(clear)));
  ASSERT_TRUE(writeFile(dir.file("ca\\sub\\SEG_02.lrit"), xritOf(clear)));
  ASSERT_TRUE(writeFile(dir.file("km.bin"),
                        xrit::fixtures::makeKeyMessage(kStation, xrit::fixtures::sampleEntries())));
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;  // run in the test's folder, as typed in cmd
    std::string out;
  };
  const Case cases[] = {
      {"a folder walk",
       TOVIMAR_PATH,
       {"-k", "keys.dec", "-r", "ca"},
       "0\tca\\SEG_01.lrit\tca\\SEG_01.lrit.dec\r\n"
       "0\tca\\sub\\SEG_02.lrit\tca\\sub\\SEG_02.lrit.dec\r\n"},
      {"a folder walk into another folder",
       TOVIMAR_PATH,
       {"-k", "keys.dec", "-r", "-o", "out", "ca"},
       "0\tca\\SEG_01.lrit\tout\\SEG_01.lrit.dec\r\n"
       "0\tca\\sub\\SEG_02.lrit\tout\\sub\\SEG_02.lrit.dec\r\n"},
      {"a separator the user wrote",
       TOVIMAR_PATH,
       {"-k", "keys.dec", "-o", "out/", "ca/SEG_01.lrit"},
       "0\tca/SEG_01.lrit\tout/SEG_01.lrit.dec\r\n"},
      {"-o to a folder",
       TOVIMAR_PATH,
       {"-o", "out", "ca\\SEG_01.lrit", "keys.dec"},
       tovimarDone("out\\SEG_01.lrit.dec")},
      {"--picture-name into a folder",
       TOVIMAR_PATH,
       {"--picture-name", "-o", "pictures2", "ca\\SEG_01.lrit", "keys.dec"},
       tovimarDone("pictures2\\SEG_01.jpg")},
      {"a key table into a folder",
       LEDRANE_PATH,
       {"-o", "tables", "km.bin", "7E3A61B8D0C2"},
       ledraneDone("tables\\km.bin.dec")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = xrit::testing::runProgram(c.program, c.args, dir.path());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  EXPECT_EQ(readFile(dir.file("out\\sub\\SEG_02.lrit.dec")), clear);
  EXPECT_EQ(readFile(dir.file("pictures2\\SEG_01.jpg")), clear);

  RunResult info = xrit::testing::runProgram(
      TOVIMAR_PATH, {"--info", "ca\\sub\\SEG_02.lrit", dir.file("keys.dec")}, dir.path());
  EXPECT_EQ(info.out.rfind("file: ca\\sub\\SEG_02.lrit\r\n", 0), 0u) << info.out;
  EXPECT_NE(info.out.find("file: " + dir.file("keys.dec") + "\r\n"), std::string::npos) << info.out;
}

// ---- The watch

// A watch started in `folder`, as typed in cmd, its two streams going to
// files beside the folders it watches.
class Watching {
 public:
  Watching(const TempDir& dir, const std::vector<std::string>& args)
      : out_(dir.file("watch.out")), err_(dir.file("watch.err")) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto create = [&](const std::string& path) {
      return CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = create(out_), err = create(err_);
    std::wstring commandLine = L"Tovimar.exe";
    for (const std::string& arg : args) commandLine += L" \"" + wide(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    started_ = CreateProcessW(wide(TOVIMAR_PATH).c_str(), commandLine.data(), nullptr, nullptr,
                              TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, wide(dir.path()).c_str(),
                              &startup, &process_) != 0;
    CloseHandle(out);
    CloseHandle(err);
  }
  ~Watching() {
    if (!started_) return;
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;

  bool started() const { return started_; }
  std::string out() const { return textOf(out_); }
  std::string err() const { return textOf(err_); }

  // Ends the watch, as taskkill /f does (a console event needs a console,
  // which the tests under Wine have not): what it printed until then, each
  // line written out as soon as it was done.
  RunResult end() {
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    RunResult result;
    result.out = out();
    result.err = err();
    return result;
  }

 private:
  static std::string textOf(const std::string& path) {
    std::optional<Bytes> bytes = readFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  std::string out_, err_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// Waits for `done`, looking every few milliseconds; false after a deadline
// generous enough for a loaded machine.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(10);
  }
  return true;
}

void makeFolders(const TempDir& dir, std::initializer_list<const char*> folders) {
  for (const char* folder : folders) {
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(dir.file(folder)));
  }
}

// Two receive folders whose files differ only in case, decrypted into one
// output folder: the folder takes both names for one, so the second file's
// output would replace the first's picture. It is refused, as the batch
// form refuses it, and the first picture stays.
TEST(WindowsWatch, NamesThatDifferOnlyInCaseAreRefusedAndTheFirstPictureKept) {
  TempDir dir;
  const Bytes first = xrit::fixtures::jpegLikeData(1500, 1),
              second = xrit::fixtures::jpegLikeData(1500, 2);
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  makeFolders(dir, {"ca", "cb", "oc"});
  Watching watch(dir, {"-k", "keys.dec", "--watch", "-o", "oc", "ca", "cb"});
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(eventually([&] { return watch.err().find("watching") != std::string::npos; }))
      << watch.err();
  ASSERT_TRUE(writeFile(dir.file("ca\\SEG_02.lrit"), xritOf(first)));
  ASSERT_TRUE(eventually([&] { return watch.out().find("\r\n") != std::string::npos; }));
  ASSERT_TRUE(writeFile(dir.file("cb\\seg_02.lrit"), xritOf(second)));
  const std::string lines =
      "0\tca\\SEG_02.lrit\toc\\SEG_02.lrit.dec\r\n"
      "-1\tcb\\seg_02.lrit\tOutput path refused\tthe output path oc\\seg_02.lrit.dec is taken "
      "by oc\\SEG_02.lrit.dec\r\n";
  EXPECT_TRUE(eventually([&] { return watch.out().size() >= lines.size(); })) << watch.out();
  RunResult result = watch.end();
  EXPECT_EQ(result.out, lines);
  EXPECT_EQ(readFile(dir.file("oc\\SEG_02.lrit.dec")), first);
  // Beside the picture, only the watch's lock on its output folder.
  EXPECT_EQ(xrit::testing::namesIn(dir.file("oc")),
            (std::vector<std::string>{".tovimar-watch.lock", "SEG_02.lrit.dec"}));
}

// Every line of the watch's own (result lines, summaries, notices) ends in
// CR LF, and the paths it makes join with a backslash, in subfolders that
// were there at the start and in those that appear, as text and as JSON.
TEST(WindowsWatch, LinesJoinPathsWithBackslashesAndEndInCrlf) {
  const Bytes clear = xrit::fixtures::jpegLikeData(1500);
  const struct {
    bool json;
    std::vector<std::string> outputs;  // as the lines show them
  } cases[] = {
      {false,
       {"0\trx\\FIRST.lrit\tout\\FIRST.lrit.dec\r\n",
        "0\trx\\sub1\\IMG.lrit\tout\\sub1\\IMG.lrit.dec\r\n",
        "0\trx\\sub2\\NEW.lrit\tout\\sub2\\NEW.lrit.dec\r\n"}},
      {true,
       {R"("input":"rx\\FIRST.lrit","output":"out\\FIRST.lrit.dec"})",
        R"("input":"rx\\sub1\\IMG.lrit","output":"out\\sub1\\IMG.lrit.dec"})",
        R"("input":"rx\\sub2\\NEW.lrit","output":"out\\sub2\\NEW.lrit.dec"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? "--json" : "text");
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
    makeFolders(dir, {"rx\\sub1"});
    ASSERT_TRUE(writeFile(dir.file("rx\\FIRST.lrit"), xritOf(clear)));
    std::vector<std::string> args = {"-k", "keys.dec", "--watch", "-r", "-o", "out", "rx"};
    if (c.json) args.push_back("--json");
    Watching watch(dir, args);
    ASSERT_TRUE(watch.started());
    ASSERT_TRUE(eventually([&] { return watch.err().find("watching") != std::string::npos; }))
        << watch.err();
    ASSERT_TRUE(writeFile(dir.file("rx\\sub1\\IMG.lrit"), xritOf(clear)));
    makeFolders(dir, {"rx\\sub2"});
    ASSERT_TRUE(writeFile(dir.file("rx\\sub2\\NEW.lrit"), xritOf(clear)));
    EXPECT_TRUE(
        eventually([&] { return xrit::testing::exists(dir.file("out\\sub2\\NEW.lrit.dec")); }));
    EXPECT_TRUE(
        eventually([&] { return xrit::testing::exists(dir.file("out\\sub1\\IMG.lrit.dec")); }));
    RunResult result = watch.end();
    EXPECT_TRUE(linesEndInCrlf(result.out)) << result.out;
    EXPECT_TRUE(linesEndInCrlf(result.err)) << result.err;
    std::vector<std::string> lines = xrit::testing::linesOf(result.out);
    EXPECT_EQ(lines.size(), c.outputs.size()) << result.out;
    for (const std::string& output : c.outputs) {
      EXPECT_NE(result.out.find(output), std::string::npos) << result.out;
    }
    // The first pass's summary and the notice that follows it.
    EXPECT_EQ(xrit::testing::linesOf(result.err).size(), 2u) << result.err;
  }
}

// A key message given to the watch as its key table fails every file with
// -7: the hint says so once, before the first result line.
TEST(WindowsWatch, AKeyMessageGivenAsTheKeyTableIsHinted) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("km.bin"),
                        xrit::fixtures::makeKeyMessage(kStation, xrit::fixtures::sampleEntries())));
  makeFolders(dir, {"rx"});
  ASSERT_TRUE(writeFile(dir.file("rx\\A.lrit"), xritOf(xrit::fixtures::jpegLikeData(1500))));
  Watching watch(dir, {"-k", "km.bin", "--watch", "rx"});
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(eventually([&] { return watch.err().find("watching") != std::string::npos; }))
      << watch.err();
  ASSERT_TRUE(writeFile(dir.file("rx\\B.lrit"), xritOf(xrit::fixtures::jpegLikeData(1500))));
  EXPECT_TRUE(eventually([&] { return xrit::testing::linesOf(watch.out()).size() == 2; }))
      << watch.out();
  RunResult result = watch.end();
  std::vector<std::string> lines = xrit::testing::linesOf(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0].rfind("-7\trx\\A.lrit\tCan not found the coincident KEY INDEX\t", 0), 0u);
  EXPECT_EQ(lines[1].rfind("-7\trx\\B.lrit\tCan not found the coincident KEY INDEX\t", 0), 0u);
  const std::string hint =
      "Tovimar: km.bin looks like a key message, not a key table: run Ledrane on it with the "
      "station key first\r\n";
  size_t at = result.err.find(hint);
  EXPECT_NE(at, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("looks like", at + hint.size()), std::string::npos) << result.err;
}

// Names outside the ANSI code page arrive whole: the programs take their
// command line in UTF-16, whether or not their manifest sets the UTF-8 code
// page (a build with XRIT_WINDOWS_UTF8_MANIFEST=OFF runs this without it).
TEST(WindowsCommandLine, NamesOutsideTheCodePageArrive) {
  TempDir dir;
  const Bytes clear = xrit::fixtures::jpegLikeData(1500);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(3);
  const std::string unicode = dir.file("\xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9.lrit");
  const std::string hangul = dir.file("\xEC\x9C\x84\xEC\x84\xB1\xEC\x98\x81\xEC\x83\x81.lrit");
  const std::string message = dir.file("\xEC\x9C\x84\xEC\x84\xB1.bin");
  const std::string table = dir.file("keys.dec");
  ASSERT_TRUE(writeFile(table, keyTable()));
  ASSERT_TRUE(writeFile(unicode, xritOf(clear)));
  ASSERT_TRUE(writeFile(hangul, xritOf(clear)));
  ASSERT_TRUE(writeFile(message, xrit::fixtures::makeKeyMessage(kStation, records)));

  for (const std::string& input : {unicode, hangul}) {
    SCOPED_TRACE(input);
    RunResult result = xrit::testing::runProgram(TOVIMAR_PATH, {input, table});
    EXPECT_EQ(result.out, tovimarDone(input + ".dec"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(input + ".dec"), clear);
  }
  RunResult batch = xrit::testing::runProgram(TOVIMAR_PATH, {"-k", table, unicode, hangul});
  EXPECT_EQ(batch.out,
            "0\t" + unicode + "\t" + unicode + ".dec\r\n0\t" + hangul + "\t" + hangul + ".dec\r\n");
  EXPECT_EQ(batch.status, 0) << batch.err;
  RunResult ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_EQ(ledrane.out, ledraneDone(message + ".dec"));
  EXPECT_EQ(readFile(message + ".dec"), xrit::fixtures::makeKeyTable(records));
}

// ---- A private key table

// Who may do what with a file: its owner, whether its access list is
// protected from its folder's, and each entry of the list as (SID, access),
// SIDs in their string form.
struct AccessList {
  std::string owner;
  bool isProtected = false;
  std::vector<std::pair<std::string, DWORD>> allowed;
  bool onlyAllowed = true;  // no entry of another type (denied, audit)
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string result = utf8(text);
  LocalFree(text);
  return result;
}

std::optional<AccessList> accessListOf(const std::string& path) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = wide(path);
  if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  AccessList access;
  access.owner = owner != nullptr ? sidText(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    access.isProtected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      access.onlyAllowed = false;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    access.allowed.emplace_back(sidText(&allowed->SidStart), allowed->Mask);
  }
  LocalFree(descriptor);
  std::sort(access.allowed.begin(), access.allowed.end());
  return access;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<unsigned char> user(512);
  DWORD size = 0;
  bool got = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                 &size) != 0;
  CloseHandle(token);
  return got ? sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : "";
}

// The key table gets an access list of its own, as 0600 is on POSIX: its
// owner and SYSTEM, nobody else, nothing inherited from its folder; so does
// a table written over an earlier one. A decrypted picture keeps its
// folder's permissions.
TEST(WindowsKeyTable, OnlyItsOwnerAndTheSystemMayReadIt) {
  TempDir dir;
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(writeFile(message,
                        xrit::fixtures::makeKeyMessage(kStation, xrit::fixtures::sampleEntries())));
  const std::string user = currentUser();
  ASSERT_FALSE(user.empty());
  const std::vector<std::pair<std::string, DWORD>> expected =
      user < "S-1-5-18" ? std::vector<std::pair<std::string, DWORD>>{{user, FILE_ALL_ACCESS},
                                                                     {"S-1-5-18", FILE_ALL_ACCESS}}
                        : std::vector<std::pair<std::string, DWORD>>{{"S-1-5-18", FILE_ALL_ACCESS},
                                                                     {user, FILE_ALL_ACCESS}};
  for (const char* run : {"a new table", "a table over an earlier one"}) {
    SCOPED_TRACE(run);
    RunResult result = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
    ASSERT_EQ(result.status, 0) << result.out;
    std::optional<AccessList> access = accessListOf(table);
    ASSERT_TRUE(access);
    EXPECT_EQ(access->owner, user);
    // Wine keeps the entries of an access list, not its protected flag: there
    // the entries alone show that nothing was inherited (a file Wine makes
    // with its folder's permissions lets Everyone read it).
    if (!underWine()) {
      EXPECT_TRUE(access->isProtected);
    }
    EXPECT_TRUE(access->onlyAllowed);
    EXPECT_EQ(access->allowed, expected);
  }

  ASSERT_TRUE(writeFile(dir.file("IMG.lrit"), xritOf(xrit::fixtures::jpegLikeData(1500))));
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  RunResult picture =
      xrit::testing::runProgram(TOVIMAR_PATH, {dir.file("IMG.lrit"), dir.file("keys.dec")});
  ASSERT_EQ(picture.status, 0) << picture.out;
  std::optional<AccessList> access = accessListOf(dir.file("IMG.lrit.dec"));
  ASSERT_TRUE(access);
  EXPECT_FALSE(access->isProtected);
}

// Makes `path` holding `bytes` with a protected access list of its own:
// its owner (this user) and the accounts `others` (SID strings) may read
// and write it, as `icacls FILE /inheritance:r /grant:r ...` leaves it.
// Made so at its creation: Wine keeps a list given then, where one set on
// a file later only changes its POSIX mode.
bool writeWithAccessList(const std::string& path, const Bytes& bytes,
                         const std::vector<std::string>& others) {
  std::vector<std::string> all = {currentUser()};
  all.insert(all.end(), others.begin(), others.end());
  std::vector<unsigned char> list(4096);
  auto* acl = reinterpret_cast<ACL*>(list.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION)) return false;
  for (const std::string& text : all) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(wide(text).c_str(), &sid)) return false;
    bool added = AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) != 0;
    LocalFree(sid);
    if (!added) return false;
  }
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
  return CloseHandle(file) && wrote;
}

// The station key file is refused, as on POSIX, when its access list lets
// anyone read or write it but its owner, SYSTEM and the Administrators
// (status 254, the POSIX refusal's words). A file that passes brings the
// watch to its folder of key messages, missing here, which ends it.
TEST(WindowsWatch, AStationKeyFileThatOtherAccountsMayReadIsRefused) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("keys.dec"), keyTable()));
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(dir.file("rx")));
  const std::string key = dir.file("station.key");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> others;  // none: as the file is made
    std::string refused;                             // the accounts named; "" for none
    bool keptByWine = true;
  };
  const Case cases[] = {
      {"its owner's alone", std::vector<std::string>{}, ""},
      {"SYSTEM and the Administrators too", std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"},
       ""},
      // Wine keeps of a list only what its POSIX mode can hold: the owner,
      // SYSTEM and Everyone; an entry for a group it drops.
      {"the users of the machine", std::vector<std::string>{"S-1-5-32-545"}, "BUILTIN\\Users",
       false},
      {"everyone, beside SYSTEM", std::vector<std::string>{"S-1-5-18", "S-1-1-0"}, "Everyone"},
      // Wine gives a file made without a list of its own one from its POSIX
      // mode, which lets everyone read it; Windows the folder's, here the
      // user's temporary folder (the user, SYSTEM, the Administrators).
      {"as the file is made", std::nullopt, underWine() ? "Everyone" : ""},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    if (!one.keptByWine && underWine()) continue;
    std::filesystem::remove(xrit::fixtures::pathFromUtf8(key));
    const Bytes digits(xrit::fixtures::kSampleStationKey.begin(),
                       xrit::fixtures::kSampleStationKey.end());
    ASSERT_TRUE(one.others ? writeWithAccessList(key, digits, *one.others)
                           : writeFile(key, digits));
    RunResult result = xrit::testing::runProgram(
        TOVIMAR_PATH, {"-k", dir.file("keys.dec"), "--watch", "--key-messages", dir.file("km"),
                       "--station-key-file", key, dir.file("rx")});
    if (one.refused.empty()) {
      EXPECT_EQ(result.err.find("refused"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find(dir.file("km") + ": cannot be watched"), std::string::npos)
          << result.err;
    } else {
      EXPECT_EQ(result.status, 254) << result.err;
      EXPECT_EQ(result.err, "Tovimar: " + key +
                                ": station key file refused: its access list lets other users "
                                "or groups read or write it (" +
                                one.refused +
                                "): a station key file must be its owner's alone (icacls FILE "
                                "/inheritance:r /grant:r %USERNAME%:F /remove NAME)\r\n");
    }
  }
}

}  // namespace
