#include "kivoral_report/error_report.h"

#include <nlohmann/json.hpp>

#include "kivoral_report/installer_params.h"
#include "platform/json_input.h"

namespace kivoral_report {
namespace {

struct DimensionKey {
  std::string_view dimension;
  std::string_view key;
};

// Which check result lands in which key. The architecture result counts only
// under the name "architecture_check"; a bare "architecture" adds no key.
constexpr DimensionKey kEnvCheckDimensionKeys[] = {
    {"system_version", "env_check_system_version"},
    {"architecture_check", "env_check_architecture"},
    {"disk_type", "env_check_disk_type"},
    {"cpu_core", "env_check_cpu_core"},
    {"memory", "env_check_memory"},
};

}  // namespace

std::optional<std::string> EnvCheckDimensionKey(std::string_view dimension) {
  for (const DimensionKey& row : kEnvCheckDimensionKeys) {
    if (row.dimension == dimension) return std::string(row.key);
  }
  return std::nullopt;
}

void AddEnvCheckKeys(ReportParams& params) {
  const auto code = params.find("error_code");
  const auto message = params.find("error_message");
  if (code == params.end() || code->second != std::to_string(kDeviceRefusedErrorCode)) return;
  if (message == params.end() || message->second.empty()) return;
  try {
    const nlohmann::json results = platform::ParseJson(message->second);
    if (!results.is_array()) return;
    for (const nlohmann::json& element : results) {
      if (!element.is_object()) return;
      const auto dimension = element.find("dimension");
      std::string name;
      if (dimension != element.end()) {
        if (!dimension->is_string()) return;
        name = dimension->get<std::string>();
      }
      // Checks without a key of their own are not read any further, so an
      // unknown check's odd "passed" costs the known ones nothing.
      const std::optional<std::string> key = EnvCheckDimensionKey(name);
      if (!key) continue;
      // A result that does not say it passed counts as failed.
      const auto passed = element.find("passed");
      bool ok = false;
      if (passed != element.end()) {
        if (!passed->is_boolean()) return;
        ok = passed->get<bool>();
      }
      params[*key] = FlagText(ok);
    }
  } catch (const nlohmann::json::exception&) {
    // A bad detail text only costs the check keys.
  }
}

void ReportError(const ErrorReportInfo& info) {
  ReportParams params = base::ErrorReportParams(info);
  AddEnvCheckKeys(params);
  ReportWithInstallerParams("ry_error", params);
}

}  // namespace kivoral_report
