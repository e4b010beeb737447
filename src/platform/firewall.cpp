/*
 * Keeps firewall rules in an SQLite table under the environment root and exposes them as a rule
 * collection. Open prepares the database file, opens a full-mutex connection, applies the shared
 * settings with a busy timeout and creates the table if it is absent. The Store owns that
 * connection and closes it when the collection is destroyed. Each method prepares its own
 * Statement, binds UTF-8 text converted from wide strings, steps it and maps the SQLite result to
 * an HRESULT through FromSqlite. Names compare case-insensitively through the column's NOCASE
 * collation, and rule order follows the integer id.
 */
#include "platform/firewall.h"

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/env_root.h"
#include "platform/sqlite_file.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// The busy timeout, in milliseconds (10 s), passed to ApplySqliteSettings.
constexpr int kBusyTimeoutMs = 10000;
// The NOCASE collation on name makes every `name = ?1` comparison below ignore ASCII case. Under
// SQLite's rowid rule, a new row's id is above all present ones, so ordering by id puts older
// rules first.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS rules(id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE,"
    " application TEXT, action INTEGER NOT NULL, profiles INTEGER NOT NULL, enabled INTEGER NOT NULL,"
    " direction INTEGER NOT NULL, protocol INTEGER NOT NULL)";

// Masks to the primary result code, so extended codes map like their base code. SQLITE_DONE and
// SQLITE_ROW also count as success because callers pass step results straight in.
HRESULT FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return S_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return HResultFromWin32(ERROR_LOCK_VIOLATION);
    case SQLITE_READONLY:
    case SQLITE_PERM: return HResultFromWin32(ERROR_ACCESS_DENIED);
    case SQLITE_FULL: return HResultFromWin32(ERROR_DISK_FULL);
    case SQLITE_NOMEM: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

