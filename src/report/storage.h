#pragma once
// The request store: every analytics request not yet delivered, in the
// SQLite file "<folder>vr_<app key>_0e.db", so that it outlives the process
// and a later process sends it.
//
//   CREATE TABLE IF NOT EXISTS virelo_events(id INTEGER PRIMARY KEY
//     AUTOINCREMENT, event_code TEXT, priority INTEGER, report_count INTEGER,
//     event_time BIGINT, event_content BLOB, last_upload_failed_time INTEGER,
//     running INTEGER)
//
// event_content is the parameter map as compact JSON; running is 1 while a
// transport holds the row, 0 while it waits for a reload. A waiting row is
// reloaded while report_count < 10, later only once more than
// (report_count - 2)^2 seconds passed since its last failed run (the SQL
// function POWER, registered on the connection, computes it).
//
// Owns one connection and, after Init, the named mutex
// "TVireloClient_<app key>" that tells later processes of the key that this
// one lives (released with the object). Threads: one thread uses an object
// (the transport's worker). Several processes may share the file: a
// statement that meets another process's lock waits for it up to the lock
// deadline the owner set, or else not at all (busy time-out 0), then fails
// (failed_on_lock() tells such a failure, which a later try may mend).
// Opening never waits for a process that merely writes the store: only the
// set-up of a new file (its switch to write-ahead logging, its table) waits,
// up to kCreationWaitMs, for another process setting it up at the same
// moment.
// Every operation catches its SQLite and JSON errors, logs them to the SDK
// log (level Error) and reports failure; nothing throws.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "platform/named_mutex.h"

namespace SQLite {
class Database;
}
class VireloRequest;

class RequestStorage {
 public:
  static constexpr int kBusyTimeoutMs = 0;
  static constexpr int kCreationWaitMs = 2000;
  static constexpr int kLoadLimit = 10;
  static constexpr std::uint32_t kBackoffFreeRuns = 10;
  static constexpr const char kTableStatement[] =
      "CREATE TABLE IF NOT EXISTS virelo_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
      "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
      "INTEGER)";

  RequestStorage();
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // `folder`: the database folder as a Windows path in UTF-8 ("": the
  // roaming application data's Velmora\virelo). Opens the file, creates the
  // table and resets rows an earlier process left running (unless another
  // process of the key lives, or this one runs in session 0; a store that
  // another process holds locked at that moment has a living writer, so the
  // reset is left out then too). False when a step failed (logged); the
  // store is then not usable.
  [[nodiscard]] bool Init(const std::string& folder, const std::string& app_key);

  // The file's host path for `folder` and `app_key` (empty when none).
  static std::filesystem::path DbFilePath(const std::string& folder, const std::string& app_key);

  [[nodiscard]] bool CreateTableIfNotExist();
  [[nodiscard]] bool UpdateRequestState();
  // Inserts `request`; `row_id` receives the new row's id on success and is
  // left untouched on failure.
  [[nodiscard]] bool RecordRequest(const VireloRequest& request, bool running, std::int64_t& row_id);
  // True when exactly one row was deleted.
  [[nodiscard]] bool DeleteRequest(std::int64_t row_id);
  // New content, report_count and failure time; the row stays running.
  [[nodiscard]] bool UpdateRequest(const VireloRequest& request);
  // The same, and running = 0: the row waits for the back-off rule.
  [[nodiscard]] bool UpdateFailedRequest(const VireloRequest& request);
  // At most kLoadLimit waiting, eligible rows, highest priority first, then
  // oldest; each marked running and returned as a request (encoded, with
  // its stored run count). A row whose content cannot be read is deleted
  // (logged).
  std::list<std::shared_ptr<VireloRequest>> LoadPendingRequests();

  // The back-off part of the load query for the current time.
  static std::string BackoffCondition();

  // Until `deadline` a statement that meets another connection's lock waits
  // for it; from then on it fails at once. Nothing: it fails at once
  // (kBusyTimeoutMs; so does every statement of Init).
  void SetLockDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Whether the last operation that failed did so on another connection's
  // lock (SQLITE_BUSY, SQLITE_LOCKED): the same operation may succeed later.
  [[nodiscard]] bool failed_on_lock() const { return failed_on_lock_; }

  // Tests: the clock of failure times and of the back-off rule, in seconds
  // since 1970 (UTC); nullptr restores the system clock.
  static void SetClockForTesting(std::uint32_t (*now_seconds)());

 private:
  bool UpdateRow(const VireloRequest& request, bool mark_waiting, const char* function);
  // Creates this process's alive mark; true when another process of the key
  // had made it already.
  bool MarkAlive();
  // Logs a failed operation's exception and notes whether a lock caused it.
  void NoteFailure(const char* function, const char* message, const std::exception& e);
  static int OnBusy(void* self, int attempts);

  std::shared_ptr<SQLite::Database> db_;
  std::optional<std::chrono::steady_clock::time_point> lock_deadline_;
  std::chrono::steady_clock::time_point busy_since_{};
  bool failed_on_lock_ = false;
  std::filesystem::path path_;
  std::string app_key_;
  platform::NamedMutexHandle alive_mark_;
};
