#include "platform/sqlite_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/env_root.h"
#include "platform/no_follow_file.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// Pause between two tries of the journal switch that SQLite answered busy
// without waiting.
constexpr std::chrono::milliseconds kJournalSwitchRetryMs{5};

}  // namespace

WinError PrepareSqliteFile(const fs::path& file, bool* existed) {
  if (file.empty()) return ERROR_INVALID_NAME;
  std::error_code ec;
  *existed = fs::exists(file, ec);
  fs::path missing_top;
  for (fs::path p = file.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing_top = p;
    if (p == p.parent_path()) break;
  }
  if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
  if (!missing_top.empty()) {
    for (fs::path p = file.parent_path();; p = p.parent_path()) {
      GiveToInvokingUser(p);
      if (p == missing_top || p == p.parent_path()) break;
    }
  }
  // Opened even when it exists: a file this user may not write fails here,
  // with a clear reason, rather than inside SQLite.
  const int fd = OpenRegularNoFollow(file, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return WinErrorFromErrno(errno, ErrnoContext::kCreateFile);
  ::close(fd);
  if (!*existed) GiveToInvokingUser(file);
  return ERROR_SUCCESS;
}

int ApplySqliteSettings(sqlite3* db, int busy_timeout_ms, std::string* message) {
  int rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  char* error = nullptr;
  if (rc == SQLITE_OK) {
    // Two connections switching one new file at once can each hold a shared
    // lock and want the other's; SQLite then answers one of them "busy" at
    // once instead of waiting (that wait could never end). That one tries
    // again, within the same busy time-out, once the other has switched.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (;;) {
      sqlite3_free(error);
      error = nullptr;
      rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", nullptr, nullptr, &error);
      if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kJournalSwitchRetryMs);
    }
  }
  if (message != nullptr) *message = error != nullptr ? error : (rc == SQLITE_OK ? "" : sqlite3_errstr(rc));
  sqlite3_free(error);
  return rc;
}

void GiveSqliteJournalsToInvokingUser(const fs::path& file) {
  for (const char* suffix : {"-wal", "-shm"}) GiveToInvokingUser(file.string() + suffix);
}

}  // namespace platform
