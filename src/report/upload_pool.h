#pragma once
// The process-wide set of threads on which uploads run.
//
// Start(n) makes the pool run n threads (loops on a base::TaskRunner); Post queues a task (first in,
// first out) and wakes one thread; Stop lets every thread finish the task
// it runs and ends them, leaving queued tasks unrun in the queue (a later
// Start would run them).
//
// Threads: Start, Stop and Post may be called from any thread except a pool
// thread's Stop of its own pool (refused and logged). Start and Stop are
// exclusive of each other.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/task_runner.h"

class UploadPool {
 public:
  static UploadPool& Instance();

  // The pool size for this machine: 4 with 4 or more hardware threads, 3
  // with 3, otherwise 2.
  static std::size_t SizeForHardware(unsigned hardware_threads);
  static std::size_t DefaultSize();

  void Start(std::size_t threads);
  void Stop();
  void Post(std::function<void()> task);

  bool running() const { return running_.load(); }
  std::size_t queued() const;

  UploadPool() = default;
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

 private:
  void WorkerLoop();

  std::mutex threads_mutex_;  // guards threads_, makes Start and Stop exclusive
  std::unique_ptr<base::TaskRunner> threads_;  // one worker loop per thread
  mutable std::mutex queue_mutex_;  // guards queue_ and stop_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::atomic<bool> running_{false};
};
