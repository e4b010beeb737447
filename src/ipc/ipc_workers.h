#pragma once
// Detached worker threads of the layer (message handlers, query replies):
// one process-wide base::TaskRunner with a thread per task. Each runs its
// task with every exception caught and logged, so a handler that throws
// cannot end the process; shut-down waits for them, for a bounded time.
#include <cstdint>
#include <functional>
#include <string>

namespace ipc {

// Starts `task` on a new detached thread. `what` names the task in the log
// line written when it throws. Returns false when no thread could be started.
bool StartDetachedWorker(std::string what, std::function<void()> task);

// Waits until no worker runs, at most `timeout_ms`; true when none runs.
bool WaitForWorkers(uint64_t timeout_ms);

}  // namespace ipc
