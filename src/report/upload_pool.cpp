/*
 * Runs posted upload tasks on a set of threads owned by one pool that is never destroyed. Post
 * appends to a deque under queue_mutex_ and wakes one thread, and each thread's WorkerLoop takes
 * tasks in order until stop_ is set. Start and Stop are serialized by threads_mutex_. Stop sets
 * stop_, wakes every thread and joins them, so it returns only after the tasks being run have
 * ended. A thread-local flag lets Stop refuse a call from one of the pool's own threads, which
 * would otherwise wait on itself.
 */
#include "report/upload_pool.h"

#include <thread>
#include <utility>

#include "report/utils/log/log.h"

namespace {
// Set on the pool's own threads, so that a task's Stop of its pool is
// refused instead of waiting for itself.
thread_local bool t_on_pool_thread = false;
}  // namespace

UploadPool& UploadPool::Instance() {
  // Never destroyed: the transport stops it (also at exit), and a request
  // handed to it late must still find it.
  static UploadPool* const pool = new UploadPool();
  return *pool;
}

std::size_t UploadPool::SizeForHardware(unsigned hardware_threads) {
  // Example: 8 hardware threads give 4. hardware_concurrency returns 0 when it cannot tell, which
  // falls through to 2.
  if (hardware_threads >= 4) return 4;
  if (hardware_threads == 3) return 3;
  return 2;
}

std::size_t UploadPool::DefaultSize() {
  // Computed on the first call; every later call returns the same size.
  static const std::size_t size = SizeForHardware(std::thread::hardware_concurrency());
  return size;
}

UploadPool::~UploadPool() { Stop(); }

void UploadPool::Start(std::size_t threads) {
  std::lock_guard threads_lock(threads_mutex_);
  if (running_.load()) return;
  running_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    // Cleared so that a pool started again after Stop waits on its queue instead of its threads
    // ending at once.
    stop_ = false;
  }
  threads_ = std::make_unique<base::TaskRunner>(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    (void)threads_->Post("upload pool worker", [this](const base::CancellationToken&) { WorkerLoop(); });
  }
}

void UploadPool::Stop() {
  std::lock_guard threads_lock(threads_mutex_);
  if (!running_.load()) return;
  if (t_on_pool_thread) {
    VIRELO_LOG(Virelo::kLogError, "UploadPool::Stop") << "a pool thread cannot stop its own pool";
    return;
  }
  running_ = false;
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  threads_->Join();
  threads_.reset();
}

void UploadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t UploadPool::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void UploadPool::WorkerLoop() {
  t_on_pool_thread = true;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || stop_; });
      if (!stop_) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (task) {
      if (!running_.load()) return;
      task();
    }
    if (!running_.load()) return;
  }
}
