#pragma once
// The app store's UI library "store_ui_dll.dll" in the product program's
// folder and its backup "kivoral.bak" in the product's per-user app-data
// folder. The installer never writes the backup; it only copies it back.
// Any thread; no state besides the test-only retry pause.
#include <cstdint>

#include "platform/wide.h"

namespace store_ui::support {

// Pause after each failed copy of the backup, in milliseconds.
inline constexpr std::int32_t kRestoreRetryDelayMs = 1000;
inline constexpr std::int32_t kRestoreAttempts = 3;

// <app-data folder>\kivoral.bak
[[nodiscard]] WString GetStoreUiBackupPath();

// Copies the backup over the library, up to three attempts 1000 ms apart
// (the pause also follows the last failure). When none succeeds the library
// folder is created if needed and the library file is created empty (an
// existing one truncated): true when it could be opened for writing. False
// leaves whatever was there.
[[nodiscard]] bool RestoreStoreUiDll();

// Test-only: the pause between copy attempts (0 or more ms) for later calls.
void SetRestoreRetryDelayForTesting(std::int32_t delay_ms);

}  // namespace store_ui::support
