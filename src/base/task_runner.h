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
// the task's name, so a task cannot end the process (PostTerminatingOnThrow
// is the one way to let it: for work whose failure must not pass as a log
// line).
//
// Threads are detached and share the runner's state: destroying the runner
// cancels it and drops what is still queued, but never waits, and tasks
// still running finish on their own. Call Shutdown or Join first to wait for
// them; an owner whose tasks use it must (the join of a thread it owns).
// Every member is thread-safe; waits use the steady clock.
//
// The program starts no thread of its own but through a runner, with three
// exceptions, each a raw std::thread wrapped in platform::WithSignalStack:
// the runner's own threads, the logger's writer thread (base/logger.h: the
// runner logs through the logger, so the logger cannot need the runner),
// and the platform layer's threads (platform/process.cpp reaps children;
// platform sits below base and cannot use it). scripts/check-deps.py fails
// on any other raw thread, std::jthread or std::async in src/.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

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

  // Post, except that an exception escaping `task` is not caught: as on a
  // thread of its own it calls std::terminate where it was thrown, with the
  // stack not unwound, so the crash filter reports the throw point. For a
  // task that must not fail as a log line and leave its owner waiting (the
  // install task, the stop-signal watch).
  bool PostTerminatingOnThrow(std::string name, Task task);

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
  bool Enqueue(std::string name, Task task, bool catch_throws);
  // One thread's life: tasks in posting order until the queue is empty.
  static void Drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// The runner for work that may outlive whoever started it (what a detached
// thread would do): no limit on threads, never cancelled and never waited
// for; it lasts until the process ends. Thread-safe.
[[nodiscard]] TaskRunner& DetachedTasks();

// Runs `body` as a task of `runner` named `name` and returns a future of
// what it returns, or of the exception it throws, as std::async's would
// hold. Unlike std::async's, destroying the future does not wait for the
// task: a caller that relies on the task having ended waits on the future.
// A task the runner drops before it runs (Cancel) leaves the future with
// std::future_error (broken_promise). Throws std::system_error when the
// runner refuses the task, as std::async does when it cannot start a
// thread. Any thread.
template <typename Body>
[[nodiscard]] std::future<std::invoke_result_t<Body&>> PostWithFuture(TaskRunner& runner, std::string name,
                                                                      Body body) {
  using Result = std::invoke_result_t<Body&>;
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> future = promise->get_future();
  const bool posted =
      runner.Post(std::move(name), [promise, body = std::move(body)](const CancellationToken&) mutable {
        try {
          if constexpr (std::is_void_v<Result>) {
            body();
            promise->set_value();
          } else {
            promise->set_value(body());
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
  if (!posted) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the task runner refused the task");
  }
  return future;
}

}  // namespace base
