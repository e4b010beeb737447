#pragma once
// The one way a program's SQLite file is set up and opened, shared by the
// registry's hive files and the local stores: how the file comes to exist
// (owner-only, belonging to the invoking user when running on someone's
// behalf) and the settings every connection runs with (write-ahead
// logging, full synchronous commits, a busy timeout). The stores' wrapper
// keeps its own failure reporting on top.
//
// Stateless; any thread. A connection is used as its owner's threading
// rules say; these calls only act on the connection they are given.
#include <filesystem>
#include <string>

#include "platform/win_error.h"

struct sqlite3;

namespace platform {

// Creates the missing folders above `file` and then the file itself,
// owner-only (0600); what this call creates goes to the invoking user.
// `existed` tells whether the file was there before; an existing file is
// opened for writing once, so that one this user may not write fails here. ERROR_SUCCESS, or the
// Windows error of the failed step (the file then does not exist).
[[nodiscard]] WinError PrepareSqliteFile(const std::filesystem::path& file, bool* existed);

// Runs the settings on a fresh connection: the busy timeout first (switching
// a new file to write-ahead logging needs a lock that another process may
// hold at that moment), then journal_mode=WAL and synchronous=FULL, tried
// again within the busy timeout when SQLite answers busy without waiting (two
// connections switching one new file at once). Returns
// SQLITE_OK or the SQLite result code, with SQLite's message in `message`.
[[nodiscard]] int ApplySqliteSettings(sqlite3* db, int busy_timeout_ms, std::string* message);

// Gives the write-ahead log and shared-memory index beside `file` to the
// invoking user (SQLite creates them with the file's mode, as root).
void GiveSqliteJournalsToInvokingUser(const std::filesystem::path& file);

}  // namespace platform
