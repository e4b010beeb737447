#include "kivoral_report/event_sink_bridge.h"

#include <string_view>

#include "base/event_sink.h"
#include "kivoral_report/error_report.h"
#include "kivoral_report/installer_params.h"

namespace kivoral_report {
namespace {

// Events that reach the reporter without the installer parameters.
constexpr std::string_view kBareEvents[] = {"env_status", "installer_crash", "auto_continue_install"};

bool IsBare(const std::string& event) {
  for (std::string_view bare : kBareEvents) {
    if (event == bare) return true;
  }
  return false;
}

}  // namespace

void ReportLowerLayerEvent(const std::string& event, const ReportParams& params) {
  if (IsBare(event)) {
    Reporter::GetInstance().Report(event, params);
    return;
  }
  ReportParams copy = params;
  if (event == "ry_error") AddEnvCheckKeys(copy);
  ReportWithInstallerParams(event, copy);
}

void InstallEventSink() { base::SetEventSink(ReportLowerLayerEvent); }

}  // namespace kivoral_report
