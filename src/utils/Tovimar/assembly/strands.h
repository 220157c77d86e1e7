// Tasks in strands, on worker threads: the tasks of one strand run one at a
// time, in the order they were posted, on whichever thread is free; those
// of different strands run side by side. A picture's work is a strand of
// its own (assembler.h), so that its lines are written in order by one
// thread at a time while other pictures are made on the other threads.
//
// A waiter sleeps until what it waits for is done (no busy waiting): each
// task that ends wakes the waiters, which look again.
#ifndef XRIT_TOVIMAR_ASSEMBLY_STRANDS_H
#define XRIT_TOVIMAR_ASSEMBLY_STRANDS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "utils/Tovimar/worker_pool.h"

namespace xrit {

class Strands {
 public:
  // `threads` threads (at least one), started on a pool of their own. Where
  // the system gives none, the tasks run on the caller's thread as they
  // are posted.
  explicit Strands(unsigned threads);
  // Runs every task posted, then ends the threads.
  ~Strands();
  Strands(const Strands&) = delete;
  Strands& operator=(const Strands&) = delete;

  class Strand;
  std::shared_ptr<Strand> strand();

  // Queues `task` on `strand`; it runs after the tasks posted to the strand
  // before it, never beside them. Returns the task's number in its strand
  // (1 for the first), for wait().
  uint64_t post(const std::shared_ptr<Strand>& strand, std::function<void()> task);

  // Returns once the task `number` of `strand` (and so every one before it
  // in the strand) has ended; what it wrote is then the caller's to read.
  // Throws again what a task threw, the first of it.
  void wait(const Strand& strand, uint64_t number);

  // The threads that run the tasks; 0 when they run on the caller's thread.
  unsigned threads() const { return pool_ ? pool_->threads() : 0; }

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;              // a strand has tasks, or the threads end
  std::condition_variable ended_;              // a task ended
  std::deque<std::shared_ptr<Strand>> queue_;  // strands with tasks, none running
  bool ending_ = false;
  std::exception_ptr thrown_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<WorkerPool::Job> serving_;
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_ASSEMBLY_STRANDS_H
