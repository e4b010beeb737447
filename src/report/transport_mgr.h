#pragma once
// The delivery engine of the analytics SDK. Every request handed in is
// written to the request store before it is sent, sent on the upload pool
// (at most N at once, N = UploadPool::DefaultSize()), deleted from the store
// once the collector accepted it, and otherwise run again at once until it
// has been run three times; then it waits in the store, and the store's
// back-off rule brings it back on a later reload (every 5 s at most, when
// there is room). At shut-down Stop waits a bounded time for everything in
// hand; what is left over is stored for a later process.
//
// One instance per process. Threads: any thread may AddRequest; upload-pool
// threads post outcomes (PostSuccess, PostFailure); all bookkeeping (lists,
// store, handlers) runs on the one worker thread, so the store's connection
// is used by that thread only. Start and Stop are called by one thread
// (start-up and shut-down). Locks are held only to append or to swap a
// whole list, so reporting threads never wait for uploads or the database.
//
// Lifecycle: created idle -> Start (running, worker cycling every kCycleMs)
// -> Stop (drained or timed out; the worker stores leftover input with
// running 0 and ends; the pool stops) -> stopped. A second Start after Stop
// is refused (logged). At process exit an instance not stopped is stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/task_runner.h"

class RequestStorage;
class VireloRequest;

class TransportMgr {
 public:
  static constexpr int kCycleMs = 300;
  static constexpr int kReloadIntervalMs = 5000;
  static constexpr std::uint32_t kRunsBeforeBackoff = 3;

  static TransportMgr& GetInstance();

  // Starts the worker (which opens the store) and the upload pool; returns
  // once the store is open or given up. Once per process.
  void Start();
  // Appends `request` to the input list; the worker takes it within a
  // cycle. Any thread.
  void AddRequest(std::shared_ptr<VireloRequest> request);
  // Upload-pool threads: the outcome of a run, handled on the worker.
  void PostSuccess(std::shared_ptr<VireloRequest> request);
  void PostFailure(std::shared_ptr<VireloRequest> request);
  // Waits at most the configuration's uninit_wait_ms for the worker to
  // deliver what it holds, ends the worker and the pool. Later calls do
  // nothing. Not on the worker thread.
  void Stop();

  // True from Start until Stop begins; uploads use short waits while false.
  bool running() const { return running_.load(); }

  // Tests: the worker's cycle and the least time between two reloads.
  static void SetTimingForTesting(std::chrono::milliseconds cycle, std::chrono::milliseconds reload_interval);

  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

 private:
  TransportMgr() = default;

  void InitDB();
  void WorkerLoop();
  void DrainInput();
  void ReloadFromStore();
  void Dispatch(const std::shared_ptr<VireloRequest>& request);
  void OnRequestSucceeded(const std::shared_ptr<VireloRequest>& request);
  void OnRequestFailed(const std::shared_ptr<VireloRequest>& request);
  void RemoveInFlight(const std::shared_ptr<VireloRequest>& request);
  void StoreLeftoverInput();

  std::atomic<bool> store_ready_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_requested_{false};

  std::mutex drained_mutex_;  // the drained event
  std::condition_variable drained_cv_;
  bool drained_ = false;

  base::TaskRunner worker_{1};
  std::atomic<std::thread::id> worker_thread_{};  // set when the worker runs
  std::mutex task_mutex_;
  std::condition_variable tasks_posted_;  // also wakes a stopping worker
  std::list<std::function<void()>> tasks_;
  std::mutex input_mutex_;
  std::list<std::shared_ptr<VireloRequest>> input_;

  // The worker's own.
  std::list<std::shared_ptr<VireloRequest>> pending_;
  std::list<std::shared_ptr<VireloRequest>> in_flight_;
  std::shared_ptr<RequestStorage> store_;
  std::chrono::steady_clock::time_point last_reload_check_{};
  bool reload_checked_ = false;
  std::size_t pool_size_ = 0;
};
