// What only Windows has: outputs that other programs hold open, runs that
// share an output, device-namespace paths and named pipes, and file
// attributes. The console is tested from the Linux side, where a terminal
// gives Wine one (windows_console_e2e_test.cc).
#define NOMINMAX
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "fixtures.h"
#include "run_program.h"

namespace {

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
  CloseHandle(held);
  EXPECT_EQ(result.out, "Can not write output file.");
  EXPECT_EQ(result.status, 251);
  EXPECT_EQ(readFile(table), earlier);
  EXPECT_EQ(xrit::testing::namesIn(dir.path()), (std::vector<std::string>{"km.bin", "km.bin.dec"}));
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

  EXPECT_EQ(result.out, "Output File Path: " + table + "\r\nDone.\r\n");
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
  EXPECT_EQ(onDevice.out,
            "Decryption Successful!\nDecrypted Data File Name: " + device + ".dec\r\nDone.\n");
  EXPECT_EQ(onDevice.status, 0);
  EXPECT_EQ(readFile(dir.file("small.lrit.dec")), clear);

  // The key message through its device path too.
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(2);
  ASSERT_TRUE(writeFile(dir.file("km.bin"), xrit::fixtures::makeKeyMessage(kStation, records)));
  const std::string message = utf8(L"\\\\.\\" + fullPath(dir.file("km.bin")));
  RunResult ledrane = xrit::testing::runProgram(LEDRANE_PATH, {message, "7E3A61B8D0C2"});
  EXPECT_EQ(ledrane.out, "Output File Path: " + message + ".dec\r\nDone.\r\n");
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
      {"a whole file", xritOf(clear), "Decryption Successful!\nWriting File Error!\n", 250},
      // Read to the file's declared end, not to the end of the pipe.
      {"a whole file and more, the pipe kept open", followed,
       "Decryption Successful!\nWriting File Error!\n", 250},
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

}  // namespace
