#include "ipc/ipc_workers.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logger.h"

namespace ipc {
namespace {

struct WorkerCount {
  std::mutex lock;
  std::condition_variable idle;
  uint64_t running = 0;
};

// Never destroyed: detached workers may still finish while the process
// exits.
WorkerCount& Workers() {
  static WorkerCount* count = new WorkerCount();
  return *count;
}

void RunWorker(const std::string& what, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LogFormat("{} threw: {}")(what, e.what());
  } catch (...) {
    LogFormat("{} threw a non-standard exception")(what);
  }
}

}  // namespace

bool StartDetachedWorker(std::string what, std::function<void()> task) {
  WorkerCount& w = Workers();
  {
    std::lock_guard guard(w.lock);
    ++w.running;
  }
  const std::string label = what;
  try {
    std::thread([what = std::move(what), task = std::move(task)] {
      RunWorker(what, task);
      WorkerCount& w = Workers();
      std::lock_guard guard(w.lock);
      if (--w.running == 0) w.idle.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    LogFormat("{} could not start: {}")(label, e.what());
    std::lock_guard guard(w.lock);
    if (--w.running == 0) w.idle.notify_all();
    return false;
  }
}

bool WaitForWorkers(uint64_t timeout_ms) {
  WorkerCount& w = Workers();
  std::unique_lock guard(w.lock);
  return w.idle.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                         [&] { return w.running == 0; });
}

}  // namespace ipc
