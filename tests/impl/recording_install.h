#pragma once
// An install task that keeps the store statuses it records instead of
// writing them to the store, and the analytics events of one name, for
// the tests that run the task against a backend.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "impl/install.h"

namespace impl_test {

// Any thread may record and read.
class RecordingInstall : public impl::Install {
 public:
  using Install::Install;
  std::vector<std::string> store_statuses() {
    std::lock_guard lock(mutex_);
    return store_;
  }

 protected:
  void RecordStoreStatus(const std::string& status, const std::string&, const std::string&,
                         std::optional<std::int32_t>) override {
    std::lock_guard lock(mutex_);
    store_.push_back(status);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> store_;
};

// The parameters of the events named `name` reported so far, in order.
inline std::vector<base::EventParams> Events(const std::string& name) {
  std::vector<base::EventParams> out;
  for (const auto& [event, params] : base::RecentEvents()) {
    if (event == name) out.push_back(params);
  }
  return out;
}

}  // namespace impl_test
