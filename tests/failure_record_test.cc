// The record a failed file leaves for later --new passes: it tells the file
// only as the failed run read it, and anything else at its path is no
// record of that file.
#include "utils/Tovimar/batch/failure_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;

struct Failed {
  xrit::testing::TempDir dir;
  std::string input = dir.file("cut.lrit");
  std::string record = dir.file(".cut.lrit.failed.dec");

  Failed() {
    EXPECT_TRUE(xrit::fixtures::writeFile(input, Bytes(500, 7)));
    // Later changes come a few clock steps after this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  void fail() {
    std::optional<xrit::FileState> state = xrit::fileState(input);
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(xrit::recordFailure(record, *state, xrit::TovimarStatus::dataFieldExceedsFile));
  }
};

TEST(FailureRecord, TellsTheFileOnlyAsItWasRead) {
  {
    Failed f;
    EXPECT_EQ(xrit::failedAsBefore(f.record, f.input), std::nullopt);
    f.fail();
    EXPECT_EQ(xrit::failedAsBefore(f.record, f.input), std::optional<bool>(true));
    f.fail();  // recorded again over the record: one record
    EXPECT_EQ(xrit::failedAsBefore(f.record, f.input), std::optional<bool>(true));
    EXPECT_EQ(xrit::testing::namesIn(f.dir.path()).size(), 2u);
  }
  // Changed since, with its size or without: no longer the file recorded.
  for (size_t size : {500u, 900u}) {
    SCOPED_TRACE(size);
    Failed f;
    f.fail();
    ASSERT_TRUE(xrit::fixtures::writeFile(f.input, Bytes(size, 8)));
    EXPECT_EQ(xrit::failedAsBefore(f.record, f.input), std::optional<bool>(false));
  }
}

// Empty (a power cut before its flush), cut short, another file's bytes,
// too long to be one, a folder: no record of the file, which is taken again.
TEST(FailureRecord, WhatElseStandsAtItsPathIsNoRecord) {
  enum class Other { empty, cutShort, text, tooLong, folder };
  for (Other other : {Other::empty, Other::cutShort, Other::text, Other::tooLong, Other::folder}) {
    SCOPED_TRACE(static_cast<int>(other));
    Failed f;
    f.fail();
    Bytes recorded = xrit::fixtures::readFile(f.record).value_or(Bytes{});
    ASSERT_FALSE(recorded.empty());
    recorded.pop_back();
    ASSERT_TRUE(std::filesystem::remove(xrit::fixtures::pathFromUtf8(f.record)));
    switch (other) {
      case Other::empty:
        ASSERT_TRUE(xrit::fixtures::writeFile(f.record, {}));
        break;
      case Other::cutShort:
        ASSERT_TRUE(xrit::fixtures::writeFile(f.record, recorded));
        break;
      case Other::text:
        ASSERT_TRUE(xrit::fixtures::writeFile(f.record, Bytes(30, 'x')));
        break;
      case Other::tooLong:
        recorded.resize(4000, '1');
        ASSERT_TRUE(xrit::fixtures::writeFile(f.record, recorded));
        break;
      case Other::folder:
        std::filesystem::create_directory(xrit::fixtures::pathFromUtf8(f.record));
        break;
    }
    EXPECT_EQ(xrit::failedAsBefore(f.record, f.input), std::optional<bool>(false));
  }
}

}  // namespace
