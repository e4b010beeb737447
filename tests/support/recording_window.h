#pragma once
// A window that keeps every status the task tells it (slot 1) and ignores
// the rest, for tests that run a task without the headless host.
// Header-only: only tests that link the task model (pelrin_impl) include it.
// Any thread may call it.
#include <mutex>
#include <vector>

#include "impl/install_notify.h"

namespace test_support {

class RecordingWindow : public impl::IInstallNotify {
 public:
  void NotifyInstallCtrl(const impl::InstallStatus& status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  void NotifyAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnInstallCtrl(const impl::InstallStatus&) override {}
  void OnAppInstallCtrl(const impl::AppInstallCtrl&) override {}
  void OnUserInstallCtrl(const impl::InstallCtrl&) override {}

  // The statuses so far, in the order they came.
  std::vector<impl::InstallStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<impl::InstallStatus> statuses_;
};

}  // namespace test_support
