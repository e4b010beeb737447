#pragma once
// Time limits of the network operations that have none of their own: a
// connection (name, TCP and TLS) must stand within kConnectTimeoutMs, and a
// transfer that moves no byte for kStallTimeoutMs is given up. A download
// goes on for as long as bytes keep arriving.
//
// The limits are read on each request; any thread. The setter is for tests
// only and is called before their requests start.
#include <cstdint>

typedef void CURL;

namespace web_client {

inline constexpr uint32_t kConnectTimeoutMs = 10000;
inline constexpr uint32_t kStallTimeoutMs = 30000;

struct NetworkLimits {
  uint32_t connect_ms = kConnectTimeoutMs;
  uint32_t stall_ms = kStallTimeoutMs;
};

NetworkLimits GetNetworkLimits();
// Shortens (or restores) the limits so that tests need not wait for them.
void SetNetworkLimitsForTesting(NetworkLimits limits);

// Sets the limits on a libcurl handle: `connect_timeout_ms` when the caller
// has one (not 0), else the connect limit; the stall limit as "less than one
// byte a second", which libcurl measures in whole seconds (rounded up).
// A stalled or unconnectable transfer ends with CURLE_OPERATION_TIMEDOUT.
void ApplyCurlNetworkLimits(CURL* handle, uint32_t connect_timeout_ms = 0);

}  // namespace web_client
