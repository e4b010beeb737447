/*
 * Restores the store UI library from its backup in the per-user app-data folder by retrying the
 * copy a fixed number of times, and falls back to an empty library file when every copy fails. The
 * pause between attempts is a single atomic value, so a test can change it from any thread without
 * a lock.
 */
#include "impl/store_ui_support.h"

#include <atomic>

#include "base/file_utils.h"
#include "base/install_paths.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/retry.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "platform/file_ops.h"

namespace store_ui::support {
namespace {

constexpr char16_t kBackupName[] = u"kivoral.bak";

// Atomic because SetRestoreRetryDelayForTesting may run on a different thread from
// RestoreStoreUiDll, and each restore reads it once when it starts.
std::atomic<std::int32_t> g_retry_delay_ms{kRestoreRetryDelayMs};

// The folder part of a Windows path (empty for a bare name).
WString FolderOf(const WString& path) {
  // Both separators count, so "C:\a/b.dll" gives "C:\a". A name with neither gives an empty
  // folder, which skips the directory step in RestoreStoreUiDll.
  const std::size_t separator = path.find_last_of(u"\\/");
  return separator == WString::npos ? WString() : path.substr(0, separator);
}

}  // namespace

WString GetStoreUiBackupPath() {
  return base::JoinPath(MultiInst::Instance().GetAppDataDir(AppDataFolder::kItself, false), kBackupName);
}

// Negative values are clamped, so -5 stores 0.
void SetRestoreRetryDelayForTesting(std::int32_t delay_ms) { g_retry_delay_ms = delay_ms < 0 ? 0 : delay_ms; }

bool RestoreStoreUiDll() {
  const WString library = GetStoreUiDllPath();
  const WString backup = GetStoreUiBackupPath();
  // Only ERROR_SUCCESS counts as success; any other code makes the attempt a failure and leads to
  // another try.
  if (RetryWithDelay([&] { return platform::CopyFile(backup, library, false) == platform::ERROR_SUCCESS; },
                     kRestoreAttempts, g_retry_delay_ms.load())) {
    return true;
  }
  // No backup could be copied: the library file is still made, empty.
  const WString folder = FolderOf(library);
  // The folder is created only when its attributes cannot be read. EnsureDirectory's result is
  // ignored because the error from CreateEmptyFile below decides the outcome.
  if (!folder.empty() && platform::GetFileAttributes(folder) == platform::INVALID_FILE_ATTRIBUTES) {
    (void)EnsureDirectory(folder);
  }
  const platform::WinError created = platform::CreateEmptyFile(library);
  if (created != platform::ERROR_SUCCESS) {
    LogFormat("create empty {} failed, error={}")(WideToUtf8(library), created);
  }
  return created == platform::ERROR_SUCCESS;
}

}  // namespace store_ui::support
