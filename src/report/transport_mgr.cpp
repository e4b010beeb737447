#include "report/transport_mgr.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "report/storage.h"
#include "report/upload_pool.h"
#include "report/utils/log/log.h"
#include "report/virelo_config.h"
#include "report/virelo_request.h"

namespace {

std::atomic<int> g_cycle_ms{TransportMgr::kCycleMs};
std::atomic<int> g_reload_interval_ms{TransportMgr::kReloadIntervalMs};
// While stopping the worker goes on at once after each cycle; it waits this
// long only when nothing was posted, so that it does not spin.
constexpr auto kStoppingIdleWait = std::chrono::milliseconds(5);

std::mutex g_instance_mutex;
std::atomic<TransportMgr*> g_instance{nullptr};
// Instances a test replaced (ResetForTesting).
std::vector<TransportMgr*>& RetiredInstances() {
  static auto* retired = new std::vector<TransportMgr*>();
  return *retired;
}

}  // namespace

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed, nor is what its threads read (the pool, the stored
  // configuration, the session keys): a thread may still report, and a
  // worker not stopped yet still send, while the process exits. An exit
  // that skipped the shut-down (std::exit on another thread, as a library
  // does) still stops the worker, in an exit handler that runs before
  // anything made earlier than the instance is destroyed.
  if (TransportMgr* instance = g_instance.load(std::memory_order_acquire)) return *instance;
  std::lock_guard lock(g_instance_mutex);
  TransportMgr* instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new TransportMgr();
    g_instance.store(instance, std::memory_order_release);
    static const bool exit_handler = [] {
      std::atexit([] {
        if (TransportMgr* current = g_instance.load(std::memory_order_acquire)) current->Stop();
      });
      return true;
    }();
    (void)exit_handler;
  }
  return *instance;
}

bool TransportMgr::ResetForTesting() {
  std::lock_guard lock(g_instance_mutex);
  TransportMgr* instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) return true;
  if (instance->started_ && !instance->stopped_) return false;
  // Its worker has ended, and with it every use of the store: the store
  // goes now, so that no later process takes this one for a live holder of
  // the store's key.
  instance->store_.reset();
  // Kept, as every instance is: a thread that reported may still hold it.
  RetiredInstances().push_back(instance);
  g_instance.store(nullptr, std::memory_order_release);
  return true;
}

void TransportMgr::SetTimingForTesting(std::chrono::milliseconds cycle, std::chrono::milliseconds reload_interval) {
  g_cycle_ms = static_cast<int>(cycle.count());
  g_reload_interval_ms = static_cast<int>(reload_interval.count());
}

TransportMgr::~TransportMgr() {
  if (!stopped_) Stop();
  store_.reset();
}

void TransportMgr::Start() {
  if (running_.load()) return;
  if (started_) {
    VIRELO_LOG(Virelo::kLogError, "TransportMgr::Start") << "the transport runs once per process; start refused";
    return;
  }
  started_ = true;
  pool_size_ = UploadPool::DefaultSize();
  running_ = true;
  const bool worker_started = worker_.Post("transport worker", [this](const base::CancellationToken&) {
    worker_thread_ = std::this_thread::get_id();
    InitDB();
    WorkerLoop();
  });
  if (!worker_started) {
    // Without its worker the transport can take no request; the caller's
    // events stay in its input list, dropped at exit.
    VIRELO_LOG(Virelo::kLogError, "TransportMgr::Start") << "no thread for the worker";
    running_ = false;
    return;
  }
  UploadPool::Instance().Stop();
  UploadPool::Instance().Start(pool_size_);
  while (!store_ready_.load()) {
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TransportMgr::AddRequest(std::shared_ptr<VireloRequest> request) {
  std::lock_guard lock(input_mutex_);
  input_.push_back(std::move(request));
}

void TransportMgr::PostSuccess(std::shared_ptr<VireloRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back([this, request = std::move(request)] { OnRequestSucceeded(request); });
  }
  tasks_posted_.notify_one();
}

void TransportMgr::PostFailure(std::shared_ptr<VireloRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back([this, request = std::move(request)] { OnRequestFailed(request); });
  }
  tasks_posted_.notify_one();
}

