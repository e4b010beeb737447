/*
 * Runs window fetches on one process-wide task runner with no thread limit. A map from a growing
 * id to each fetch's cancellation source tracks the fetch until its body is released.
 * StartWindowFetch records the source under the mutex, then posts a task that captures a shared
 * OutEntry; destroying the task erases that id. StopWindowFetches sets the stopped flag, cancels
 * every recorded source and waits for the runner's shutdown, so later starts only return cancelled
 * handles. Each WindowFetch keeps the source and cancels it when it is destroyed or reassigned.
 */
#include "wrapper/window_fetches.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "base/task_runner.h"

namespace wrapper {
namespace {

struct Fetches {
  std::mutex mutex;
  bool stopped = false;                                  // under mutex
  // Only ever incremented, so no two fetches share an id in the map.
  std::uint64_t last_id = 0;                             // under mutex
  std::map<std::uint64_t, base::CancellationSource> out;  // under mutex: started, body not yet released
  base::TaskRunner runner{base::TaskRunner::kUnlimited};
};

Fetches& TheFetches() {
  // Never destroyed: a fetch that the exit overtakes must still find it.
  static Fetches* const fetches = new Fetches;
  return *fetches;
}

// Leaves the list of fetches out when the worker releases the body (run or
// dropped unrun).
struct OutEntry {
  std::uint64_t id;
  ~OutEntry() {
    Fetches& fetches = TheFetches();
    std::lock_guard lock(fetches.mutex);
    fetches.out.erase(id);
  }
};

}  // namespace

// The moved-from handle is left with no source, so its destructor and Cancel do nothing.
WindowFetch::WindowFetch(WindowFetch&& other) noexcept : source_(std::exchange(other.source_, std::nullopt)) {}

WindowFetch& WindowFetch::operator=(WindowFetch&& other) noexcept {
  if (this != &other) {
    // The fetch this handle held is cancelled before it takes the other's, just as releasing the
    // handle would do.
    Cancel();
    source_ = std::exchange(other.source_, std::nullopt);
  }
  return *this;
}

void WindowFetch::Cancel() {
  if (source_) source_->Cancel();
}

WindowFetch StartWindowFetch(std::string name, WindowFetchBody body) {
  Fetches& fetches = TheFetches();
  base::CancellationSource source;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(fetches.mutex);
    // Once stopped, nothing is recorded and nothing is posted; the handle comes back already
    // cancelled.
    if (fetches.stopped) {
      source.Cancel();
      return WindowFetch(source);
    }
    id = ++fetches.last_id;
    fetches.out.emplace(id, source);
  }
  // Made in place: a temporary's destructor would leave the list at once.
  std::shared_ptr<OutEntry> entry(new OutEntry{id});
  const bool posted = fetches.runner.Post(
      name, [entry, token = source.Token(), body = std::move(body)](const base::CancellationToken&) { body(token); });
  if (!posted) {
    LogFormat("{} not started")(name);
    source.Cancel();
  }
  return WindowFetch(source);
}

bool StopWindowFetches(std::chrono::steady_clock::duration timeout) {
  Fetches& fetches = TheFetches();
  std::size_t out = 0;
  {
    std::lock_guard lock(fetches.mutex);
    fetches.stopped = true;
    out = fetches.out.size();
    // The flag, the count and the cancels share one locked section, so no fetch can be recorded
    // between them and escape the cancel.
    for (auto& [id, source] : fetches.out) source.Cancel();
  }
  const auto start = std::chrono::steady_clock::now();
  const bool ended = fetches.runner.Shutdown(timeout);
  const auto waited_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!ended) {
    LogFormat("window fetches still running after {} ms")(waited_ms);
  } else if (out != 0) {
    LogFormat("{} window fetches cancelled, ended after {} ms")(out, waited_ms);
  }
  return ended;
}

int WindowFetchesRunningForTesting() {
  Fetches& fetches = TheFetches();
  std::lock_guard lock(fetches.mutex);
  return static_cast<int>(fetches.out.size());
}

}  // namespace wrapper
