/*
 * Hands work from producers to consumers: each setter changes state under the lock, releases it,
 * then wakes one waiter, and Pop sleeps until an item or a flag is there.
 */
#include "impl/install_queue.h"

namespace impl {

void InstallQueue::Push(InstallQueueItem item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  cond_.notify_one();
}

void InstallQueue::MarkDownloadsDone() {
  {
    std::lock_guard lock(mutex_);
    downloads_done_ = true;
  }
  cond_.notify_one();
}

void InstallQueue::MarkStop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cond_.notify_one();
}

std::optional<InstallQueueItem> InstallQueue::Pop() {
  std::unique_lock lock(mutex_);
  cond_.wait(lock, [this] { return !items_.empty() || downloads_done_ || stop_; });
  // Items are handed out first; a set flag ends Pop only once the deque is empty.
  if (items_.empty()) return std::nullopt;
  InstallQueueItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

}  // namespace impl
