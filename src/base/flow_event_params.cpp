/*
 * Turns the installer's event fields into EventParams maps of string keys to string values, one
 * function per event. Numbers become decimal text with std::to_string and booleans become "1" or
 * "0" through Flag, so every value is text. The download-end and install-end builders start from
 * the matching start builder and then add result, error_code, error_message and cost. The start
 * keys therefore always appear in the end events too.
 */
#include "base/flow_event_params.h"

namespace base {
namespace {

const char* Flag(bool value) { return value ? "1" : "0"; }

}  // namespace

EventParams ErrorReportParams(const ErrorReportInfo& info) {
  EventParams params;
  params["error_code"] = std::to_string(info.error_code);
  // One key per array element, numbered from 0; with four elements the keys run from detail_code_0
  // to detail_code_3.
  for (std::size_t i = 0; i < info.detail_code.size(); ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(info.detail_code[i]);
  }
  params["error_message"] = info.error_message;
  params["error_message_1"] = info.error_message_1;
  params["error_message_2"] = info.error_message_2;
  return params;
}

const char* CompletionResultText(std::int32_t error_code) {
  if (error_code == 0) return "0";
  return error_code == kUserCancelledErrorCode ? "2" : "-1";
}

EventParams StageCompletionParams(std::int32_t error_code, std::int64_t duration_ms,
                                  const std::string& error_message) {
  return {{"error_code", std::to_string(error_code)},
          {"result", CompletionResultText(error_code)},
          {"duration_time", std::to_string(duration_ms)},
          {"error_message", error_message}};
}

EventParams LaunchStoreParams(bool result, const std::string& protocol) {
  // Cost and error code are fixed at "0" whatever the result; only the result flag and the
  // protocol vary.
  return {{"result", Flag(result)}, {"protocol", protocol}, {"cost", "0"}, {"error_code", "0"}};
}

EventParams ComponentDownloadStartParams(const std::string& name, std::int32_t type, std::uint64_t size) {
  // The collector reads the size as a signed 64-bit number.
  return {{"component_name", name},
          {"component_type", std::to_string(type)},
          {"cost_size", std::to_string(static_cast<std::int64_t>(size))}};
}

EventParams ComponentDownloadEndParams(const std::string& name, std::int32_t type, std::uint64_t size,
                                       std::int32_t result, std::int32_t error_code,
                                       const std::string& error_message, std::int32_t cost_ms) {
  // Reusing the start builder keeps component_name, component_type and cost_size spelled the same
  // in both events; the keys added after it do not collide with those three.
  EventParams params = ComponentDownloadStartParams(name, type, size);
  params["result"] = std::to_string(result);
  params["error_code"] = std::to_string(error_code);
  params["error_message"] = error_message;
  params["cost"] = std::to_string(cost_ms);
  return params;
}

EventParams ComponentInstallStartParams(const std::string& name, std::int32_t type) {
  return {{"component_name", name}, {"component_type", std::to_string(type)}};
}

EventParams ComponentInstallEndParams(const std::string& name, std::int32_t type, std::int32_t result,
                                      std::int32_t error_code, const std::string& error_message,
                                      std::int32_t cost_ms) {
  // Same pattern as the download end event, without a size key.
  EventParams params = ComponentInstallStartParams(name, type);
  params["result"] = std::to_string(result);
  params["error_code"] = std::to_string(error_code);
  params["error_message"] = error_message;
  params["cost"] = std::to_string(cost_ms);
  return params;
}

EventParams InstallerStageParams(std::int32_t state, bool begin, std::int32_t type, std::int32_t duration_ms,
                                 std::int32_t error_code) {
  return {{"state", std::to_string(state)},
          {"begin", Flag(begin)},
          {"type", std::to_string(type)},
          {"duration", std::to_string(duration_ms)},
          {"error_code", std::to_string(error_code)}};
}

EventParams InstallToDiskParams(const std::string& drive_letter, bool is_ssd, bool space_sufficient, bool recommended,
                                const std::string& package_name, const std::string& drive_storage) {
  // The three booleans become "1" or "0"; drive_storage is passed through exactly as given, not
  // reformatted.
  return {{"drive_letter", drive_letter},
          {"is_ssd", Flag(is_ssd)},
          {"is_current_disk_content_sufficient", Flag(space_sufficient)},
          {"is_recommended_drive_letter", Flag(recommended)},
          {"pkgname", package_name},
          {"drive_current_storage", drive_storage}};
}

// Single-key maps; the number is written as signed decimal.
EventParams UpdateEndParams(std::int32_t result) { return {{"result", std::to_string(result)}}; }

EventParams UpdateExceptionParams(std::int32_t type) { return {{"type", std::to_string(type)}}; }

}  // namespace base
