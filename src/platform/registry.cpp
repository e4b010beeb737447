/*
 * Keeps a Windows-style registry in two SQLite files of the current environment root, hklm.db for
 * HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT and hkcu.db for HKEY_CURRENT_USER. Keys form a tree in
 * the keys table by parent id, and values sit in vals keyed by their key's id; both match names by
 * an upper-cased "fold" column, so lookups ignore case. Every API call goes through Run: find the
 * hive, take its mutex, connect, open a transaction, check the key, run the body, commit writes.
 * Handles other than the predefined roots are heap objects listed in a global set that Lookup
 * consults on each call.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/env_root.h"
#include "platform/profile.h"
#include "platform/sqlite_file.h"

namespace platform {
namespace fs = std::filesystem;

// Handles that are not predefined roots point at objects of this type.
struct RegKeyObject;

namespace {

// Long enough to ride out another process's burst of writes, short enough
// that a stuck peer shows up as a failed call rather than a hang.
constexpr int kBusyTimeoutMs = 10000;
// The row with parent 0 and an empty name that Connect puts in each hive; the predefined roots
// stand for it.
constexpr std::int64_t kRootKeyId = 1;

// One hive file and this process's connection to it. The connection is used
// by one thread at a time (mu); a process that forked gets a connection of
// its own on first use, the parent's is left alone.
class Hive {
 public:
  explicit Hive(fs::path file) : file_(std::move(file)) {}

  // Held by Run for a whole call, from Connect through the commit, so one hive's connection and
  // statements serve one thread at a time.
  std::mutex mu;

  // Opens the connection when needed. Called with mu held.
  WinError Connect(bool machine_hive);
  sqlite3* db() const { return db_; }
  // A statement prepared once per connection; null when the SQL fails.
  sqlite3_stmt* Prepare(const char* sql);

 private:
  fs::path file_;
  sqlite3* db_ = nullptr;
  // The process that opened `db_`; Connect compares it with getpid to see a fork.
  pid_t pid_ = 0;
  // Keyed by the address of the SQL text, not its content, so callers pass string literals that
  // live for the whole run.
  std::map<const char*, sqlite3_stmt*> statements_;
};

WinError FromSqlite(int rc) {
  // Masking keeps the primary code of an extended one: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY, and so ERROR_BUSY. Constraint failures read as access denied.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CONSTRAINT: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_IOERR: return ERROR_CANTWRITE;
    default: return ERROR_BADDB;
  }
}

// Bound statement that is reset when it goes out of scope.
class Stmt {
 public:
  // The statement is the hive's cached one; the destructor's reset and clearing leave it fresh for
  // the next caller.
  Stmt(Hive& hive, const char* sql) : s_(hive.Prepare(sql)) {}
  ~Stmt() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& Bind(int i, std::int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the result of Fold can
    // be passed and freed before Step.
    if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const std::uint8_t* data, std::uint32_t size) {
    static const std::uint8_t kNothing = 0;
    // A null pointer would bind SQL NULL; an empty value is an empty blob.
    if (s_) sqlite3_bind_blob(s_, i, size ? data : &kNothing, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // The column readers are only meaningful after Step returned SQLITE_ROW; a blob pointer stays
  // valid only until the statement steps again or is reset, so callers copy it before the Stmt
  // goes away.
  std::int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(s_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s_, col)) : std::string();
  }
  std::pair<const std::uint8_t*, std::uint32_t> Blob(int col) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    return {p, static_cast<std::uint32_t>(sqlite3_column_bytes(s_, col))};
  }

 private:
  sqlite3_stmt* s_;
};

WinError Exec(Hive& hive, const char* sql) {
  return FromSqlite(sqlite3_exec(hive.db(), sql, nullptr, nullptr, nullptr));
}

// A transaction around one registry call; rolled back unless committed.
class Txn {
 public:
  // BEGIN IMMEDIATE takes the write lock at the start, so a writer waits out the busy timeout
  // there instead of failing at its first write after reading; reads use a deferred BEGIN.
  Txn(Hive& hive, bool write) : hive_(hive) {
    rc_ = Exec(hive, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == ERROR_SUCCESS;
  }
  // A call that returns early rolls back everything it did, such as keys Resolve added before a
  // later step failed; read calls always end this way.
  ~Txn() {
    if (open_) Exec(hive_, "ROLLBACK");
  }
  WinError status() const { return rc_; }
  WinError Commit() {
    WinError rc = Exec(hive_, "COMMIT");
    if (rc == ERROR_SUCCESS) open_ = false;
    return rc;
  }

 private:
  Hive& hive_;
  WinError rc_ = ERROR_SUCCESS;
  bool open_ = false;
};

// "Software" and "SOFTWARE" fold alike, so UNIQUE(parent, fold) holds one of them and lookups find
// it by either spelling.
std::string Fold(WStringView name) { return ToUtf8(ToUpperNoLocale(name)); }

// Zero-terminated argument semantics.
WStringView UpToZero(WStringView s) {
  // Example: "Run\0junk" is taken as "Run".
  const auto z = s.find(u'\0');
  return z == WStringView::npos ? s : s.substr(0, z);
}

// Splits "a\b\c" into its names. A trailing backslash is allowed; a leading
// one or an empty name inside is not.
WinError SplitPath(WStringView path, std::vector<WStringView>* parts) {
  // Examples: "a\b\" gives "a" and "b"; "\a" and "a\\b" give ERROR_BAD_PATHNAME; "" gives no
  // names, so Resolve returns `base` itself.
  path = UpToZero(path);
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  while (true) {
    const size_t sep = path.find(u'\\', start);
    const WStringView part = path.substr(start, sep == WStringView::npos ? WStringView::npos : sep - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    parts->push_back(part);
    if (sep == WStringView::npos) break;
    start = sep + 1;
  }
  return ERROR_SUCCESS;
}

// The child key `name` of `parent`: its id, nothing when missing.
WinError FindChild(Hive& hive, std::int64_t parent, WStringView name, std::optional<std::int64_t>* id) {
  Stmt s(hive, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
  if (!s.ok()) return ERROR_BADDB;
  s.Bind(1, parent).Bind(2, Fold(name));
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *id = s.Int(0);
    return ERROR_SUCCESS;
  }
  // A missing child is still success: SQLITE_DONE maps to ERROR_SUCCESS, and the empty `id` tells
  // the caller.
  id->reset();
  return FromSqlite(rc);
}

WinError KeyExists(Hive& hive, std::int64_t id, bool* exists) {
  Stmt s(hive, "SELECT 1 FROM keys WHERE id = ?");
  if (!s.ok()) return ERROR_BADDB;
  s.Bind(1, id);
  const int rc = s.Step();
  *exists = rc == SQLITE_ROW;
  // A missing key yields `exists` false with ERROR_SUCCESS, since SQLITE_DONE maps to success.
  return rc == SQLITE_ROW ? ERROR_SUCCESS : FromSqlite(rc);
}

// Walks `path` from `base`. With `create`, missing keys are added.
WinError Resolve(Hive& hive, std::int64_t base, WStringView path, bool create, std::int64_t* id,
                 bool* created) {
  std::vector<WStringView> parts;
  if (WinError e = SplitPath(path, &parts); e != ERROR_SUCCESS) return e;
  std::int64_t cur = base;
  // `created` turns true when any key along the path had to be added, not only the last.
  if (created) *created = false;
  for (WStringView part : parts) {
    std::optional<std::int64_t> child;
    if (WinError e = FindChild(hive, cur, part, &child); e != ERROR_SUCCESS) return e;
    if (!child) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // Only names being added are checked against the limit, counted in UTF-16 units.
      if (part.size() > kMaxRegKeyNameChars) return ERROR_INVALID_PARAMETER;
      Stmt ins(hive, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
      if (!ins.ok()) return ERROR_BADDB;
      ins.Bind(1, cur).Bind(2, ToUtf8(part)).Bind(3, Fold(part));
      if (const int rc = ins.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
      // The new key's id is its row id on this connection, read right after the insert succeeded.
      child = sqlite3_last_insert_rowid(hive.db());
      if (created) *created = true;
    }
    cur = *child;
  }
  *id = cur;
  return ERROR_SUCCESS;
}

// The values Windows itself keeps in the machine hive, from the platform
// profile. Put in place where missing, so what a program wrote (or a test
// prepared) stays, and a hive from an older environment gains them.
WinError PutSystemValues(Hive& hive) {
  struct SystemValue {
    const char16_t* key;
    const char16_t* name;
    std::optional<WString> (*text)();
  };
  static constexpr SystemValue kSystemValues[] = {
      {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"DisplayVersion", &GetProfileWindowsDisplayVersion},
  };
  for (const SystemValue& value : kSystemValues) {
    // A profile without the fact leaves the value out entirely.
    const std::optional<WString> text = value.text();
    if (!text) continue;
    std::int64_t id = 0;
    if (WinError e = Resolve(hive, kRootKeyId, value.key, true, &id, nullptr); e != ERROR_SUCCESS) return e;
    WString data = *text;
    data.push_back(u'\0');  // REG_SZ keeps its terminating zero
    // DO NOTHING on a conflict keeps a value already in place, whatever its type.
    Stmt s(hive, "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) ON CONFLICT(key, fold) DO NOTHING");
    if (!s.ok()) return ERROR_BADDB;
    s.Bind(1, id).Bind(2, ToUtf8(value.name)).Bind(3, Fold(value.name)).Bind(4, REG_SZ);
    // The size is in bytes with the zero: "23H2" plus zero is 5 units, 10 bytes.
    s.BindBlob(5, reinterpret_cast<const std::uint8_t*>(data.data()),
               static_cast<std::uint32_t>(data.size() * sizeof(WChar)));
    if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  }
  return ERROR_SUCCESS;
}

WinError Hive::Connect(bool machine_hive) {
  // A connection counts only in the process that opened it.
  if (db_ != nullptr && pid_ == getpid()) return ERROR_SUCCESS;
  // After a fork the parent's connection and statements stay untouched:
  // closing them here could release the parent's file locks.
  db_ = nullptr;
  statements_.clear();

  // Created owner-only before SQLite sees it; SQLite gives the journal
  // files the database's mode.
  bool existed = false;
  if (const WinError e = PrepareSqliteFile(file_, &existed); e != ERROR_SUCCESS) {
    // Any other preparation failure reads as ERROR_CANTOPEN.
    return e == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
  }
  GiveToInvokingUser(file_);  // also a hive left by an earlier run as root

  sqlite3* db = nullptr;
  // NOMUTEX turns SQLite's own locking of the connection off; the hive's mutex serialises its use
  // instead.
  int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a connection even when it fails, and that one must be closed
    // too.
    sqlite3_close(db);
    return FromSqlite(rc);
  }
  db_ = db;
  pid_ = getpid();
  WinError e = FromSqlite(ApplySqliteSettings(db, kBusyTimeoutMs, nullptr));
  if (e == ERROR_SUCCESS) {
    Txn txn(*this, true);
    e = txn.status();
    if (e == ERROR_SUCCESS) {
      // IF NOT EXISTS and INSERT OR IGNORE make this a no-op on a hive that already has its tables
      // and root, so it runs on every fresh connection.
      e = Exec(*this,
               "CREATE TABLE IF NOT EXISTS keys("
               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
               " UNIQUE(parent, fold));"
               "CREATE TABLE IF NOT EXISTS vals("
               " id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
               " type INTEGER NOT NULL, data BLOB NOT NULL,"
               " UNIQUE(key, fold));"
               "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '');");
    }
    // Every Windows machine has these; HKEY_CLASSES_ROOT is a view of the
    // first.
    std::int64_t id = 0;
    if (e == ERROR_SUCCESS) {
      // The machine hive needs SOFTWARE\Classes because Run resolves HKEY_CLASSES_ROOT to it.
      e = Resolve(*this, kRootKeyId, machine_hive ? u"SOFTWARE\\Classes" : u"Software", true, &id, nullptr);
    }
    if (e == ERROR_SUCCESS && machine_hive) e = PutSystemValues(*this);
    if (e == ERROR_SUCCESS) e = txn.Commit();
  }
  // Runs after the transaction's scope has ended, so a failed setup is already rolled back here.
  GiveSqliteJournalsToInvokingUser(file_);
  // On failure the connection is dropped with all its statements, so the next call tries Connect
  // from the start.
  if (e != ERROR_SUCCESS) {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return e;
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  // A failed statement is not cached and is prepared again on its next use.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  statements_.emplace(sql, s);
  return s;
}

enum class HiveKind { kMachine, kUser };

// The hive file of the current environment root. Hives live until exit.
Hive* GetHive(HiveKind kind) {
  // Never destroyed: a registry call may come from another object's
  // destructor at exit.
  static std::mutex& mu = *new std::mutex;
  static auto& hives = *new std::map<std::string, std::unique_ptr<Hive>>;
  // The root is asked for on every call, so switching environment roots switches hives; the map
  // holds one Hive per file path.
  const fs::path file = EnvSubdir("registry") / (kind == HiveKind::kMachine ? "hklm.db" : "hkcu.db");
  std::lock_guard lock(mu);
  auto& slot = hives[file.string()];
  // Hives are never removed, so the Hive pointer a handle keeps stays valid.
  if (!slot) slot = std::make_unique<Hive>(file);
  return slot.get();
}

}  // namespace

struct RegKeyObject {
  Hive* hive;
  bool machine;
  std::int64_t id;
  // The rights granted when the handle was made, after Granted.
  REGSAM sam;
};

namespace {

std::mutex& g_handles_mu = *new std::mutex;
// A handle is accepted only while it is in this set, so one closed with RegCloseKey gives
// ERROR_INVALID_HANDLE rather than reaching a deleted object.
std::unordered_set<RegKeyObject*>& g_handles = *new std::unordered_set<RegKeyObject*>;

// What a handle stands for at the time of a call.
struct KeyRef {
  Hive* hive = nullptr;
  bool machine = false;
  std::int64_t id = kRootKeyId;   // resolved inside the transaction for HKCR
  // Predefined roots carry full rights; handles carry what they were opened with.
  REGSAM sam = KEY_ALL_ACCESS;
  bool predefined = false;
  bool classes_root = false;
};

WinError Lookup(HKEY key, KeyRef* ref) {
  // Both share the machine hive; HKEY_CLASSES_ROOT's key id is left for Run to resolve within the
  // transaction.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    ref->hive = GetHive(HiveKind::kMachine);
    ref->machine = true;
    ref->predefined = true;
    ref->classes_root = key == HKEY_CLASSES_ROOT;
    return ERROR_SUCCESS;
  }
  if (key == HKEY_CURRENT_USER) {
    ref->hive = GetHive(HiveKind::kUser);
    ref->predefined = true;
    return ERROR_SUCCESS;
  }
  std::lock_guard lock(g_handles_mu);
  if (key == nullptr || !g_handles.contains(key)) return ERROR_INVALID_HANDLE;
  ref->hive = key->hive;
  ref->machine = key->machine;
  ref->id = key->id;
  ref->sam = key->sam;
  return ERROR_SUCCESS;
}

REGSAM Granted(REGSAM sam) {
  // View flags are dropped and MAXIMUM_ALLOWED becomes full access: KEY_READ | KEY_WOW64_64KEY
  // gives KEY_READ.
  sam &= ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (sam & MAXIMUM_ALLOWED) sam = KEY_ALL_ACCESS;
  return sam;
}

// Runs `body(hive, key_id, sam)` in one transaction on the key `key`
// stands for.
template <class Body>
WinError Run(HKEY key, bool write, Body&& body) {
  KeyRef ref;
  if (WinError e = Lookup(key, &ref); e != ERROR_SUCCESS) return e;
  Hive& hive = *ref.hive;
  std::lock_guard lock(hive.mu);
  if (WinError e = hive.Connect(ref.machine); e != ERROR_SUCCESS) return e;
  Txn txn(hive, write);
  if (txn.status() != ERROR_SUCCESS) return txn.status();
  // Resolving creates SOFTWARE\Classes only for writes; reads find it because Connect made it.
  if (ref.classes_root) {
    if (WinError e = Resolve(hive, kRootKeyId, u"SOFTWARE\\Classes", write, &ref.id, nullptr);
        e != ERROR_SUCCESS) {
      return e;
    }
  } else if (!ref.predefined) {
    bool exists = false;
    if (WinError e = KeyExists(hive, ref.id, &exists); e != ERROR_SUCCESS) return e;
    if (!exists) return ERROR_KEY_DELETED;
  }
  WinError e = body(hive, ref, ref.id);
  // Only a successful write commits; every other outcome is rolled back when `txn` is destroyed.
  if (e == ERROR_SUCCESS && write) e = txn.Commit();
  return e;
}

HKEY NewHandle(const KeyRef& ref, std::int64_t id, REGSAM sam) {
  // Made after the transaction ended; if the key is deleted in between, later calls on the handle
  // see ERROR_KEY_DELETED.
  auto* obj = new RegKeyObject{ref.hive, ref.machine, id, Granted(sam)};
  std::lock_guard lock(g_handles_mu);
  g_handles.insert(obj);
  return obj;
}

// Copies `text` and a zero into name/name_chars as RegEnum* do.
WinError CopyName(const std::string& utf8, WChar* name, std::uint32_t* name_chars) {
  if (name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  const WString wide = FromUtf8(utf8);
  // On input `*name_chars` counts the room including the zero, on success the name without it.
  // Example: "Run" with 3 gives ERROR_MORE_DATA and 3; with 4 it copies "Run" and a zero and gives
  // 3. With no buffer the count is left untouched.
  if (name == nullptr || wide.size() + 1 > *name_chars) {
    if (name != nullptr) *name_chars = static_cast<std::uint32_t>(wide.size());
    return ERROR_MORE_DATA;
  }
  std::copy(wide.begin(), wide.end(), name);
  name[wide.size()] = u'\0';
  *name_chars = static_cast<std::uint32_t>(wide.size());
  return ERROR_SUCCESS;
}

WinError CopyData(std::pair<const std::uint8_t*, std::uint32_t> blob, std::uint8_t* data,
                  std::uint32_t* size) {
  // No size and no buffer means the caller wants neither. Otherwise the stored length is always
  // reported: a 10-byte value and an 8-byte buffer give 10 and ERROR_MORE_DATA with nothing
  // copied; no buffer is a size query.
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const std::uint32_t available = *size;
  *size = blob.second;
  if (data == nullptr) return ERROR_SUCCESS;
  if (blob.second > available) return ERROR_MORE_DATA;
  if (blob.second > 0) std::memcpy(data, blob.first, blob.second);
  return ERROR_SUCCESS;
}

}  // namespace

WinError RegOpenKeyEx(HKEY root, WStringView sub_key, std::uint32_t /*options*/, REGSAM sam, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef opened;
  std::int64_t id = 0;
  // `options` is ignored, and the new handle's rights come from `sam` alone, not from those of
  // `root`. An empty `sub_key` opens the same key again.
  const WinError e = Run(root, false, [&](Hive& hive, const KeyRef& ref, std::int64_t base) {
    opened = ref;
    return Resolve(hive, base, sub_key, false, &id, nullptr);
  });
  if (e == ERROR_SUCCESS) *result = NewHandle(opened, id, sam);
  return e;
}

