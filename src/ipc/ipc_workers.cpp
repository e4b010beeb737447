#include "ipc/ipc_workers.h"

#include <chrono>

#include "base/task_runner.h"

namespace ipc {
namespace {

// Never destroyed: detached workers may still finish while the process
// exits. Never cancelled either: the layer may be initialised again.
base::TaskRunner& Workers() {
  static auto* runner = new base::TaskRunner(base::TaskRunner::kUnlimited);
  return *runner;
}

}  // namespace

bool StartDetachedWorker(std::string what, std::function<void()> task) {
  return Workers().Post(std::move(what), [task = std::move(task)](const base::CancellationToken&) { task(); });
}

bool WaitForWorkers(uint64_t timeout_ms) { return Workers().WaitIdle(std::chrono::milliseconds(timeout_ms)); }

}  // namespace ipc