// A prepared statement, finalised when it goes.
class Statement {
 public:
  // After a failed prepare, rc_ keeps the error and stmt_ stays null; callers check ok() before
  // binding. Finalising a null statement is a no-op in SQLite.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }
  void Text(int index, WStringView text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, because utf8 is destroyed when this method
    // returns.
    const std::string utf8 = ToUtf8(text);
    sqlite3_bind_text(stmt_, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
  }
  void Int(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void Null(int index) { sqlite3_bind_null(stmt_, index); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// A NULL column gives an empty string. RowToRule checks the column type first so that a missing
// application stays distinct from an empty one.
WString ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr ? WString() : FromUtf8(text);
}

// Column indices follow the order in kSelectColumns.
FirewallRule RowToRule(sqlite3_stmt* stmt) {
  FirewallRule rule;
  rule.name = ColumnText(stmt, 0);
  if (sqlite3_column_type(stmt, 1) != SQLITE_NULL) rule.application_name = ColumnText(stmt, 1);
  rule.action = sqlite3_column_int(stmt, 2);
  rule.profiles = sqlite3_column_int(stmt, 3);
  rule.enabled = sqlite3_column_int(stmt, 4) != 0;
  rule.direction = sqlite3_column_int(stmt, 5);
  rule.protocol = sqlite3_column_int(stmt, 6);
  return rule;
}

// The column order here must match the indices that RowToRule reads.
constexpr char kSelectColumns[] = "SELECT name, application, action, profiles, enabled, direction, protocol FROM rules";

}  // namespace

struct FirewallRules::Store {
  sqlite3* db = nullptr;
  ~Store() { sqlite3_close_v2(db); }
};

FirewallRules::FirewallRules(std::unique_ptr<Store> store) : store_(std::move(store)) {}
FirewallRules::~FirewallRules() = default;

HRESULT FirewallRules::Open(std::unique_ptr<FirewallRules>* rules) {
  if (rules == nullptr) return E_INVALIDARG;
  // Cleared first, so every failure leaves the caller holding nothing.
  rules->reset();
  if (!IsComInitialized()) return CO_E_NOTINITIALIZED;
  const std::filesystem::path file = EnvSubdir("firewall") / "rules.db";
  bool existed = false;
  if (const WinError error = PrepareSqliteFile(file, &existed); error != ERROR_SUCCESS) {
    return HResultFromWin32(error);
  }
  auto store = std::make_unique<Store>();
  // Opened without SQLITE_OPEN_CREATE, so SQLite will not create a missing file here.
  int rc = sqlite3_open_v2(file.c_str(), &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) rc = ApplySqliteSettings(store->db, kBusyTimeoutMs, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(store->db, kSchema, nullptr, nullptr, nullptr);
  // Runs whether or not the steps above succeeded.
  GiveSqliteJournalsToInvokingUser(file);
  // On failure, `store` is destroyed and closes whatever connection was opened.
  if (rc != SQLITE_OK) return FromSqlite(rc);
  // The constructor is private, so make_unique cannot be used.
  rules->reset(new FirewallRules(std::move(store)));
  return S_OK;
}

HRESULT FirewallRules::Item(WStringView name, FirewallRule* rule) {
  // ORDER BY id LIMIT 1 picks the oldest of the rules that share the name.
  Statement select(store_->db, (std::string(kSelectColumns) + " WHERE name = ?1 ORDER BY id LIMIT 1").c_str());
  if (!select.ok()) return FromSqlite(select.rc());
  select.Text(1, name);
  const int rc = sqlite3_step(select.get());
  // SQLITE_DONE before any row means no rule has that name.
  if (rc == SQLITE_DONE) return HResultFromWin32(ERROR_FILE_NOT_FOUND);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  // `rule` may be null, which just tests whether the rule exists.
  if (rule != nullptr) *rule = RowToRule(select.get());
  return S_OK;
}

HRESULT FirewallRules::Add(const FirewallRule& rule) {
  Statement insert(store_->db,
                   "INSERT INTO rules(name, application, action, profiles, enabled, direction, protocol)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert.ok()) return FromSqlite(insert.rc());
  insert.Text(1, rule.name);
  if (rule.application_name) {
    insert.Text(2, *rule.application_name);
  } else {
    insert.Null(2);
  }
  insert.Int(3, rule.action);
  insert.Int(4, rule.profiles);
  insert.Int(5, rule.enabled ? 1 : 0);
  insert.Int(6, rule.direction);
  insert.Int(7, rule.protocol);
  // Nothing checks the name for duplicates, so a second rule with the same name is simply another
  // row.
  return FromSqlite(sqlite3_step(insert.get()));
}

HRESULT FirewallRules::Remove(WStringView name) {
  Statement remove(store_->db, "DELETE FROM rules WHERE name = ?1");
  if (!remove.ok()) return FromSqlite(remove.rc());
  remove.Text(1, name);
  // A DELETE that matches no rows still ends in SQLITE_DONE, so removing an absent name gives
  // S_OK.
  return FromSqlite(sqlite3_step(remove.get()));
}

namespace {
// The name is bound as ?1 and the value in set_clause as ?2. The subquery targets the same row
// Item would return. An UPDATE that matches nothing also ends in SQLITE_DONE, so sqlite3_changes
// is what tells a missing name apart.
HRESULT UpdateFirst(sqlite3* db, const char* set_clause, WStringView name, const std::function<void(Statement&)>& bind) {
  Statement update(db, (std::string("UPDATE rules SET ") + set_clause +
                        " WHERE id = (SELECT id FROM rules WHERE name = ?1 ORDER BY id LIMIT 1)")
                           .c_str());
  if (!update.ok()) return FromSqlite(update.rc());
  update.Text(1, name);
  bind(update);
  const int rc = sqlite3_step(update.get());
  if (rc != SQLITE_DONE) return FromSqlite(rc);
  return sqlite3_changes(db) == 0 ? HResultFromWin32(ERROR_FILE_NOT_FOUND) : S_OK;
}
}  // namespace

HRESULT FirewallRules::SetApplicationName(WStringView name, WStringView application) {
  return UpdateFirst(store_->db, "application = ?2", name, [&](Statement& s) { s.Text(2, application); });
}

HRESULT FirewallRules::SetEnabled(WStringView name, bool enabled) {
  return UpdateFirst(store_->db, "enabled = ?2", name, [&](Statement& s) { s.Int(2, enabled ? 1 : 0); });
}

// Stops at the first step that does not return a row, so an error partway through gives the rules
// read up to that point.
std::vector<FirewallRule> FirewallRules::All() {
  std::vector<FirewallRule> rules;
  Statement select(store_->db, (std::string(kSelectColumns) + " ORDER BY id").c_str());
  if (!select.ok()) return rules;
  while (sqlite3_step(select.get()) == SQLITE_ROW) rules.push_back(RowToRule(select.get()));
  return rules;
}

}  // namespace platform
