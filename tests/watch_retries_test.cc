// The files a watch takes again on its own: which failures, after what
// back-off, how many at most, and what a key table that comes sends back.
#include "utils/Tovimar/watch_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace xrit {
namespace {

using namespace std::chrono_literals;
using Files = std::vector<FolderFile>;
using Status = TovimarStatus;

const Retries::Clock::time_point kStart{};
const FolderFile kA{"in", "a.lrit"};
const FolderFile kB{"in", "b.lrit"};

TEST(Retries, OnlyFailuresFromOutsideTheFileAreTakenAgain) {
  struct Case {
    Status status;
    bool waiting;
    bool again;
  };
  const Case cases[] = {
      {Status::writeFailed, false, true},    {Status::noKey, false, true},
      {Status::cannotReadXrit, false, true}, {Status::damagedHeader, false, false},
      {Status::noKeyHeader, false, false},   {Status::dataFieldExceedsFile, false, false},
      {Status::outputTaken, false, false},   {Status::ok, false, false},
      {Status::writeFailed, true, false},  // waiting: its settle time takes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    Retries retries;
    retries.result(kA, c.status, c.waiting, kStart);
    EXPECT_EQ(retries.take(kStart + 10min), c.again ? Files{kA} : Files{});
    EXPECT_EQ(retries.timeout(kStart), std::nullopt);  // taken, or never held
  }
}

TEST(Retries, TheBackOffDoublesFromTwoSecondsToFiveMinutesAndASuccessEndsIt) {
  Retries retries;
  auto now = kStart;
  const std::chrono::milliseconds waits[] = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
  for (std::chrono::milliseconds wait : waits) {
    retries.result(kA, Status::writeFailed, false, now);
    EXPECT_EQ(retries.timeout(now), wait);
    EXPECT_EQ(retries.take(now + wait - 1ms), Files{});
    now += wait;
    EXPECT_EQ(retries.take(now), Files{kA});
    EXPECT_EQ(retries.take(now), Files{});  // once, until its result
  }
  retries.result(kA, Status::ok, false, now);
  EXPECT_EQ(retries.size(), 0u);
  // Failing again later starts from two seconds.
  retries.result(kA, Status::writeFailed, false, now);
  EXPECT_EQ(retries.timeout(now), 2000ms);
}

TEST(Retries, AFailureAsTheOneBeforeIsNoNewsAndAnotherStatusStartsAgain) {
  Retries retries;
  EXPECT_TRUE(retries.result(kA, Status::noKey, false, kStart));
  EXPECT_FALSE(retries.result(kA, Status::noKey, false, kStart + 2s));
  EXPECT_EQ(retries.timeout(kStart + 2s), 4000ms);
  EXPECT_TRUE(retries.result(kA, Status::writeFailed, false, kStart + 6s));
  EXPECT_EQ(retries.timeout(kStart + 6s), 2000ms);
}

TEST(Retries, AKeyTableSendsBackOnlyTheFilesThatWantedAKeyAndFilesTakenWithoutResultAreForgotten) {
  Retries retries;
  retries.result(kA, Status::noKey, false, kStart);
  retries.result(kB, Status::writeFailed, false, kStart);
  EXPECT_EQ(retries.takeWantingKeys(), Files{kA});
  EXPECT_EQ(retries.takeWantingKeys(), Files{});
  // Gone, or no input now: the pass gave no result.
  retries.forgetTaken();
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries.take(kStart + 2s), Files{kB});
}

TEST(Retries, PastItsBoundAWalkIsDueOnTheSameBackOff) {
  Retries retries(1);
  retries.result(kA, Status::writeFailed, false, kStart);
  EXPECT_FALSE(retries.droppedWantingKeys());
  retries.result(kB, Status::noKey, false, kStart);
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_TRUE(retries.droppedWantingKeys());
  EXPECT_FALSE(retries.walkDue(kStart + 1s));
  EXPECT_TRUE(retries.walkDue(kStart + 2s));
  retries.walked();
  EXPECT_FALSE(retries.walkDue(kStart + 1h));
  EXPECT_FALSE(retries.droppedWantingKeys());
  // Dropped again: the next walk waits twice as long.
  retries.result(kB, Status::noKey, false, kStart + 10s);
  EXPECT_FALSE(retries.walkDue(kStart + 13s));
  EXPECT_TRUE(retries.walkDue(kStart + 14s));
}

}  // namespace
}  // namespace xrit
