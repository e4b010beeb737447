#include "kivoral_report/init_report.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/task_runner.h"
#include "kivoral_report/report_params.h"
#include "kivoral_report/reporter.h"
#include "sysinfo/graphic_info.h"

namespace kivoral_report {
namespace {

// The graphics facts are refreshed a little after start-up, off the main
// thread.
constexpr std::chrono::milliseconds kGraphicsRefreshDelayMs{500};
constexpr std::int32_t kTcpUploadMode = 1;
constexpr std::int32_t kUninitWaitMs = 2000;
std::atomic<std::int32_t> g_uninit_wait_ms{kUninitWaitMs};

}  // namespace

void InitReport(base::TaskRunner& background) {
  VireloConfig config;
  config.upload_mode = kTcpUploadMode;
  config.debug = false;
  config.use_storage = true;
  config.uninit_wait_ms = g_uninit_wait_ms.load();
  param::InitVireloConfig(config);
  param::CommonParams common;
  param::InitCommonParams(common);
  param::ParamGetters getters;
  param::InitVolatileParams(getters);
  Reporter::GetInstance().Init(config, common, getters);

  // The graphics task is posted only by the first InitReport call, even if InitReport runs again.
  static std::once_flag graphics_refresh;
  std::call_once(graphics_refresh, [&background] {
    (void)background.Post("graphics kick-off", [](const base::CancellationToken& cancel) {
      // A true result from the wait skips detection; the way out cancels this work, so a run that
      // ends within 500 ms never detects.
      if (cancel.WaitFor(kGraphicsRefreshDelayMs)) return;
      sysinfo::GraphicInfoDetector::GetInstance().Detect();
    });
  });
}

void SetShutdownWaitForTesting(std::int32_t wait_ms) { g_uninit_wait_ms.store(wait_ms); }

}  // namespace kivoral_report
