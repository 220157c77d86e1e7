// What most end-to-end tests share: one key, one key index, a table that
// holds them, XRIT files encrypted under that key, and the names they use
// from the fixtures and the test support.
#ifndef XRIT_TESTS_E2E_FIXTURES_H
#define XRIT_TESTS_E2E_FIXTURES_H

#ifndef _WIN32
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "run_program.h"

namespace xrit::e2e {

using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::contains;
using xrit::testing::exists;
using xrit::testing::kSeparator;
using xrit::testing::linesOf;
using xrit::testing::namesIn;
using xrit::testing::nativePath;
using xrit::testing::ownLines;
using xrit::testing::TempDir;

// Waits until `done` holds, asking every few milliseconds: false once
// `within` has passed (a bound no loaded machine reaches).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds within = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
#ifndef _WIN32
using xrit::testing::applyLimit;
using xrit::testing::Limit;
using xrit::testing::RunningProgram;

// Stops a running watch as a service manager does (SIGTERM): its result,
// after a stop that ends it with 0.
inline xrit::testing::RunResult stop(RunningProgram& run) {
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  return result;
}
#endif

// Whether `output` is there and holds `clear`.
inline bool hasOutput(const std::string& output, const Bytes& clear) {
  return exists(output) && readFile(output) == clear;
}

// The result line of an input decrypted beside itself.
inline std::string okLine(const std::string& input) {
  return "0\t" + input + "\t" + input + ".dec";
}

inline constexpr uint64_t kKey = 0x0123456789ABCDEFull;
inline constexpr uint16_t kKeyIndex = 9;

// An XRIT file of the standard layout whose field is `clear` encrypted under kKey.
inline Bytes xritFile(const Bytes& clear, uint32_t keyIndex = kKeyIndex) {
  return xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(keyIndex), xrit::fixtures::encrypt(clear, kKey), {}, {}});
}

// A key table with the one entry kKeyIndex -> kKey.
inline Bytes keyTable() {
  return xrit::fixtures::makeKeyTable(
      std::vector<xrit::fixtures::KeyTableEntry>{{kKeyIndex, kKey}});
}

// A large data field that is cheap to make: only its first block needs to
// decrypt to a JPEG marker for the key to be accepted; the rest is taken as
// it comes.
inline Bytes largeXrit(size_t fieldBytes) {
  Bytes field(fieldBytes, 0x42);
  Bytes head = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(8), kKey);
  std::copy(head.begin(), head.end(), field.begin());
  // Its last whole block ends as a JPEG ends, so that a fresh file is not
  // taken for one still being written.
  const size_t last = fieldBytes / 8 * 8 - 8;
  Bytes tail = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(8, 2), kKey);
  if (last >= 8) std::copy(tail.begin(), tail.end(), field.begin() + static_cast<ptrdiff_t>(last));
  return xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex), field, {}, {}});
}

// Writes `bytes` to `name` in `dir`, making the folders on the way.
inline std::string write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
  std::string path = dir.file(name);
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(path).parent_path());
  if (!writeFile(path, bytes)) throw std::runtime_error("cannot write " + path);
  return path;
}

// Replaces every `from` in `text` with `to`.
inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Where the Windows programs are to be run beside the Linux ones: the
// command that starts them (XRIT_WINDOWS_RUN, split at spaces: Wine with its
// prefix) and the Windows build's folder (XRIT_WINDOWS_BUILD); none where
// either is not set.
struct WindowsParityRun {
  std::vector<std::string> command;
  std::string build;
};

inline std::optional<WindowsParityRun> windowsParityRun() {
  const char* build = std::getenv("XRIT_WINDOWS_BUILD");
  const char* run = std::getenv("XRIT_WINDOWS_RUN");
  if (build == nullptr || run == nullptr) return std::nullopt;
  WindowsParityRun parity{{}, build};
  std::istringstream words(run);
  for (std::string word; words >> word;) parity.command.push_back(word);
  return parity;
}

// Runs `program` (such as "Tovimar.exe") of the Windows build with `args`.
inline xrit::testing::RunResult runWindowsProgram(const WindowsParityRun& parity,
                                                  const std::string& program,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> words(parity.command.begin() + 1, parity.command.end());
  words.push_back(parity.build + "/" + program);
  words.insert(words.end(), args.begin(), args.end());
  return xrit::testing::runProgram(parity.command.at(0), words);
}

}  // namespace xrit::e2e

#endif  // XRIT_TESTS_E2E_FIXTURES_H