void TransportMgr::Stop(const base::CancellationToken& hurry) {
  if (stopped_) return;
  if (std::this_thread::get_id() == worker_thread_.load()) {
    VIRELO_LOG(Virelo::kLogError, "TransportMgr::Stop") << "the worker cannot stop itself";
    return;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(report::StoredVireloConfig().uninit_wait_ms);
  stop_deadline_ = deadline.time_since_epoch().count();
  running_ = false;
  tasks_posted_.notify_all();
  bool hurried = false;  // under drained_mutex_
  // Registered outside the lock, which the callback takes: the notice is
  // given under it, so the wait cannot miss it.
  const base::CancellationCallback wake(hurry, [this, &hurried] {
    {
      std::lock_guard notice(drained_mutex_);
      hurried = true;
    }
    drained_cv_.notify_all();
  });
  {
    std::unique_lock lock(drained_mutex_);
    drained_cv_.wait_until(lock, deadline, [this, &hurried] { return drained_ || hurried; });
    // The worker's store writes keep to the stop's deadline: a hurried stop
    // ends it now.
    if (hurried) stop_deadline_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  exit_requested_ = true;
  tasks_posted_.notify_all();
  worker_.Join();
  // The wait is over and the worker, which takes outcomes, has ended: an
  // upload still connecting to (or waiting for) a collector that does not
  // answer must not hold the stop for its own waits, nor may one dispatched
  // in the worker's last cycle open a connection. What they carried keeps
  // its row for a later process.
  uploads_cut_.Cancel();
  UploadPool::Instance().Stop();
  stopped_ = true;
}

bool TransportMgr::StoreInputNow(std::chrono::steady_clock::time_point deadline) {
  if (!running_.load() || std::this_thread::get_id() == worker_thread_.load()) return false;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(task_mutex_);
    ticket = ++store_now_asked_;
  }
  tasks_posted_.notify_all();
  std::unique_lock lock(store_now_mutex_);
  return store_now_done_.wait_until(lock, deadline, [this, ticket] { return store_now_answered_ >= ticket; });
}

void TransportMgr::HoldUploads() { held_ = true; }

std::chrono::steady_clock::time_point TransportMgr::StopDeadline() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stop_deadline_.load()));
}

void TransportMgr::InitDB() {
  const VireloConfig& config = report::StoredVireloConfig();
  if (config.use_storage) {
    auto store = std::make_shared<RequestStorage>();
    if (store->Init(config.db_dir, config.app_key)) {
      store_ = std::move(store);
    } else {
      VIRELO_LOG(Virelo::kLogError, "TransportMgr::InitDB") << "Storage init failed";
    }
  }
  store_ready_ = true;
}

