/*
 * Builds the SDK's analytics events and hands them on. Report stamps the time, and PrepareParams
 * merges the caller's parameters, the process-wide common parameters, the SDK's own keys and the
 * common getters into one map. The request made from that map goes into TransportMgr's queue. The
 * common maps are heap objects never destroyed, filled by set_common_params and
 * set_common_param_getters. InitSDK stores the configuration before the ini paths are fixed and
 * the transport starts; UninitSDK stops the transport, then flushes the counter cache.
 */
#include "report/virelo_client.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>

#include "report/package_crypto.h"
#include "report/transport_mgr.h"
#include "report/utils/ini_cache.h"
#include "report/utils/log/log.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_request.h"
#include "report/zov_mac_id.h"

namespace {

constexpr const char kLogVersion[] = "1.1.2.4";
constexpr const char kPlatform[] = "win";

// Never destroyed: late threads may still report while the process exits.
VireloClient::ParamMap& CommonParamMap() {
  static auto* const params = new VireloClient::ParamMap();
  return *params;
}

VireloClient::ParamGetterMap& GetterMap() {
  static auto* const getters = new VireloClient::ParamGetterMap();
  return *getters;
}

// Process-wide event sequence; starts at 0 and is cleared only by ResetForTesting.
std::atomic<std::int64_t> g_seq_counter{0};

std::int64_t NowMsSinceEpoch() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string ToUtf8(const WString& text) {
  return report::Utf16ToUtf8(text.c_str(), static_cast<std::int64_t>(text.size()));
}

// The SDK's own keys, in the order they are set (a later row may read what
// an earlier one set).
struct SdkKey {
  const char* key;
  std::string (*value)(const VireloClient::ParamMap& so_far, const std::string& event_code, std::int64_t event_time_ms);
};

// A50 copies A3, which an earlier row always sets, so its at() call always finds the key.
const SdkKey kSdkKeys[] = {
    {"event_time", [](const auto&, const auto&, std::int64_t t) { return std::to_string(t); }},
    {"event_code", [](const auto&, const std::string& code, std::int64_t) { return code; }},
    {"seq", [](const auto&, const auto&, std::int64_t) { return std::to_string(g_seq_counter.fetch_add(1)); }},
    {"log_version", [](const auto&, const auto&, std::int64_t) { return std::string(kLogVersion); }},
    {"log_id", [](const auto&, const auto&, std::int64_t) { return report::GenerateGuidText(); }},
    {"report_count", [](const auto&, const auto&, std::int64_t) { return std::string("0"); }},
    {"platform", [](const auto&, const auto&, std::int64_t) { return std::string(kPlatform); }},
    {"A3", [](const auto&, const auto&, std::int64_t) { return VireloClient::VireloDeviceId(); }},
    {"A34", [](const auto&, const auto&, std::int64_t t) { return std::to_string(t); }},
    {"A99", [](const auto&, const auto&, std::int64_t) { return std::string("Y"); }},
    {"A100", [](const auto&, const auto&, std::int64_t) { return ToUtf8(report::NextLogId()); }},
    {"A50", [](const VireloClient::ParamMap& so_far, const auto&, std::int64_t) { return so_far.at("A3"); }},
    {"A67", [](const auto&, const auto&, std::int64_t) { return VireloClient::GetProcessName(); }},
    {"A88", [](const auto&, const auto&, std::int64_t) { return ToUtf8(report::ReadSeqTime()); }},
    {"session_id", [](const auto&, const auto&, std::int64_t) { return VireloClient::VireloSessionId(); }},
};

}  // namespace

void VireloClient::InitSDK(const VireloConfig& config) {
  report::StoreVireloConfig(config);  // safe when `config` is the stored record
  (void)report::VireloConfigIniPath();
  (void)report::RyConfigIniPath();
  TransportMgr::GetInstance().Start();
  const VireloConfig& stored = report::StoredVireloConfig();
  VIRELO_LOG(Virelo::kLogInfo, "VireloClient::InitSDK")
      << "sdk init debug:" << (stored.debug ? "true" : "false") << ", db path:" << stored.db_dir;
}

void VireloClient::UninitSDK() {
  TransportMgr::GetInstance().Stop();
  // Counter values that a held file lock kept in memory get their last
  // chance; otherwise the next process would hand them out again.
  report::IniCache::Instance().Flush();
}