WinError RegCreateKeyEx(HKEY root, WStringView sub_key, std::uint32_t /*options*/, REGSAM sam, HKEY* result,
                        std::uint32_t* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyRef opened;
  std::int64_t id = 0;
  bool created = false;
  const WinError e = Run(root, true, [&](Hive& hive, const KeyRef& ref, std::int64_t base) {
    // The parent handle needs KEY_CREATE_SUB_KEY even when the key already exists.
    if (!(ref.sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    opened = ref;
    return Resolve(hive, base, sub_key, true, &id, &created);
  });
  if (e != ERROR_SUCCESS) return e;
  *result = NewHandle(opened, id, sam);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

WinError RegCloseKey(HKEY key) {
  // Predefined roots own no object, so closing them does nothing.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  std::lock_guard lock(g_handles_mu);
  if (key == nullptr || g_handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

WinError RegQueryValueEx(HKEY key, WStringView value_name, std::uint32_t* type, std::uint8_t* data,
                         std::uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(key, false, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    if (!(ref.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(hive, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
    if (!s.ok()) return ERROR_BADDB;
    // An empty name folds to "" and finds the value stored under the empty name.
    s.Bind(1, id).Bind(2, Fold(UpToZero(value_name)));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    if (type) *type = static_cast<std::uint32_t>(s.Int(0));
    return CopyData(s.Blob(1), data, size);
  });
}

WinError RegSetValueEx(HKEY key, WStringView value_name, std::uint32_t type, const std::uint8_t* data,
                       std::uint32_t size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  const WStringView name = UpToZero(value_name);
  return Run(key, true, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    if (!(ref.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // On a conflict only type and data change, so the value keeps its row id, its place in
    // RegEnumValue's order, and the spelling of its first name.
    Stmt s(hive,
           "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)"
           " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s.ok()) return ERROR_BADDB;
    s.Bind(1, id).Bind(2, ToUtf8(name)).Bind(3, Fold(name)).Bind(4, type).BindBlob(5, data, size);
    return FromSqlite(s.Step());
  });
}

WinError RegDeleteValue(HKEY key, WStringView value_name) {
  return Run(key, true, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    if (!(ref.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Stmt s(hive, "DELETE FROM vals WHERE key = ? AND fold = ?");
    if (!s.ok()) return ERROR_BADDB;
    s.Bind(1, id).Bind(2, Fold(UpToZero(value_name)));
    if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    // Deleting nothing is ERROR_FILE_NOT_FOUND.
    return sqlite3_changes(hive.db()) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
}

WinError RegDeleteKey(HKEY root, WStringView sub_key) {
  // No right of the handle is checked. The hive's root cannot be deleted, nor a key that still has
  // subkeys; its values go first, then the key itself.
  return Run(root, true, [&](Hive& hive, const KeyRef&, std::int64_t base) {
    std::int64_t id = 0;
    if (WinError e = Resolve(hive, base, sub_key, false, &id, nullptr); e != ERROR_SUCCESS) return e;
    if (id == kRootKeyId) return ERROR_ACCESS_DENIED;
    {
      Stmt kids(hive, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
      if (!kids.ok()) return ERROR_BADDB;
      kids.Bind(1, id);
      const int rc = kids.Step();
      if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    Stmt vals(hive, "DELETE FROM vals WHERE key = ?");
    if (!vals.ok()) return ERROR_BADDB;
    if (const int rc = vals.Bind(1, id).Step(); rc != SQLITE_DONE) return FromSqlite(rc);
    Stmt del(hive, "DELETE FROM keys WHERE id = ?");
    if (!del.ok()) return ERROR_BADDB;
    return FromSqlite(del.Bind(1, id).Step());
  });
}

WinError RegDeleteKeyEx(HKEY root, WStringView sub_key, REGSAM /*sam*/, std::uint32_t /*reserved*/) {
  // Without registry views, `sam` and `reserved` change nothing.
  return RegDeleteKey(root, sub_key);
}

WinError RegEnumKeyEx(HKEY key, std::uint32_t index, WChar* name, std::uint32_t* name_chars) {
  return Run(key, false, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    if (!(ref.sam & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    // Subkeys come in case-insensitive name order, ties broken by id. Each call runs its own
    // transaction, so keys added or deleted between calls shift the indices.
    Stmt s(hive, "SELECT name FROM keys WHERE parent = ? ORDER BY fold, id LIMIT 1 OFFSET ?");
    if (!s.ok()) return ERROR_BADDB;
    s.Bind(1, id).Bind(2, static_cast<std::int64_t>(index));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    return CopyName(s.Text(0), name, name_chars);
  });
}

WinError RegEnumValue(HKEY key, std::uint32_t index, WChar* name, std::uint32_t* name_chars, std::uint32_t* type,
                      std::uint8_t* data, std::uint32_t* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  return Run(key, false, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    if (!(ref.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // Values come in the order they were first written, by row id.
    Stmt s(hive, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
    if (!s.ok()) return ERROR_BADDB;
    s.Bind(1, id).Bind(2, static_cast<std::int64_t>(index));
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return FromSqlite(rc);
    // A name that does not fit ends the call before type and data are written.
    if (WinError e = CopyName(s.Text(0), name, name_chars); e != ERROR_SUCCESS) return e;
    if (type) *type = static_cast<std::uint32_t>(s.Int(1));
    return CopyData(s.Blob(2), data, size);
  });
}

WinError RegQueryInfoKey(HKEY key, std::uint32_t* sub_keys, std::uint32_t* max_sub_key_chars,
                         std::uint32_t* values, std::uint32_t* max_value_name_chars,
                         std::uint32_t* max_value_bytes) {
  return Run(key, false, [&](Hive& hive, const KeyRef& ref, std::int64_t id) {
    // Name lengths are counted in UTF-16 units without the zero, and the largest data in bytes.
    if (!(ref.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    std::uint32_t nk = 0, mk = 0, nv = 0, mv = 0, mb = 0;
    Stmt ks(hive, "SELECT name FROM keys WHERE parent = ?");
    if (!ks.ok()) return ERROR_BADDB;
    ks.Bind(1, id);
    int rc;
    while ((rc = ks.Step()) == SQLITE_ROW) {
      ++nk;
      mk = std::max<std::uint32_t>(mk, FromUtf8(ks.Text(0)).size());
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    Stmt vs(hive, "SELECT name, length(data) FROM vals WHERE key = ?");
    if (!vs.ok()) return ERROR_BADDB;
    vs.Bind(1, id);
    while ((rc = vs.Step()) == SQLITE_ROW) {
      ++nv;
      mv = std::max<std::uint32_t>(mv, FromUtf8(vs.Text(0)).size());
      mb = std::max<std::uint32_t>(mb, static_cast<std::uint32_t>(vs.Int(1)));
    }
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    if (sub_keys) *sub_keys = nk;
    if (max_sub_key_chars) *max_sub_key_chars = mk;
    if (values) *values = nv;
    if (max_value_name_chars) *max_value_name_chars = mv;
    if (max_value_bytes) *max_value_bytes = mb;
    return ERROR_SUCCESS;
  });
}

}  // namespace platform
