#pragma once
// The delivery engine of the analytics SDK. Every request handed in is
// written to the request store before it is sent, sent on the upload pool
// (at most N at once, N = UploadPool::DefaultSize()), deleted from the store
// once the collector accepted it, and otherwise run again at once until it
// has been run three times; then it waits in the store, and the store's
// back-off rule brings it back on a later reload (every 5 s at most, when
// there is room). At shut-down Stop waits a bounded time for everything in
// hand; what is left over is stored for a later process. When that wait is
// over the uploads still running are cut and none starts any more, so Stop
// takes its wait plus the local work, whatever the collector does.
//
// A store that another process keeps locked delays no delivery: the worker
// waits for the store's lock one cycle at most; a request it could not
// write yet is sent all the same and kept in memory, with the store write it
// is owed, until it is delivered or the write succeeds on a later cycle. At
// Stop, what is neither delivered nor stored is written within Stop's own
// bounded wait; the delete of a delivered request's row is tried once
// without waiting and otherwise left (a later process sends it again), so
// Stop returns once nothing else is owed.
//
// One instance per process. Threads: any thread may AddRequest; upload-pool
// threads post outcomes (PostSuccess, PostFailure); all bookkeeping (lists,
// store, handlers) runs on the one worker thread, so the store's connection
// is used by that thread only. Start and Stop are called by one thread
// (start-up and shut-down); StoreInputNow by any thread but the worker.
// Locks are held only to append or to swap a whole list, so reporting
// threads never wait for uploads or the database.
//
// Lifecycle: created idle -> Start (running, worker cycling every kCycleMs)
// -> Stop (drained or timed out; the worker stores leftover input and owed
// writes with running 0 and ends; the pool stops) -> stopped. A second Start
// after Stop is refused (logged) (tests may put a new instance in place:
// ResetForTesting). The instance is never destroyed; at
// process exit one not stopped yet is stopped by an exit handler, so an exit
// that skipped the shut-down still stores what it holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cancellation.h"
#include "base/task_runner.h"
#include "report/request_outcome_sink.h"

class RequestStorage;
class VireloRequest;

class TransportMgr final : public RequestOutcomeSink {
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
  // Upload-pool threads: the outcome of a run, handled on the worker. Each
  // request it dispatches runs with this transport as its outcome sink.
  void PostSuccess(std::shared_ptr<VireloRequest> request) override;
  void PostFailure(std::shared_ptr<VireloRequest> request) override;
  // Waits at most the configuration's uninit_wait_ms for the worker to
  // deliver what it holds, ends the worker and the pool. Later calls do
  // nothing. Not on the worker thread. Once `hurry` is cancelled (before or
  // during the wait) nothing more is waited for: what is not delivered yet
  // is stored for a later process, as at the end of the wait.
  void Stop(const base::CancellationToken& hurry = base::CancellationToken());
  // For a process about to end (a crash): has the worker take in every
  // request handed in so far and write it to the store at once, and waits
  // until it has or until `deadline`. True when they are all in the store
  // (or there is none to keep them in); false at the deadline, before Start,
  // after Stop and on the worker thread itself.
  bool StoreInputNow(std::chrono::steady_clock::time_point deadline);
  // For a process about to end (a crash), before it hands in its last
  // requests: from now on no upload starts, so nothing reaches the
  // collector while it also stays in the store, where a later process finds
  // it and sends it again. A request handed in from now on gets a waiting
  // row (running 0) and a failed run ends its request's runs in this
  // process; a later process sends them. Uploads already running finish.
  // Any thread; for good.
  void HoldUploads();

  // True from Start until Stop begins; uploads use short waits while false.
  bool running() const override { return running_.load(); }
  // Cancelled by Stop once its wait is over (or hurried) and its worker ended.
  base::CancellationToken upload_cut() const override { return uploads_cut_.Token(); }

  // Tests: puts a new idle instance in place of a stopped one (or of one
  // never started), as a new process has; the old one stays allocated, as
  // every instance does. False, and nothing changed, while it runs.
  [[nodiscard]] static bool ResetForTesting();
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
  void StoreLeftovers();

  // What the store should hold of a request whose write could not be done
  // yet (the store was locked).
  enum class Want {
    kRow,         // a row: the request is pending or in flight
    kWaitingRow,  // a waiting row (running 0): failed three times, out of hand
    kNoRow,       // none: delivered, its row still to be deleted
  };
  struct OwedWrite {
    std::shared_ptr<VireloRequest> request;
    // What to write: a copy taken while the worker held the request, since
    // a request in flight is the upload thread's meanwhile.
    std::shared_ptr<const VireloRequest> content;
    Want want;
  };
  // Records (or replaces) the write owed for `request`; none is owed
  // without a store.
  void Owe(const std::shared_ptr<VireloRequest>& request, Want want);
  void Forgive(const std::shared_ptr<VireloRequest>& request);
  bool Owes(const std::shared_ptr<VireloRequest>& request) const;
  // Tries the owed writes in order until the store meets a lock; the
  // deletes only `with_deletes`.
  void SaveOwed(bool with_deletes);
  // One owed write; `final`: this process sends nothing more, so a request
  // still in hand gets a waiting row.
  bool WriteOwed(const OwedWrite& owed, bool final);
  bool OwesRows() const;
  // Notes a failed store operation; true when a lock made it fail.
  bool StoreLocked();
  std::chrono::steady_clock::time_point StopDeadline() const;

  std::atomic<bool> store_ready_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> held_{false};  // HoldUploads was called
  base::CancellationSource uploads_cut_;
  // Set by Stop before it clears running_: the end of its bounded wait.
  std::atomic<std::chrono::steady_clock::rep> stop_deadline_{0};

  std::mutex drained_mutex_;  // the drained event
  std::condition_variable drained_cv_;
  bool drained_ = false;

  base::TaskRunner worker_{1};
  std::atomic<std::thread::id> worker_thread_{};  // set when the worker runs
  std::mutex task_mutex_;
  std::condition_variable tasks_posted_;  // also wakes a stopping worker
  std::list<std::function<void()>> tasks_;
  // StoreInputNow: requests (under task_mutex_) and the worker's answers.
  std::uint64_t store_now_asked_ = 0;
  std::mutex store_now_mutex_;
  std::condition_variable store_now_done_;
  std::uint64_t store_now_answered_ = 0;
  std::mutex input_mutex_;
  std::list<std::shared_ptr<VireloRequest>> input_;

  // The worker's own.
  std::list<std::shared_ptr<VireloRequest>> pending_;
  std::list<std::shared_ptr<VireloRequest>> in_flight_;
  std::list<OwedWrite> owed_;
  bool store_locked_ = false;  // a lock stopped a store write in this cycle
  std::shared_ptr<RequestStorage> store_;
  std::chrono::steady_clock::time_point last_reload_check_{};
  bool reload_checked_ = false;
  std::size_t pool_size_ = 0;
};
