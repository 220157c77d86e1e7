// What only Windows has: an output that another program holds open, which
// Windows refuses to replace.
#define NOMINMAX
#include <windows.h>
// After windows.h:
#include <gtest/gtest.h>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::TempDir;

std::wstring wide(const std::string& utf8) { return xrit::fixtures::pathFromUtf8(utf8).wstring(); }

TEST(WindowsOutput, AnOutputHeldOpenByAnotherProgramIsKept) {
  TempDir dir;
  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  const std::string message = dir.file("km.bin"), table = message + ".dec";
  ASSERT_TRUE(
      writeFile(message, xrit::fixtures::makeKeyMessage(station, xrit::fixtures::sampleRecords())));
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

}  // namespace
