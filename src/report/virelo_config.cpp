#include "report/virelo_config.h"

#include "report/analytics_keys.h"
#include "report/utils/vireloutils.h"

namespace report {
namespace {

VireloConfig& Stored() {
  static VireloConfig config;
  return config;
}

}  // namespace

std::atomic<bool> g_virelo_log_off{false};
std::atomic<std::int32_t> g_virelo_min_log_level{Virelo::kLogVerbose};

void StoreVireloConfig(const VireloConfig& config) {
  VireloConfig& stored = Stored();
  stored = config;
  if (config.debug) {
    stored.app_key = AnalyticsDebugAppKey();
  } else {
    g_virelo_log_off = true;
  }
}

const VireloConfig& StoredVireloConfig() { return Stored(); }

const std::string& ProcessSessionId() {
  static const std::string id = GenerateGuidText();
  return id;
}

const std::string& ProcessName() {
  static const std::string name = [] {
    const WString file = CurrentExeFileName();
    return Utf16ToUtf8(file.c_str(), static_cast<std::int64_t>(file.size()));
  }();
  return name;
}

}  // namespace report
