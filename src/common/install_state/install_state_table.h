#pragma once
// The table "install_states" of "install_states.db": one row per package,
// holding the package's last saved InstallerAppInstallState as compact JSON.
// This program only writes it. Each save opens its own SqliteDatabase on the
// file with kCreateInstallStatesSql, calls ReplaceInstallState and drops the
// object; saves that meet on the file are serialised by SQLite's locking.
#include <string>

#include "common/data/installer_app_install_state.h"
#include "common/pure_c++/sqlite/core/sqlite_database.h"
#include "platform/wide.h"

inline constexpr char kCreateInstallStatesSql[] =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name "
    "varchar(256) unique,install_state TEXT)";

// "install_states.db" in the per-user data folder's "db" folder (created).
WString GetInstallStatesDbPath();

// Replaces the row of the state's package; true on success. Failures are
// reported once per site (a failure while executing with the expanded
// statement) and never thrown.
bool ReplaceInstallState(SqliteDatabase& database, const InstallerAppInstallState& state);
