#include "report/virelo_config.h"

#include "report/analytics_keys.h"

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

}  // namespace report
