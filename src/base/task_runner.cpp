#include "base/task_runner.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "platform/signal_stack.h"

namespace base {

struct TaskRunner::State {
  explicit State(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  const std::size_t max_threads;
  CancellationSource cancel;
  mutable std::mutex lock;
  mutable std::condition_variable idle;
  struct Queued {
    std::string name;
    Task task;
    bool catch_throws = true;
  };
  std::deque<Queued> queue;
  std::size_t threads = 0;  // started and not yet ended

  bool IdleLocked() const { return queue.empty() && threads == 0; }
};

namespace {

// The runner whose task this thread runs, if any (to refuse a self-join).
thread_local const void* t_current_runner = nullptr;

void RunOne(const std::string& name, const TaskRunner::Task& task, const CancellationToken& token) {
  try {
    task(token);
  } catch (const std::exception& e) {
    LogFormat("{} threw: {}")(name, e.what());
  } catch (...) {
    LogFormat("{} threw a non-standard exception")(name);
  }
}

}  // namespace

void TaskRunner::Drain(const std::shared_ptr<State>& state) {
  const CancellationToken token = state->cancel.Token();
  t_current_runner = state.get();
  std::unique_lock guard(state->lock);
  while (!state->queue.empty()) {
    State::Queued next = std::move(state->queue.front());
    state->queue.pop_front();
    guard.unlock();
    if (next.catch_throws) {
      RunOne(next.name, next.task, token);
    } else {
      // No handler and no noexcept frame up to the thread's start: a throw
      // finds none and terminates before anything is unwound.
      next.task(token);
    }
    next.task = nullptr;  // what the task holds goes before the runner looks idle
    guard.lock();
  }
  t_current_runner = nullptr;
  if (--state->threads == 0 && state->queue.empty()) state->idle.notify_all();
}

TaskRunner::TaskRunner(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

TaskRunner::~TaskRunner() { Cancel(); }

bool TaskRunner::Post(std::string name, Task task) { return Enqueue(std::move(name), std::move(task), true); }

bool TaskRunner::PostTerminatingOnThrow(std::string name, Task task) {
  return Enqueue(std::move(name), std::move(task), false);
}

bool TaskRunner::Enqueue(std::string name, Task task, bool catch_throws) {
  std::unique_lock guard(state_->lock);
  if (state_->cancel.IsCancelled()) return false;
  state_->queue.push_back(State::Queued{name, std::move(task), catch_throws});
  if (state_->threads >= state_->max_threads) return true;  // a running thread takes it
  ++state_->threads;
  guard.unlock();
  try {
    std::thread(platform::WithSignalStack([state = state_] { Drain(state); })).detach();
    return true;
  } catch (const std::system_error& e) {
    LogFormat("{} could not start: {}")(name, e.what());
    guard.lock();
    // A thread still running takes the task (it has not seen the queue
    // empty yet, or it would have ended); with none, the queue is dropped.
    if (--state_->threads != 0) return true;
    state_->queue.clear();
    state_->idle.notify_all();
    return false;
  }
}

bool TaskRunner::WaitIdle(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->idle.wait_until(guard, std::chrono::steady_clock::now() + timeout,
                                 [&] { return state_->IdleLocked(); });
}

void TaskRunner::Join() const {
  if (t_current_runner == state_.get()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "a task joined its own runner");
  }
  std::unique_lock guard(state_->lock);
  state_->idle.wait(guard, [&] { return state_->IdleLocked(); });
}

void TaskRunner::Cancel() {
  std::deque<State::Queued> dropped;
  {
    std::lock_guard guard(state_->lock);
    state_->cancel.Cancel();
    dropped.swap(state_->queue);
    if (state_->IdleLocked()) state_->idle.notify_all();
  }
  // `dropped` goes here, outside the lock: a task's captures may post again.
}

bool TaskRunner::Shutdown(std::chrono::steady_clock::duration timeout) {
  Cancel();
  return WaitIdle(timeout);
}

CancellationToken TaskRunner::Token() const { return state_->cancel.Token(); }

TaskRunner& DetachedTasks() {
  // Never destroyed: a destructor at exit would cancel tasks still running.
  static TaskRunner* const runner = new TaskRunner(TaskRunner::kUnlimited);
  return *runner;
}

}  // namespace base
