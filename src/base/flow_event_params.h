#pragma once
// The own keys of the installer's install-flow and error events, built in
// one place: the reporting layer's catalogue functions write them and then
// the installer parameters (last, so they replace same-named keys).
//
// Pure functions: any thread, no state, nothing throws but std::bad_alloc.
#include <array>
#include <cstdint>
#include <string>

#include "base/event_sink.h"

namespace base {

// One counted failure ("ry_error"). Reporters build it with every code 0 and
// every text empty, then set what they know.
struct ErrorReportInfo {
  std::int32_t error_code = 0;
  std::array<std::int32_t, 4> detail_code{};
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
};

// InstErrorCode of a task the user cancelled.
inline constexpr std::int32_t kUserCancelledErrorCode = 102;

// "error_code", "detail_code_0" to "detail_code_3" (signed decimal) and the
// three texts, always present.
[[nodiscard]] EventParams ErrorReportParams(const ErrorReportInfo& info);

// The completion result of a stage: "0" for 0, "2" for 102 (cancelled by the
// user), "-1" for every other code.
[[nodiscard]] const char* CompletionResultText(std::int32_t error_code);

// "installer_download_complete" / "installer_install_complete": error_code,
// result, duration_time, error_message.
[[nodiscard]] EventParams StageCompletionParams(std::int32_t error_code, std::int64_t duration_ms,
                                                const std::string& error_message);

// "installer_launch_store": result flag, protocol, cost and error_code "0".
[[nodiscard]] EventParams LaunchStoreParams(bool result, const std::string& protocol);

// "installer_component_download_start". The size is written as the signed
// 64-bit value the collector reads, so a size above 2^63-1 is negative.
[[nodiscard]] EventParams ComponentDownloadStartParams(const std::string& name, std::int32_t type,
                                                       std::uint64_t size);
// "installer_component_download_end".
[[nodiscard]] EventParams ComponentDownloadEndParams(const std::string& name, std::int32_t type, std::uint64_t size,
                                                     std::int32_t result, std::int32_t error_code,
                                                     const std::string& error_message, std::int32_t cost_ms);
// "installer_component_install_start".
[[nodiscard]] EventParams ComponentInstallStartParams(const std::string& name, std::int32_t type);
// "installer_component_install_end".
[[nodiscard]] EventParams ComponentInstallEndParams(const std::string& name, std::int32_t type, std::int32_t result,
                                                    std::int32_t error_code, const std::string& error_message,
                                                    std::int32_t cost_ms);
// "installer_stage": state 0 process, 1 component download, 3 component
// install, 4 install button.
[[nodiscard]] EventParams InstallerStageParams(std::int32_t state, bool begin, std::int32_t type,
                                               std::int32_t duration_ms, std::int32_t error_code);
// "install_to_disk_event"; `drive_storage` is the drive's total size in
// bytes as unsigned decimal.
[[nodiscard]] EventParams InstallToDiskParams(const std::string& drive_letter, bool is_ssd, bool space_sufficient,
                                              bool recommended, const std::string& package_name,
                                              const std::string& drive_storage);
// "installer_update_end" (result) and "installer_update_exception" (type).
[[nodiscard]] EventParams UpdateEndParams(std::int32_t result);
[[nodiscard]] EventParams UpdateExceptionParams(std::int32_t type);

}  // namespace base
