#include "utils/Tovimar/assembly/strands.h"

#include <utility>

namespace xrit {

class Strands::Strand {
 public:
  // All under the strands' lock.
  std::deque<std::function<void()>> tasks;
  bool queued = false;  // in the queue, or its tasks being run
  uint64_t posted = 0;
  uint64_t ended = 0;
};

Strands::Strands(unsigned threads) {
  pool_ = std::make_unique<WorkerPool>(threads == 0 ? 1 : threads);
  if (pool_->threads() == 0) {
    pool_.reset();
    return;
  }
  serving_ = pool_->start(pool_->threads(), [this](size_t) { serve(); });
}

Strands::~Strands() {
  if (!pool_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  ready_.notify_all();
  try {
    pool_->wait(*serving_, false);
  } catch (...) {
    // serve() keeps what a task throws for wait(); nothing else throws.
  }
}

std::shared_ptr<Strands::Strand> Strands::strand() { return std::make_shared<Strand>(); }

uint64_t Strands::post(const std::shared_ptr<Strand>& strand, std::function<void()> task) {
  if (!pool_) {
    const uint64_t number = ++strand->posted;
    task();
    strand->ended = number;
    return number;
  }
  uint64_t number = 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    strand->tasks.push_back(std::move(task));
    number = ++strand->posted;
    if (!strand->queued) {
      strand->queued = true;
      queue_.push_back(strand);
      wake = true;
    }
  }
  if (wake) ready_.notify_one();
  return number;
}

void Strands::wait(const Strand& strand, uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return thrown_ || strand.ended >= number; });
  if (thrown_) std::rethrow_exception(thrown_);
}

void Strands::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, nothing left
    std::shared_ptr<Strand> strand = std::move(queue_.front());
    queue_.pop_front();
    // Its tasks in order, until it has none; posts meanwhile join them.
    while (!strand->tasks.empty()) {
      std::function<void()> task = std::move(strand->tasks.front());
      strand->tasks.pop_front();
      lock.unlock();
      std::exception_ptr thrown;
      try {
        task();
      } catch (...) {
        thrown = std::current_exception();
      }
      task = nullptr;  // what it holds goes before its end is told
      lock.lock();
      if (thrown && !thrown_) thrown_ = thrown;
      ++strand->ended;
      ended_.notify_all();
    }
    strand->queued = false;
  }
}

}  // namespace xrit
