#include "web_client/network_limits.h"

#include <curl/curl.h>

#include <atomic>

namespace web_client {
namespace {

std::atomic<uint32_t> g_connect_ms{kConnectTimeoutMs};
std::atomic<uint32_t> g_stall_ms{kStallTimeoutMs};

// Below this average speed over the stall time, nothing is moving.
constexpr long kLeastBytesPerSecond = 1;
constexpr uint32_t kMsPerSecond = 1000;

}  // namespace

NetworkLimits GetNetworkLimits() { return {g_connect_ms.load(), g_stall_ms.load()}; }

void SetNetworkLimitsForTesting(NetworkLimits limits) {
  g_connect_ms.store(limits.connect_ms);
  g_stall_ms.store(limits.stall_ms);
}

void ApplyCurlNetworkLimits(CURL* handle, uint32_t connect_timeout_ms) {
  const NetworkLimits limits = GetNetworkLimits();
  const uint32_t connect_ms = connect_timeout_ms != 0 ? connect_timeout_ms : limits.connect_ms;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  const uint32_t stall_seconds = (limits.stall_ms + kMsPerSecond - 1) / kMsPerSecond;
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLeastBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_seconds > 0 ? stall_seconds : 1));
}

}  // namespace web_client
