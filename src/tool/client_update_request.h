#pragma once
// The component list request: asks the backend which components make up the
// product and where each one is downloaded from. A signed POST tried up to
// kUpdateAttempts times kUpdateRetryPauseMs apart, then once through the
// second HTTP back end; each with the signed requests' time limits.
//
// Runs entirely on the calling thread and blocks it until the exchange is
// over or cancelled; calls share nothing but the test pause setting.
// Nothing throws.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/env_info.h"
#include "common/data/client_update_info.h"

namespace tool {

inline constexpr char kClientUpdatePath[] = "/v3/pelrin_client_update";
inline constexpr int32_t kUpdateAttempts = 15;
inline constexpr int32_t kUpdateRetryPauseMs = 2000;
// The install source's default channel; a stored override of this value is
// the same as none.
inline constexpr uint32_t kDefaultChannelId = 719;

// The request body.
struct ClientUpdateRequest {
  std::string guid;            // the analytics device id
  int32_t scene = 2;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  EnvInfo env_info;            // the environment record
};
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

// Error codes of the failures the request reports ("ry_error").
inline constexpr int32_t kErrorUpdateRequestFailed = 1;
inline constexpr int32_t kErrorUpdateListUnusable = 6;
inline constexpr int32_t kErrorUpdateBodyUnwritable = 104;

// The list for the install source's channel `channel_id` (its low 32 bits;
// a non-719 HKLM "InstallChannelId" under the product's key replaces it). A
// value holds at least one component; nothing means no usable list came, and
// the reason has been logged and reported.
//
// A cancel of `cancel` ends the request under way and the pause between
// attempts at once (see web_client::curl::SignedPost), and no request
// starts after it, the second back end's included: the result is then
// nothing, logged but not reported as a failure.
[[nodiscard]] std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo(
    uint64_t channel_id, const base::CancellationToken& cancel = {});

// The pause between attempts; tests shorten it. Any thread.
void SetUpdateRetryPauseForTesting(int32_t pause_ms);

}  // namespace tool
