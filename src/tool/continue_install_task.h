#pragma once
// The task that lets a later run continue an install that a restart cut
// short: a task file in the data folder, a logon entry that starts the
// product's launcher (which starts the installer with
// --auto-continue-install) and the event "auto_continue_install".
//
// Every operation runs on its caller's thread, keeps no state and never
// throws; failures are logged and reported as the event.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "global_config/startup_records.h"

// All four keys are required.
void from_json(const nlohmann::json& j, ContinueInstallTaskInfo& task);
void to_json(nlohmann::json& j, const ContinueInstallTaskInfo& task);

// Writes the task file; true when it was written completely. A count of 3
// or more is refused (reported as a finished save); a file that cannot be
// opened is logged but not reported.
bool SaveContinueInstallTaskInfo(const ContinueInstallTaskInfo& task);
// The saved task; nothing when there is none or it does not read.
std::optional<ContinueInstallTaskInfo> TryGetContinueInstallTaskInfo();
// Removes the logon entry and the task file; the arguments only go into
// the event.
void RemoveContinueInstallTask(const std::string& from_source, int32_t count, int32_t extra_code);
// Writes the logon entry; true when the registry write succeeded.
bool SetInstallerAutoStart();

namespace auto_continue {

// Actions of the event.
inline constexpr int32_t kActionRemoved = 1;
inline constexpr int32_t kActionSave = 2;
inline constexpr int32_t kActionRead = 3;
inline constexpr int32_t kActionNoTask = 5;

// Results of the save action.
inline constexpr int32_t kSaveFileSystemError = 0;
inline constexpr int32_t kSaveDone = 1;  // also a count refused
inline constexpr int32_t kSaveNoDataFolder = 2;

inline constexpr int32_t kMaxTaskCount = 3;  // counts from this on are refused

// Sends the event "auto_continue_install".
void report(int32_t action, int32_t result, const std::string& from_source, int32_t count, int32_t extra_code);

}  // namespace auto_continue
