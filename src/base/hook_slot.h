#pragma once
// A function that a higher layer hands down at start-up so that lower layers
// can call it without including that layer (see base/event_sink.h,
// base/device_id.h, base/env_info.h).
//
// Threading: Set and Get may run on any thread; a caller keeps the function
// it got alive while it runs, so a Set during a call is harmless. After Set
// with an empty function, Get returns null again.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

template <typename Signature>
class HookSlot;

template <typename R, typename... Args>
class HookSlot<R(Args...)> {
 public:
  using Function = std::function<R(Args...)>;

  void Set(Function function) {
    std::shared_ptr<const Function> installed;
    if (function) installed = std::make_shared<const Function>(std::move(function));
    std::lock_guard lock(mutex_);
    function_ = std::move(installed);
  }

  // The installed function; null when none is installed.
  [[nodiscard]] std::shared_ptr<const Function> Get() const {
    std::lock_guard lock(mutex_);
    return function_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> function_;
};

}  // namespace base
