#include "report/storage.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "base/kernel_object_names.h"
#include "platform/json_input.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/sqlite_file.h"
#include "report/utils/log/log.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_request.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kInsertStatement[] =
    "INSERT INTO virelo_events (event_code, priority, report_count, event_time, event_content, "
    "last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char kUpdateStatement[] =
    "UPDATE virelo_events SET event_content = ?, report_count = ?, last_upload_failed_time = ? WHERE id=";
constexpr const char kUpdateFailedStatement[] =
    "UPDATE virelo_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?, running = ? WHERE id=";

std::uint32_t SystemSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::atomic<std::uint32_t (*)()> g_clock{&SystemSeconds};

std::uint32_t NowSeconds() { return g_clock.load()(); }

// A statement that meets a lock tries again after this long (or sooner,
// when its deadline comes first).
constexpr auto kBusyRetry = std::chrono::milliseconds(2);

bool IsLockError(const std::exception& e) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&e);
  if (sqlite_error == nullptr) return false;
  const int primary = sqlite_error->getErrorCode() & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Power(sqlite3_context* context, int, sqlite3_value** args) {
  sqlite3_result_double(context, std::pow(sqlite3_value_double(args[0]), sqlite3_value_double(args[1])));
}

// The parameter map as one compact JSON object, keys in byte order, UTF-8
// as it is. Throws nlohmann::json::exception on text that is not UTF-8.
std::string ParamsToJson(const report::EventParams& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  return object.dump();
}

// The stored content back to a map; nothing when it is not an object of
// strings.
std::optional<report::EventParams> JsonToParams(const std::string& text) {
  const nlohmann::json parsed = platform::ParseJsonOrDiscarded(text);
  if (!parsed.is_object()) return std::nullopt;
  report::EventParams params;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    params[it.key()] = it.value().get<std::string>();
  }
  return params;
}

}  // namespace

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

int RequestStorage::OnBusy(void* self, int attempts) {
  auto* store = static_cast<RequestStorage*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) store->busy_since_ = now;
  const auto limit = store->lock_deadline_.value_or(store->busy_since_ + std::chrono::milliseconds(kBusyTimeoutMs));
  if (now >= limit) return 0;
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBusyRetry, limit - now));
  return 1;
}

void RequestStorage::SetLockDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  lock_deadline_ = deadline;
}

void RequestStorage::NoteFailure(const char* function, const char* message, const std::exception& e) {
  failed_on_lock_ = IsLockError(e);
  VIRELO_LOG(Virelo::kLogError, function) << message << e.what();
}

void RequestStorage::SetClockForTesting(std::uint32_t (*now_seconds)()) {
  g_clock = now_seconds != nullptr ? now_seconds : &SystemSeconds;
}

fs::path RequestStorage::DbFilePath(const std::string& folder, const std::string& app_key) {
  WString windows_folder = report::Utf8ToUtf16(folder.data(), static_cast<std::int64_t>(folder.size()));
  if (windows_folder.empty()) {
    WString app_data = report::GetRoamingAppDataDir();
    if (!app_data.empty()) {
      report::AddTrailingBackslash(app_data);
      app_data += u"Velmora\\virelo";
      if (report::CreateDirectoryTree(app_data)) windows_folder = app_data;
    }
  }
  const std::string name = "vr_" + app_key + "_0e.db";
  if (windows_folder.empty()) return fs::path(name);  // the current folder, as a bare name
  report::AddTrailingBackslash(windows_folder);
  windows_folder += report::Utf8ToUtf16(name.data(), static_cast<std::int64_t>(name.size()));
  return platform::ToHostPath(WStringView(windows_folder)).value_or(fs::path());
}

