#pragma once
// The hand-over from the download loop of the parallel install to its
// install thread: verified archives in download order, and two flags that
// say the producer will push nothing more (all downloads done, or the task
// stops).
//
// Threads: any number of producers and consumers; every member takes the
// queue's own lock. Pop blocks until an item is there or a flag is set;
// items are handed out even after stop was set (the consumer decides
// whether to go on).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "common/data/client_update_info.h"

namespace impl {

struct InstallQueueItem {
  data::Component component;
  std::uint64_t index = 0;  // position in the task's component list
};

class InstallQueue {
 public:
  void Push(InstallQueueItem item);
  // The producer pushed its last item because every download succeeded.
  void MarkDownloadsDone();
  // The producer pushes nothing more because the task stops.
  void MarkStop();
  // The first item; nothing once the queue is empty and a flag is set.
  [[nodiscard]] std::optional<InstallQueueItem> Pop();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<InstallQueueItem> items_;  // under mutex_
  bool downloads_done_ = false;         // under mutex_
  bool stop_ = false;                   // under mutex_
};

}  // namespace impl
