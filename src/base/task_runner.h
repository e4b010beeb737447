#pragma once
// Runs tasks on threads of its own: the one mechanism for background work
// (the IPC layer's handler and reply workers, and the engine's task thread,
// download kit and uploads that come with it).
//
// A runner keeps a queue of named tasks and starts threads on demand, up to
// `max_threads` at once (kUnlimited: a thread per task, so no task waits for
// another). A thread takes tasks in posting order until the queue is empty,
// then ends, so an idle runner holds no thread. Each thread has an alternate
// signal stack (platform/signal_stack.h), so the crash filter reports a
// stack overflow there too. Each task gets the runner's
// cancellation token; an exception a task throws is caught and logged with
// the task's name, so a task cannot end the process.
//
// Threads are detached and share the runner's state: destroying the runner
// cancels it and drops what is still queued, but never waits, and tasks
// still running finish on their own. Call Shutdown or Join first to wait for
// them; an owner whose tasks use it must (the join of a thread it owns).
// Every member is thread-safe; waits use the steady clock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "base/cancellation.h"

namespace base {

class TaskRunner {
 public:
  using Task = std::function<void(const CancellationToken&)>;
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  explicit TaskRunner(std::size_t max_threads = kUnlimited);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `task`; `name` labels it in log lines. False when the runner was
  // cancelled or no thread could be started (the task is then dropped).
  bool Post(std::string name, Task task);

  // Waits until no task is queued or running, at most `timeout`; true when
  // the runner is idle.
  [[nodiscard]] bool WaitIdle(std::chrono::steady_clock::duration timeout) const;

  // Waits without limit until no task is queued or running: the join of an
  // owner whose tasks are known to end. Once it returns, no task of the
  // runner touches what it captured. Called from one of the runner's own
  // tasks it would never return, so it throws std::system_error
  // (resource_deadlock_would_occur), as joining one's own thread does.
  void Join() const;

  // Cancels the token every task sees and drops queued tasks; later posts
  // are refused. Running tasks end when they look at their token.
  void Cancel();

  // Cancel, then WaitIdle(timeout).
  [[nodiscard]] bool Shutdown(std::chrono::steady_clock::duration timeout);

  [[nodiscard]] CancellationToken Token() const;

 private:
  struct State;
  // One thread's life: tasks in posting order until the queue is empty.
  static void Drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The runner for work that may outlive whoever started it (what a detached
// thread would do): no limit on threads, never cancelled and never waited
// for; it lasts until the process ends. Thread-safe.
[[nodiscard]] TaskRunner& DetachedTasks();

}  // namespace base
