#pragma once
// The device-condition check: may this device run the product, fully or
// reduced? FetchAiStarterStatus sends the environment record and whether a
// roomy SSD drive exists to the backend's device-condition endpoint (signed
// POST, then the second HTTP back end once); when neither answers usably, the
// local rule decides from the Windows version, physical cores, memory and
// that SSD drive.
//
// Everything here keeps no state and may run on several threads at once.
// Nothing throws; every failure ends in the local rule, with its log line.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/env_info.h"
#include "global_config/startup_records.h"

namespace sysinfo {

// The path of the device-condition endpoint on the backend host.
inline constexpr char kDeviceConditionPath[] = "/v3/pelrin_intelli_boot_cond";
// What the local rule asks for full capability.
inline constexpr uint32_t kFullCapabilityCores = 8;
inline constexpr uint64_t kFullCapabilityMemoryGb = 16;

struct AiStarterStatusRequest {
  EnvInfo env_info;
  int32_t knowledge_disk_type = 0;  // 1 when CheckDataDir holds
};
void to_json(nlohmann::json& j, const AiStarterStatusRequest& request);

// Compact JSON text of the request; nothing when it cannot be written (a
// text of the record that is not UTF-8).
[[nodiscard]] std::optional<std::string> SerializeAiStarterStatusRequest(const AiStarterStatusRequest& request);

// The verdict, from the backend or the local rule. Blocks for up to two
// requests, each with the signed requests' time limits; once `cancel` is
// cancelled they end at once and there is no verdict (code -1): the local
// rule stands in for a backend that cannot be reached, not for a run that
// is stopping.
[[nodiscard]] AiStarterStatusResult FetchAiStarterStatus(const base::CancellationToken& cancel = {});

// The local rule: 0 on a Windows release older than 10, else 1 with at least
// 8 physical cores, 16 GiB and a roomy SSD drive, else 2. An unknown release
// is not taken for an old one: the hardware decides. Detail stays empty.
[[nodiscard]] AiStarterStatusResult LocalFallbacdAdUzorodoStatus();

// Whether the Windows release is 10 or later; nothing when the version text
// is empty or has no ".".
[[nodiscard]] std::optional<bool> IsOsMajorVersion10OrAbove();

// Whether a local, non-USB SSD drive has room for the product's knowledge
// data (FindSsdDrives finds a roomy one).
[[nodiscard]] bool CheckDataDir();

// The URL the check posts to: the first test host when the API debug switch
// is on, else the production host.
[[nodiscard]] std::string DeviceConditionUrl();

}  // namespace sysinfo
