/*
 * Makes a heap copy of each record, files it under its own address, and posts that address as a
 * message's WPARAM, or keeps message and key in order until Attach supplies a window. All methods
 * share copies_, kept_ and window_ under mutex_; a failed post erases its copy.
 */
#include "wrapper/install_window/posted_records.h"

#include "base/logger.h"
#include "platform/last_error.h"

namespace wrapper {

bool PostedRecords::Post(platform::UINT message, Record record) {
  auto copy = std::make_unique<Record>(std::move(record));
  // The address is unique while the copy sits in copies_, so emplace never meets an existing key.
  const auto key = static_cast<platform::WPARAM>(reinterpret_cast<std::uintptr_t>(copy.get()));
  std::lock_guard lock(mutex_);
  copies_.emplace(key, std::move(copy));
  if (window_ == nullptr) {
    kept_.push_back(Kept{message, key});
    return true;
  }
  return PostLocked(message, key);
}

void PostedRecords::Attach(platform::HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
  for (const Kept& kept : kept_) (void)PostLocked(kept.message, kept.key);
  kept_.clear();
}

std::size_t PostedRecords::Outstanding() const {
  std::lock_guard lock(mutex_);
  return copies_.size();
}

bool PostedRecords::PostLocked(platform::UINT message, platform::WPARAM key) {
  // Posting under the lock keeps the records in the order they came; the
  // post only queues.
  if (platform::PostMessageW(window_, message, key, 0)) return true;
  LogFormat("message {:#x} not posted, error {}")(message, platform::GetLastError());
  copies_.erase(key);
  return false;
}

}  // namespace wrapper
