#pragma once
// The installer's event reporter: the one door through which every event
// (a name and UTF-8 text parameters) reaches the analytics SDK client.
//
// States, by what Report does:
//   held       before Init: the event is kept, in call order, and queued
//              first when Init has configured the SDK (an event must never
//              reach an SDK without its application key);
//   queueing   after Init until the first queued event has been handed to
//              the SDK: the event goes to the worker thread, in call order;
//   direct     afterwards (or after StopQueueing): the SDK call runs on the
//              caller's thread while the worker finishes what is still
//              queued;
//   shut down  after Shutdown: direct. Events still held then (no Init ever
//              came) are dropped with a log line.
//
// Threading: Report may run on any thread at any time, also while Init or
// Shutdown run (a mutex guards the pool pointer and the held events; the
// SDK is called outside it). Init and Shutdown are for start-up and
// shut-down. One instance per process, never destroyed, so late threads may
// still report.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event_sink.h"
#include "base/task_runner.h"
#include "report/virelo_config.h"

namespace kivoral_report {

using ReportParams = base::EventParams;
using ParamGetters = std::map<std::string, std::function<std::string()>>;

// One worker thread running queued tasks oldest first. The destructor runs
// every task still queued before it joins, so destroying a pool drains it.
class ThreadPool {
 public:
  // Throws std::system_error when the thread cannot be started.
  ThreadPool();
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void Enqueue(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable task_ready_;
  bool stop_ = false;
  std::deque<std::function<void()>> tasks_;
  base::TaskRunner worker_{1};  // runs WorkerLoop
};

class Reporter {
 public:
  static Reporter& GetInstance();

  // Configures the SDK (InitSDK, common parameters, getters), starts the
  // worker and queues the events held so far. When the worker cannot be
  // started (logged), the held events and every later one are handed over
  // on the calling thread instead.
  void Init(const VireloConfig& config, const ReportParams& common_params, const ParamGetters& getters);

  // Hands the event to the SDK with priority 0, now or later (see above);
  // never reports back.
  void Report(const std::string& event, const ReportParams& params);

  // Stops the worker once every queued event has been handed to the SDK;
  // returns after that. Later reports are direct.
  void Shutdown();

  // For a process about to end (a crash), whose last events cannot wait
  // behind the queue: from now on every report is direct, while the worker
  // goes on handing over what is queued (Shutdown waits for that). Returns
  // at once; any thread.
  void StopQueueing();

  // Tests only: runs on the worker before each queued event is handed over
  // (a test holds the queue there). Set before Init; empty: none.
  void SetBeforeQueuedReportForTesting(std::function<void()> hook);

  // Tests only: the reporter as a new process has it. Shuts it down (the
  // worker drains into the SDK and ends), drops the held events, and forgets
  // the debug switch and the report log file, which the next event reads and
  // opens again (in the environment of then). The SDK is left as it is.
  // Call while no other thread reports.
  void ResetForTesting();

 private:
  Reporter() = default;
  void Deliver(const std::string& event, const ReportParams& params);

  std::atomic<bool> first_report_done_{false};
  std::mutex mutex_;  // guards pool_, held_, initialised_, shut_down_
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::pair<std::string, ReportParams>> held_;
  bool initialised_ = false;
  bool shut_down_ = false;
  std::function<void()> before_queued_report_;  // tests only; set before Init
};

// The debug trace of one event, written just before its SDK call, only when
// the product's "DEV_enable_virelo_debug" switch is 1 (read once): to
// standard error, the main log and the report log file (a folder of the temp
// folder that only the running user can change; a file of another owner or a
// link is not written to).
void WriteReportLog(const std::string& event, const ReportParams& params);

}  // namespace kivoral_report
