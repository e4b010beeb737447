#pragma once
// The analytics events the task model reports. Every event of this library
// leaves through here, so that moving to another reporting hook changes one
// file. Any thread; never fails towards the caller.
#include <array>
#include <cstdint>
#include <string>

namespace impl {

// "installer_install_start".
void ReportInstallStart();

// The fields of an error event; all zero or empty unless set.
struct ErrorReportInfo {
  std::int32_t error_code = 0;
  std::array<std::int32_t, 4> detail_code{};
  std::array<std::string, 3> error_message{};
};

// "ry_error".
void ReportError(const ErrorReportInfo& info);
// "installer_stage": stage 1 download, 3 install.
void ReportInstallerStage(std::int32_t stage, bool begin, std::int32_t component_type, std::int32_t duration_ms,
                          std::int32_t error_code);
// "installer_component_install_start".
void ReportComponentInstallStart(const std::string& name, std::int32_t type);
// "installer_component_install_end": result 0 success, -1 failure.
void ReportComponentInstallEnd(const std::string& name, std::int32_t type, std::int32_t result,
                               std::int32_t error_code, const std::string& error_message, std::int32_t cost_ms);

}  // namespace impl