bool RequestStorage::Init(const std::string& folder, const std::string& app_key) {
  app_key_ = app_key;
  path_ = DbFilePath(folder, app_key);
  try {
    if (path_.empty()) throw std::runtime_error("the folder is not on a drive");
    bool existed = false;
    const platform::WinError prepared = platform::PrepareSqliteFile(path_, &existed);
    if (prepared != platform::ERROR_SUCCESS) throw std::runtime_error("cannot create the file, error " + std::to_string(prepared));
    db_ = std::make_shared<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Switching a new file to write-ahead logging needs a lock that another
    // process creating the store at the same moment may hold; a file
    // already switched needs no lock for it, so this never waits for a
    // process that merely writes the store.
    std::string message;
    if (platform::ApplySqliteSettings(db_->getHandle(), kCreationWaitMs, &message) != SQLITE_OK) {
      throw std::runtime_error(message);
    }
    // From here on the waits follow the owner's lock deadline, and without
    // one a lock fails a statement at once.
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::OnBusy, this);
    platform::GiveSqliteJournalsToInvokingUser(path_);
  } catch (const std::exception& e) {
    VIRELO_LOG(Virelo::kLogError, "RequestStorage::Init")
        << "db init error:" << e.what() << ", path: " << path_.string();
    db_.reset();
    return false;
  }
  // The same holds for the table: only a new file is written here.
  const std::optional<std::chrono::steady_clock::time_point> owner_deadline = lock_deadline_;
  lock_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCreationWaitMs);
  const bool created = CreateTableIfNotExist();
  lock_deadline_ = owner_deadline;
  return created && UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  if (!db_) return false;
  try {
    const int rc = sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, &Power, nullptr,
                                           nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
    db_->exec(kTableStatement);
    SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
    probe.executeStep();
    return true;
  } catch (const std::exception& e) {
    VIRELO_LOG(Virelo::kLogError, "RequestStorage::CreateTableIfNotExist") << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::MarkAlive() {
  bool already_existed = false;
  platform::WinError error = platform::ERROR_SUCCESS;
  const std::string mark_name = base::object_names::kEventStoreAliveMutexPrefix + app_key_;
  alive_mark_ = platform::CreateNamedMutex(mark_name, &already_existed, &error);
  return already_existed;
}

bool RequestStorage::UpdateRequestState() {
  if (!db_) return false;
  if (platform::GetProfileSessionId() == 0) return true;
  try {
    // The mark and the reset are one step for the other processes of the
    // key: one that starts meanwhile and finds the mark writes its first
    // row only after this reset, so the reset never touches its rows.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    if (MarkAlive()) return true;  // another process of the key lives: its rows stay
    db_->exec("UPDATE virelo_events SET running = 0");
    transaction.commit();
    VIRELO_LOG(Virelo::kLogError, "RequestStorage::UpdateRequestState") << "update db state........";
    return true;
  } catch (const std::exception& e) {
    VIRELO_LOG(Virelo::kLogError, "RequestStorage::UpdateRequestState") << "db query error:" << e.what();
    if (!IsLockError(e)) return false;
  }
  // Another process is writing the store: it lives, so the rows it holds
  // running stay, as when its mark is found. This process marks itself alive
  // all the same and keeps the store; what it cannot write while the lock
  // lasts, the transport keeps in memory.
  (void)MarkAlive();
  return true;
}

bool RequestStorage::RecordRequest(const VireloRequest& request, bool running, std::int64_t& row_id) {
  if (!db_) return false;
  failed_on_lock_ = false;
  std::string content;
  try {
    content = ParamsToJson(request.params);
  } catch (const std::exception& e) {
    NoteFailure("RequestStorage::RecordRequest", "json error:", e);
    return false;
  }
  try {
    SQLite::Statement insert(*db_, kInsertStatement);
    insert.bind(1, request.event_code);
    insert.bind(2, request.priority);
    insert.bind(3, static_cast<std::int64_t>(request.run_count));
    insert.bind(4, request.event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    if (!last.executeStep()) return false;
    row_id = last.getColumn(0).getInt64();
    return true;
  } catch (const std::exception& e) {
    NoteFailure("RequestStorage::RecordRequest", "db query error:", e);
    return false;
  }
}

bool RequestStorage::DeleteRequest(std::int64_t row_id) {
  if (!db_) return false;
  failed_on_lock_ = false;
  try {
    return db_->exec("DELETE FROM virelo_events WHERE id=" + std::to_string(row_id)) == 1;
  } catch (const std::exception& e) {
    NoteFailure("RequestStorage::DeleteRequest", "db query error:", e);
    return false;
  }
}

bool RequestStorage::UpdateRequest(const VireloRequest& request) {
  return UpdateRow(request, false, "RequestStorage::UpdateRequest");
}

bool RequestStorage::UpdateFailedRequest(const VireloRequest& request) {
  return UpdateRow(request, true, "RequestStorage::UpdateFailedRequest");
}

bool RequestStorage::UpdateRow(const VireloRequest& request, bool mark_waiting, const char* function) {
  if (!db_) return false;
  failed_on_lock_ = false;
  std::string content;
  try {
    content = ParamsToJson(request.params);
  } catch (const std::exception& e) {
    NoteFailure(function, "json error:", e);
    return false;
  }
  try {
    const std::string sql =
        std::string(mark_waiting ? kUpdateFailedStatement : kUpdateStatement) + std::to_string(request.row_id);
    SQLite::Statement update(*db_, sql);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<std::int64_t>(request.run_count));
    update.bind(3, static_cast<std::int64_t>(NowSeconds()));
    if (mark_waiting) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    NoteFailure(function, "db query error:", e);
    return false;
  }
}

std::string RequestStorage::BackoffCondition() {
  return " ( " + std::to_string(NowSeconds()) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ";
}

std::list<std::shared_ptr<VireloRequest>> RequestStorage::LoadPendingRequests() {
  std::list<std::shared_ptr<VireloRequest>> loaded;
  if (!db_) return loaded;
  failed_on_lock_ = false;
  const std::string query = "SELECT * FROM virelo_events WHERE running = 0 AND  ( report_count < 10 OR " +
                            BackoffCondition() + " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10";
  try {
    SQLite::Transaction transaction(*db_);
    SQLite::Statement select(*db_, query);
    while (select.executeStep()) {
      const std::int64_t id = select.getColumn(0).getInt64();
      const SQLite::Column code_column = select.getColumn(1);
      const std::string event_code(static_cast<const char*>(code_column.getBlob()),
                                   static_cast<std::size_t>(code_column.getBytes()));
      const SQLite::Column content_column = select.getColumn(5);
      const std::string content(static_cast<const char*>(content_column.getBlob()),
                                static_cast<std::size_t>(content_column.getBytes()));
      const std::optional<report::EventParams> params = JsonToParams(content);
      if (!params) {
        // Left in place it would be loaded first again and again, taking a
        // place of every load for ever.
        VIRELO_LOG(Virelo::kLogError, "RequestStorage::LoadPendingRequests")
            << "LoadPendingRequests json parse error - " << id << "; row deleted";
        db_->exec("DELETE FROM virelo_events WHERE id=" + std::to_string(id));
        continue;
      }
      auto request = MakeVireloRequest(event_code, *params);
      request->row_id = id;
      request->priority = static_cast<std::int32_t>(select.getColumn(2).getInt64());
      request->run_count = static_cast<std::uint32_t>(select.getColumn(3).getInt64());
      request->event_time = select.getColumn(4).getInt64();
      request->load_time = NowMs();
      SQLite::Statement mark(*db_, "UPDATE virelo_events SET running=1 WHERE id=?");
      mark.bind(1, id);
      mark.exec();
      request->MarkLoadedFromDb();
      loaded.push_back(std::move(request));
    }
    select.reset();
    transaction.commit();
  } catch (const std::exception& e) {
    NoteFailure("RequestStorage::LoadPendingRequests", "LoadPendingRequests db error:", e);
  }
  return loaded;
}
