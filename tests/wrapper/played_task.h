#pragma once
// An install task that reports what its test hands it, one status at a
// time, from its own task thread and through the engine's own notification
// path (the window held weakly), so the window meets its statuses exactly as
// it meets a real task's. Final statuses (8, 100, 101) also end the task;
// a cancel ends it with 101 unless it ended before. The test sets
// GlobalConfig::exit_code before it hands over 100 or 101, as a task does.
//
// Threads: Play and the counters from the test's thread; Main on the task
// thread; Cancel, Pause and Resume from the window's and IPC threads.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "impl/install_impl.h"
#include "impl/install_status.h"

namespace wrapper_test {

class PlayedTask : public impl::InstallImpl {
 public:
  explicit PlayedTask(std::weak_ptr<impl::IInstallNotify> window)
      : InstallImpl(std::move(window), impl::TaskSettings{}) {
    // One component: the close lock lasts one component's time.
    data::Component component;
    component.name = "scripted";
    components_.push_back(component);
  }

  // Queues `status` for the task thread to report.
  void Play(const impl::InstallStatus& status) {
    std::lock_guard lock(mutex_);
    script_.push_back(status);
    cond_.notify_all();
  }

  std::int32_t Main() override {
    for (;;) {
      impl::InstallStatus next;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return cancelled_ || !script_.empty(); });
        if (cancelled_) break;
        next = script_.front();
        script_.pop_front();
      }
      switch (next.state) {
        case impl::kStateComplete:
          NotifyComplete();
          ++reported;
          return impl::kInstOk;
        case impl::kStateError:
          NotifyError(0, "scripted");
          ++reported;
          return impl::kInstDownloadFailed;
        case impl::kStateCancelled:
          NotifyCancel();
          ++reported;
          return impl::kInstUserCancelled;
        default:
          SetProgressState(next.state);
          NotifyWindow(next);
          ++reported;
      }
    }
    NotifyCancel();
    return impl::kInstUserCancelled;
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    ++cancels;
    cancelled_ = true;
    cond_.notify_all();
  }
  void Pause() override { ++pauses; }
  void Resume() override { ++resumes; }

  std::atomic<int> cancels{0}, pauses{0}, resumes{0};
  // Statuses handed to the window so far.
  std::atomic<int> reported{0};

 protected:
  // No app-store records: the window is what these tests look at.
  void RecordStoreStatus(const std::string&, const std::string&, const std::string&,
                         std::optional<std::int32_t>) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<impl::InstallStatus> script_;
  bool cancelled_ = false;
};

}  // namespace wrapper_test