void TransportMgr::WorkerLoop() {
  for (;;) {
    const bool running = running_.load();
    std::uint64_t store_now_asked = 0;
    std::list<std::function<void()>> tasks;
    {
      std::lock_guard lock(task_mutex_);
      tasks.swap(tasks_);
      store_now_asked = store_now_asked_;
    }
    // The store's lock is waited for a cycle at most (and never beyond
    // Stop's own wait), so that no upload outcome or new request waits
    // longer for it.
    store_locked_ = false;
    if (store_) {
      const auto cycle_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_cycle_ms.load());
      store_->SetLockDeadline(running ? cycle_end : std::min(cycle_end, StopDeadline()));
    }
    for (auto& task : tasks) task();

    // While stopping, a delivered row's delete does not hold the stop up:
    // it is tried once at the end (StoreLeftovers).
    SaveOwed(/*with_deletes=*/running);
    DrainInput();
    // A held transport's waiting rows are its own requests, still in hand.
    if (running && !held_.load()) ReloadFromStore();
    if (store_now_asked != 0 && !OwesRows()) {
      {
        std::lock_guard lock(store_now_mutex_);
        store_now_answered_ = store_now_asked;
      }
      store_now_done_.notify_all();
    }
    while (!held_.load() && !pending_.empty() && in_flight_.size() < pool_size_) {
      in_flight_.push_back(pending_.front());
      pending_.pop_front();
      Dispatch(in_flight_.back());
    }
    if (running_.load()) {
      std::unique_lock lock(task_mutex_);
      // A whole cycle even when Stop begins meanwhile: the stopping cycles
      // follow it. Only the end of the worker or a process about to end
      // cuts it short.
      tasks_posted_.wait_for(lock, std::chrono::milliseconds(g_cycle_ms.load()), [this, store_now_asked] {
        return exit_requested_.load() || store_now_asked_ != store_now_asked;
      });
    } else {
      if (pending_.empty() && in_flight_.empty() && !OwesRows()) {
        {
          std::lock_guard lock(drained_mutex_);
          drained_ = true;
        }
        drained_cv_.notify_all();
        break;
      }
      std::unique_lock lock(task_mutex_);
      tasks_posted_.wait_for(lock, kStoppingIdleWait, [this] { return !tasks_.empty() || exit_requested_.load(); });
    }
    if (exit_requested_.load()) break;
  }
  StoreLeftovers();
}

void TransportMgr::StoreLeftovers() {
  std::list<std::shared_ptr<VireloRequest>> input;
  {
    std::lock_guard lock(input_mutex_);
    input.swap(input_);
  }
  if (!store_) return;
  store_->SetLockDeadline(StopDeadline());
  for (const auto& request : input) {
    std::int64_t row_id = 0;
    (void)store_->RecordRequest(*request, false, row_id);  // a failure is logged by the store
  }
  for (const OwedWrite& owed : owed_) {
    if (owed.want != Want::kNoRow) (void)WriteOwed(owed, /*final=*/true);
  }
  // A delivered request's row that cannot be deleted at once is left: a
  // later process sends it once more, which the collector takes, and the
  // stop waits for nothing that only spares a duplicate.
  store_->SetLockDeadline(std::nullopt);
  for (const OwedWrite& owed : owed_) {
    if (owed.want == Want::kNoRow) (void)WriteOwed(owed, /*final=*/true);
  }
  owed_.clear();
}

void TransportMgr::DrainInput() {
  std::list<std::shared_ptr<VireloRequest>> input;
  {
    std::lock_guard lock(input_mutex_);
    input.swap(input_);
  }
  for (auto& request : input) {
    if (store_) {
      std::int64_t row_id = 0;
      // A held transport sends nothing more: the row waits for a later
      // process.
      if (!store_locked_ && store_->RecordRequest(*request, /*running=*/!held_.load(), row_id)) {
        request->row_id = row_id;
      } else if (store_locked_ || StoreLocked()) {
        Owe(request, Want::kRow);
      }
    }
    pending_.push_back(std::move(request));
  }
}

bool TransportMgr::StoreLocked() {
  if (store_ && store_->failed_on_lock()) store_locked_ = true;
  return store_locked_;
}

void TransportMgr::Owe(const std::shared_ptr<VireloRequest>& request, Want want) {
  if (!store_) return;
  auto content = want == Want::kRow ? std::make_shared<const VireloRequest>(*request)
                                    : std::shared_ptr<const VireloRequest>(request);
  for (OwedWrite& owed : owed_) {
    if (owed.request->request_id == request->request_id) {
      owed.content = std::move(content);
      owed.want = want;
      return;
    }
  }
  owed_.push_back({request, std::move(content), want});
}

bool TransportMgr::Owes(const std::shared_ptr<VireloRequest>& request) const {
  for (const OwedWrite& owed : owed_) {
    if (owed.request->request_id == request->request_id) return true;
  }
  return false;
}

