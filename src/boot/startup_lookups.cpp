/*
 * Fills the configuration's lookup set with the real services. Most members point straight at free
 * functions; lambdas adapt the few whose signatures differ or that need the stop token.
 */
#include "boot/startup_lookups.h"

#include "sysinfo/disk_list.h"
#include "sysinfo/disk_selector.h"
#include "tool/ai_starter_status_fetch.h"
#include "tool/app_info.h"
#include "tool/continue_install_task.h"
#include "web_api/install_source_request.h"

namespace boot {

StartupLookups MakeStartupLookups(const base::CancellationToken& stop, base::TaskRunner* background) {
  StartupLookups lookups;
  lookups.background = background;
  lookups.install_source = GetInstallSource;
  lookups.app_info = RequestAppInfo;
  lookups.read_continue_task = TryGetContinueInstallTaskInfo;
  // Adapts the two-argument member to RemoveContinueInstallTask, passing 0 as its third argument.
  lookups.remove_continue_task = [](const std::string& from_source, int32_t count) {
    RemoveContinueInstallTask(from_source, count, 0);
  };
  // When there is no task, the report carries an empty installer parameter and a count of 0.
  lookups.report_missing_continue_task = [](const std::optional<ContinueInstallTaskInfo>& task) {
    auto_continue::report(auto_continue::kActionNoTask, 0, task ? task->installer_param : std::string(),
                          task ? task->count : 0, 0);
  };
  lookups.disk_info_list = sysinfo::GetDiskInfoList;
  lookups.recommended_disk = sysinfo::GetRecommendedDisk;
  lookups.recommended_disk_for = sysinfo::GetRecommendedDiskFor;
  // The token is captured by value, so the fetch can still be cancelled after this function has
  // returned.
  lookups.fetch_ai_starter_status = [stop] { return sysinfo::FetchAiStarterStatus(stop); };
  return lookups;
}

}  // namespace boot
