#pragma once
// What GlobalConfig::Init asks of the layers above the configuration: the
// install-source and app-information requests and the auto-continue task of
// the install engine, the disks of system inspection and the device-condition
// check. The program's start-up fills every member (boot::MakeStartupLookups)
// and hands the set to Init; the configuration never includes those layers.
//
// A member left empty behaves as a lookup that found nothing (no source text,
// no app information, no task, no disks, the empty disk choice, no verdict),
// so a test sets only what it looks at. Members are called on the thread that
// runs Init, except fetch_ai_starter_status, which runs as a task of
// `background` and must stay callable until that runner is idle.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task_runner.h"
#include "global_config/startup_records.h"
#include "platform/wide.h"

struct StartupLookups {
  // The install-source JSON text the backend gives for a source id; empty on
  // any failure.
  std::function<std::string(const std::string& source_id)> install_source;
  // The app information of an app id as compact JSON text.
  std::function<std::optional<std::string>(const std::string& app_id)> app_info;

  // The saved auto-continue task; nothing when there is none.
  std::function<std::optional<ContinueInstallTaskInfo>()> read_continue_task;
  // Removes the task after it was taken over.
  std::function<void(const std::string& from_source, int32_t count)> remove_continue_task;
  // Reports a continuation that found no usable task (`task` as read).
  std::function<void(const std::optional<ContinueInstallTaskInfo>& task)> report_missing_continue_task;

  // The install candidates with at least `required_bytes` counted as enough.
  std::function<std::vector<DiskInfo>(uint64_t required_bytes)> disk_info_list;
  std::function<DiskChoice()> recommended_disk;
  std::function<DiskChoicePair(WChar requested_letter)> recommended_disk_for;

  // The device-condition verdict; blocks while it asks.
  std::function<AiStarterStatusResult()> fetch_ai_starter_status;

  // Where fetch_ai_starter_status runs in the background. Its owner ends
  // it (the cancel that fetch_ai_starter_status sees, then a bounded wait)
  // before the process's static objects go; null: base::DetachedTasks(),
  // which nothing waits for (tests of the configuration alone).
  base::TaskRunner* background = nullptr;
};
