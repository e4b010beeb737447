#pragma once
// EvtExportLog of the environment: the system journal stands in for the
// Windows event logs. The "Application" channel is the journal of the
// invoking user's programs (journalctl --user), "System" the system's own
// (journalctl --system); the query is reduced to its one use, the events of
// the last `hours` hours, written as journalctl's short-iso text.
//
// Stateless; any thread. Runs journalctl (looked up on PATH) and waits for
// it, at most kEventExportTimeoutMs.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/win_error.h"

namespace platform {

inline constexpr std::uint32_t kEventExportTimeoutMs = 30000;

// ERROR_SUCCESS when the export was written to `target` (host path);
// ERROR_FILE_NOT_FOUND when the machine has no journal (no journalctl),
// ERROR_INVALID_PARAMETER for another channel, ERROR_GEN_FAILURE when
// journalctl failed or timed out. A failed export leaves no file behind.
WinError ExportEventLog(std::string_view channel, std::uint32_t hours, const std::filesystem::path& target);

}  // namespace platform
