/*
 * Holds one configuration record and the process identity strings in function-local statics
 * allocated with new and never freed, so they outlive static destruction. The store writes the
 * record once and readers take it by reference; the test reset puts back the start values.
 */
#include "report/virelo_config.h"

#include "report/analytics_keys.h"
#include "report/utils/vireloutils.h"

namespace report {
namespace {

// Never destroyed, as the values below: the SDK's threads read them until
// the process ends.
constexpr std::int32_t kStartMinLogLevel = Virelo::kLogVerbose;

VireloConfig& Stored() {
  static VireloConfig* const config = new VireloConfig();
  return *config;
}

}  // namespace

std::atomic<bool> g_virelo_log_off{false};
std::atomic<std::int32_t> g_virelo_min_log_level{kStartMinLogLevel};

void StoreVireloConfig(const VireloConfig& config) {
  VireloConfig& stored = Stored();
  // Copying first means the debug branch changes app_key of the stored copy only, never the
  // caller's record.
  stored = config;
  if (config.debug) {
    stored.app_key = AnalyticsDebugAppKey();
  } else {
    // Only a non-debug store touches the off switch; a debug store leaves it as it was.
    g_virelo_log_off = true;
  }
}

const VireloConfig& StoredVireloConfig() { return Stored(); }

void ResetVireloConfigForTesting() {
  Stored() = VireloConfig();
  g_virelo_log_off = false;
  g_virelo_min_log_level = kStartMinLogLevel;
}

const std::string& ProcessSessionId() {
  // Static initialisation runs GenerateGuidText once, even when several threads make the first
  // call.
  static const std::string* const id = new std::string(GenerateGuidText());
  return *id;
}

const std::string& ProcessName() {
  static const std::string* const name = [] {
    const WString file = CurrentExeFileName();
    return new std::string(Utf16ToUtf8(file.c_str(), static_cast<std::int64_t>(file.size())));
  }();
  return *name;
}

}  // namespace report
