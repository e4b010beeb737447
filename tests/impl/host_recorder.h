#pragma once
// Collects what a headless host hands to its observer, for the task-model
// and control-message tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "impl/headless_install_host.h"

namespace impl_test {

class HostRecorder {
 public:
  impl::HeadlessInstallHost::Observer Observer() {
    return [this](const impl::HeadlessInstallHost::Record& record) {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      cond_.notify_all();
    };
  }

  // Waits (up to `timeout`, long enough for a loaded machine) until a
  // record of type T satisfying `match` arrived; a copy of it.
  template <typename T, typename Match>
  std::optional<T> WaitFor(Match match, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cond_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (const T* t = std::get_if<T>(&r); t != nullptr && match(*t)) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <typename T>
  std::vector<T> All() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& r : records_) {
      if (const T* t = std::get_if<T>(&r)) out.push_back(*t);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<impl::HeadlessInstallHost::Record> records_;
};

}  // namespace impl_test
