#pragma once
// Limits of the network operations that have none of their own: a
// connection (name, TCP and TLS) must stand within kConnectTimeoutMs; a
// transfer that moves less than kLowSpeedBytesPerSecond on average over
// kStallTimeoutMs is given up (a silent peer and one that trickles a few
// bytes alike); an answer held in memory (an API answer) may be at most
// kMaxAnswerBytes. A download goes on for as long as bytes keep arriving
// fast enough.
//
// The limits are read on each request; any thread. The setter is for tests
// only and is called before their requests start.
#include <cstdint>
#include <string_view>

typedef void CURL;

namespace web_client {

inline constexpr uint32_t kConnectTimeoutMs = 10000;
inline constexpr uint32_t kStallTimeoutMs = 30000;
inline constexpr uint32_t kLowSpeedBytesPerSecond = 1024;
inline constexpr uint64_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct NetworkLimits {
  uint32_t connect_ms = kConnectTimeoutMs;
  uint32_t stall_ms = kStallTimeoutMs;  // the low-speed window
};

NetworkLimits GetNetworkLimits();
// Shortens (or restores) the limits so that tests need not wait for them.
void SetNetworkLimitsForTesting(NetworkLimits limits);

// Sets the limits on a libcurl handle: `connect_timeout_ms` when the caller
// has one (not 0), else the connect limit; the low-speed limit over the
// stall window, which libcurl measures in whole seconds (rounded up).
// A stalled, trickling or unconnectable transfer ends with
// CURLE_OPERATION_TIMEDOUT.
void ApplyCurlNetworkLimits(CURL* handle, uint32_t connect_timeout_ms = 0);
// The low-speed limit alone, over `window_ms`.
void ApplyCurlLowSpeedLimit(CURL* handle, int64_t window_ms);

// Watches one transfer's pace on the thread that receives it: fed every
// arrival, it answers false once a whole window passed with fewer bytes than
// the low-speed limit asks for. For back ends without a limit of their own.
class LowSpeedWatch {
 public:
  explicit LowSpeedWatch(int64_t window_ms);
  // Starts a new window (a new transfer or attempt).
  void Restart();
  // Counts `bytes` that just arrived; false when the pace is too slow.
  [[nodiscard]] bool Arrived(uint64_t bytes);

 private:
  int64_t window_ms_;
  int64_t window_start_ms_ = 0;
  uint64_t window_bytes_ = 0;
};

// Only http and https, for the request and for every redirect; a redirect
// from https never leads to plain http (nor to another scheme).
void ApplyCurlProtocols(CURL* handle, std::string_view url);
// The same rule for a back end that follows redirects itself: true when a
// request to `to_url` may follow one to `from_url`.
bool RedirectAllowed(std::string_view from_url, std::string_view to_url);

}  // namespace web_client
