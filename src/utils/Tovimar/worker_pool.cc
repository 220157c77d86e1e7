#include "utils/Tovimar/worker_pool.h"

#include "utils/Tovimar/threads.h"

namespace xrit {

class WorkerPool::Job {
 public:
  Job(size_t count, std::function<void(size_t)> work) : count_(count), work_(std::move(work)) {}

  bool exhausted() const { return next_.load() >= count_; }

  // Runs indices of this job until none is left. The count of indices done
  // is kept under the pool's mutex.
  void drain(std::mutex& mutex, std::condition_variable& finished) {
    size_t ran = 0;
    for (size_t i; (i = next_.fetch_add(1)) < count_; ++ran) {
      try {
        work_(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!thrown_) thrown_ = std::current_exception();
        // The indices not yet begun are given up, and count as done.
        size_t begun = next_.exchange(count_);
        if (begun < count_) done_ += count_ - begun;
      }
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    done_ += ran;
    if (done_ == count_) finished.notify_all();
  }

  bool done() const { return done_ == count_; }  // under the pool's mutex
  std::exception_ptr thrown() const { return thrown_; }

 private:
  const size_t count_;
  std::function<void(size_t)> work_;
  std::atomic<size_t> next_{0};
  size_t done_ = 0;
  std::exception_ptr thrown_;
};

WorkerPool::WorkerPool(unsigned threads) {
  try {
    threads_.reserve(threads);
  } catch (const std::bad_alloc&) {
    return;  // no room to keep a thread: the waiting thread works alone
  }
  for (unsigned t = 0; t < threads; ++t) {
    std::thread thread = threadIfPossible([this] { serve(); });
    if (!thread.joinable()) break;
    threads_.push_back(std::move(thread));  // within the room reserved: cannot throw
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // Without threads, what is still queued is done here.
  for (const std::shared_ptr<Job>& job : jobs_) job->drain(mutex_, finished_);
}

std::shared_ptr<WorkerPool::Job> WorkerPool::start(size_t count, std::function<void(size_t)> work) {
  auto job = std::make_shared<Job>(count, std::move(work));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
  }
  // No more threads woken than the job has indices: a job of one file wakes
  // one. A thread busy meanwhile finds the job queued when it comes back.
  if (count >= threads_.size()) {
    queued_.notify_all();
  } else {
    for (size_t i = 0; i < count; ++i) queued_.notify_one();
  }
  return job;
}

void WorkerPool::wait(Job& job, bool help) {
  if (help || threads_.empty()) job.drain(mutex_, finished_);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return job.done(); });
  if (job.thrown()) std::rethrow_exception(job.thrown());
}

// The oldest job with indices left, dropping those that have none; nothing
// once the pool ends and no job is left.
std::shared_ptr<WorkerPool::Job> WorkerPool::nextJob(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    while (!jobs_.empty() && jobs_.front()->exhausted()) jobs_.pop_front();
    if (!jobs_.empty()) return jobs_.front();
    if (ending_) return nullptr;
    queued_.wait(lock);
  }
}

void WorkerPool::serve() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      job = nextJob(lock);
    }
    if (!job) return;
    job->drain(mutex_, finished_);
  }
}

}  // namespace xrit
