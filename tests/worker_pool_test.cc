// The pool that a batch keeps for its whole run.
#include "utils/Tovimar/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Every index of every job runs exactly once, whatever the number of threads
// (none started included) and however many jobs are queued at once.
TEST(WorkerPool, EveryIndexOfEveryQueuedJobRunsOnce) {
  for (unsigned threads : {0u, 1u, 7u}) {
    SCOPED_TRACE(threads);
    xrit::WorkerPool pool(threads);
    constexpr size_t kJobs = 20, kCount = 500;
    std::vector<std::vector<std::atomic<int>>> runs(kJobs);
    std::vector<std::shared_ptr<xrit::WorkerPool::Job>> jobs;
    for (size_t j = 0; j < kJobs; ++j) {
      runs[j] = std::vector<std::atomic<int>>(kCount);
      jobs.push_back(pool.start(kCount, [&runs, j](size_t i) { ++runs[j][i]; }));
    }
    for (size_t j = kJobs; j-- > 0;) pool.wait(*jobs[j]);  // last first: each waits for its own
    for (size_t j = 0; j < kJobs; ++j) {
      for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[j][i].load(), 1) << j << ":" << i;
    }
  }
}

// The work really is spread: a job whose two indices wait for each other
// ends only when a pool thread runs one beside the waiter.
TEST(WorkerPool, ThePoolThreadsTakePart) {
  xrit::WorkerPool pool(3);
  ASSERT_EQ(pool.threads(), 3u);
  std::atomic<int> arrived{0};
  pool.run(2, [&](size_t) {
    ++arrived;
    while (arrived.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), 2);
}

// What work throws comes back to the waiter, and the pool goes on serving.
TEST(WorkerPool, AThrowReachesTheWaiterAndThePoolGoesOn) {
  xrit::WorkerPool pool(4);
  std::atomic<size_t> ran{0};
  EXPECT_THROW(pool.run(1000,
                        [&](size_t i) {
                          ++ran;
                          if (i == 10) throw std::runtime_error("no");
                        }),
               std::runtime_error);
  EXPECT_LE(ran.load(), 1000u);
  std::atomic<size_t> after{0};
  pool.run(1000, [&](size_t) { ++after; });
  EXPECT_EQ(after.load(), 1000u);
}

// A job queued behind a long one is not waited for by the long one's
// waiter, and a pool ended with jobs queued runs them first.
TEST(WorkerPool, JobsAreIndependentAndTheEndWaitsForThem) {
  std::atomic<int> ran{0};
  {
    xrit::WorkerPool pool(2);
    std::atomic<bool> release{false};
    auto slow = pool.start(1, [&](size_t) {
      while (!release) std::this_thread::yield();
    });
    pool.run(100, [&](size_t) { ++ran; });  // done by the caller and the other thread
    EXPECT_EQ(ran.load(), 100);
    release = true;
    pool.wait(*slow);
    pool.start(50, [&](size_t) { ++ran; });
  }
  EXPECT_EQ(ran.load(), 150);
}

// A waiter that does not help leaves the job to the pool's threads: a pool
// of one runs one index at a time; a pool without threads still ends it.
TEST(WorkerPool, AWaiterThatDoesNotHelpKeepsToThePoolsThreads) {
  for (unsigned threads : {0u, 1u}) {
    SCOPED_TRACE(threads);
    xrit::WorkerPool pool(threads);
    std::atomic<int> running{0}, most{0};
    std::atomic<size_t> ran{0};
    auto job = pool.start(200, [&](size_t) {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --running;
      ++ran;
    });
    pool.wait(*job, false);
    EXPECT_EQ(ran.load(), 200u);
    EXPECT_EQ(most.load(), 1);
  }
}

}  // namespace