void VireloClient::set_common_params(const ParamMap& params) {
  ParamMap& common = CommonParamMap();
  // Merges into what earlier calls set: a key is overwritten, never removed, and each value is
  // repaired to UTF-8.
  for (const auto& [key, value] : params) common[key] = report::EnsureUtf8(value);
  // A3 falls back to the device id only when no call has given one.
  if (common.find("A3") == common.end()) common["A3"] = VireloDeviceId();
  VIRELO_LOG(Virelo::kLogInfo, "VireloClient::set_common_params") << "Live Debug Device Id: " << common["A3"];
}

const VireloClient::ParamMap& VireloClient::common_params() { return CommonParamMap(); }

// Replaces the whole getter map, unlike set_common_params, which merges.
void VireloClient::set_common_param_getters(const ParamGetterMap& getters) { GetterMap() = getters; }

const VireloClient::ParamGetterMap& VireloClient::common_param_getters() { return GetterMap(); }

VireloClient::ParamMap VireloClient::PrepareParams(const std::string& event_code, const ParamMap& params,
                                                   std::int64_t event_time_ms) {
  ParamMap full;
  // Layer order decides who wins a key: caller values, then common values, then the SDK's keys,
  // then the getters, each overwriting the one before.
  for (const auto& [key, value] : params) full[key] = report::EnsureUtf8(value);
  // Common values were repaired when they were set, so they are copied as they are.
  for (const auto& [key, value] : CommonParamMap()) full[key] = value;
  for (const SdkKey& row : kSdkKeys) full[row.key] = row.value(full, event_code, event_time_ms);
  for (const auto& [key, getter] : GetterMap()) {
    // A getter that fails contributes nothing; the event still goes out
    // with what the other layers gave.
    try {
      // A null getter gives an empty value.
      full[key] = report::EnsureUtf8(getter ? getter() : std::string());
    } catch (const std::exception& e) {
      VIRELO_LOG(Virelo::kLogError, "VireloClient::PrepareParams")
          << "param getter threw, key left out: " << key << ", what: " << e.what();
    } catch (...) {
      VIRELO_LOG(Virelo::kLogError, "VireloClient::PrepareParams") << "param getter threw, key left out: " << key;
    }
  }
  return full;
}

void VireloClient::Report(const std::string& event_code, const ParamMap& params, Virelo::RequestPriority priority) {
  try {
    // One clock reading serves event_time, A34 and the request's event_time.
    const std::int64_t event_time = NowMsSinceEpoch();
    const ParamMap full = PrepareParams(event_code, params, event_time);
    std::shared_ptr<VireloRequest> request = MakeVireloRequest(event_code, full);
    // A null request, or one with empty encoded content, is logged and dropped.
    if (request != nullptr && !request->encoded.empty()) {
      request->priority = priority;
      request->event_time = event_time;
      TransportMgr::GetInstance().AddRequest(std::move(request));
      return;
    }
    VIRELO_LOG(Virelo::kLogError, "VireloClient::Report") << "MakeVireloRequest FAILED. event_code: " << event_code;
  } catch (...) {
    // Reporting must never take its caller down (out of memory while
    // building the event is the only way here).
  }
}

const std::string& VireloClient::VireloDeviceId() {
  return ZovMacID::ProcessDeviceIdText();
}

std::string VireloClient::VireloDeviceIdForce() {
  return ZovMacID::ForcedDeviceIdText();
}

const VireloConfig& VireloClient::config() { return report::StoredVireloConfig(); }

const std::string& VireloClient::VireloSessionId() { return report::ProcessSessionId(); }

const std::string& VireloClient::GetProcessName() { return report::ProcessName(); }

bool VireloClient::ResetForTesting() {
  // A first failure gets one more try after stopping the transport; only a second failure ends the
  // reset, with the rest untouched.
  if (!TransportMgr::ResetForTesting()) {
    TransportMgr::GetInstance().Stop();
    if (!TransportMgr::ResetForTesting()) return false;
  }
  // A logger whose writer did not finish stops the reset here, before the maps and counters are
  // cleared.
  if (!Virelo::Logger::ResetForTesting()) return false;
  CommonParamMap().clear();
  GetterMap().clear();
  g_seq_counter = 0;
  report::ResetVireloConfigForTesting();
  report::IniCache::ForgetForTesting();
  report::ForgetSessionKeysForTesting();
  ZovMacID::ForgetDeviceIdForTesting();
  return true;
}

void VireloClient::SetLogLevel(Virelo::LogLevel level) {
  // Setting any level also turns the log on.
  report::g_virelo_log_off = false;
  report::g_virelo_min_log_level.exchange(static_cast<std::int32_t>(level));
}
