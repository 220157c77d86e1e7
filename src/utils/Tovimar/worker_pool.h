// Worker threads started once and kept for a whole run (or for many passes
// of one), so that a run of many small files pays for starting its threads
// once, not once per group of files.
//
// A job is "do work(i) for every i below count". Jobs queue up in the order
// they are started; the pool's threads take the indices of the oldest job
// first, and the thread that waits for a job works on it too, so a job ends
// even where the system refused to start a single thread.
#ifndef XRIT_TOVIMAR_WORKER_POOL_H
#define XRIT_TOVIMAR_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace xrit {

class WorkerPool {
 public:
  // Starts up to `threads` threads beside the calling one (the waiting thread
  // is the first worker: WorkerPool(jobs - 1) runs `jobs` at a time). Threads
  // the system refuses (or has no memory for) are done without. The threads
  // start with the signals of registerTemporaryFile() held, so that those
  // reach the main thread.
  explicit WorkerPool(unsigned threads);
  // Waits for the jobs still queued, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads that did start.
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  class Job;

  // Queues work(i) for every i below `count`; returns at once. `work` must
  // stay callable until the job is waited for.
  std::shared_ptr<Job> start(size_t count, std::function<void(size_t)> work);

  // Returns once each of `job`'s indices is done, working on it meanwhile
  // unless `help` is false and the pool has threads of its own (so that a
  // pool of N threads runs at most N indices at a time). What work(i) threw
  // is thrown again here (the first of it); the indices not yet begun then
  // are not run.
  void wait(Job& job, bool help = true);

  // start() and wait() in one.
  void run(size_t count, std::function<void(size_t)> work) { wait(*start(count, std::move(work))); }

 private:
  void serve();
  std::shared_ptr<Job> nextJob(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable queued_;    // a job was queued, or the pool ends
  std::condition_variable finished_;  // some job ended
  std::deque<std::shared_ptr<Job>> jobs_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WORKER_POOL_H