void TransportMgr::Forgive(const std::shared_ptr<VireloRequest>& request) {
  owed_.remove_if([&request](const OwedWrite& owed) { return owed.request->request_id == request->request_id; });
}

bool TransportMgr::OwesRows() const {
  for (const OwedWrite& owed : owed_) {
    if (owed.want != Want::kNoRow) return true;
  }
  return false;
}

void TransportMgr::SaveOwed(bool with_deletes) {
  for (auto it = owed_.begin(); it != owed_.end() && !store_locked_;) {
    if (!with_deletes && it->want == Want::kNoRow) {
      ++it;
      continue;
    }
    // A write that failed for another reason than a lock fails again: the
    // store logged it, and it is given up as a direct write would be.
    if (WriteOwed(*it, /*final=*/false) || !StoreLocked()) {
      it = owed_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TransportMgr::WriteOwed(const OwedWrite& owed, bool final) {
  VireloRequest& request = *owed.request;
  std::int64_t row_id = 0;
  switch (owed.want) {
    case Want::kRow:
      if (!store_->RecordRequest(*owed.content, /*running=*/!final && !held_.load(), row_id)) return false;
      request.row_id = row_id;
      return true;
    case Want::kWaitingRow:
      if (request.row_id != 0) return store_->UpdateFailedRequest(request);
      if (!store_->RecordRequest(request, /*running=*/false, row_id)) return false;
      request.row_id = row_id;
      return true;
    case Want::kNoRow:
      return store_->DeleteRequest(request.row_id);
  }
  return false;
}

void TransportMgr::ReloadFromStore() {
  if (!store_ || store_locked_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!reload_checked_) {
    reload_checked_ = true;
    last_reload_check_ = now;
  }
  if (now - last_reload_check_ < std::chrono::milliseconds(g_reload_interval_ms.load())) return;
  last_reload_check_ = now;
  if (pool_size_ - in_flight_.size() > pending_.size()) {
    for (auto& request : store_->LoadPendingRequests()) pending_.push_back(std::move(request));
  }
}

void TransportMgr::Dispatch(const std::shared_ptr<VireloRequest>& request) {
  // The pool stops before this instance goes (Stop, at the latest in the
  // destructor) and runs no task after, so the task may keep `this`.
  UploadPool::Instance().Post([this, request] { request->Run(*this); });
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<VireloRequest>& request) {
  RemoveInFlight(request);
  Forgive(request);  // a row it never got is no longer needed
  if (store_ && request->row_id != 0 && (store_locked_ || !store_->DeleteRequest(request->row_id)) && StoreLocked()) {
    Owe(request, Want::kNoRow);
  }
  utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<VireloRequest>& request) {
  request->params["report_count"] = std::to_string(request->run_count);
  request->Encode();
  // Logged before it is dispatched again: from then on an upload thread
  // runs it and counts the run.
  utils::LogRequest("Request_Failed", request);
  if (request->run_count < kRunsBeforeBackoff && !held_.load()) {
    if (store_ && request->row_id != 0 && !store_locked_) {
      (void)store_->UpdateRequest(*request);  // the row exists: a stale count only delays its back-off
      (void)StoreLocked();
    } else if (request->row_id == 0 && Owes(request)) {
      Owe(request, Want::kRow);  // with the newer count
    }
    Dispatch(request);
  } else {
    RemoveInFlight(request);
    if (store_) {
      const bool written = !store_locked_ && request->row_id != 0 && store_->UpdateFailedRequest(*request);
      // Without a row yet, or kept from its write by a lock, it stays in
      // memory until the write succeeds.
      if (!written && (request->row_id == 0 || StoreLocked())) Owe(request, Want::kWaitingRow);
    }
  }
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<VireloRequest>& request) {
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if ((*it)->request_id == request->request_id) {
      in_flight_.erase(it);
      return;
    }
  }
}
