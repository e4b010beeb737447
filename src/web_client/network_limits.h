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
#include <cstddef>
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

// What one request accepts as response heads, all its answers together
// (redirects and interim answers included). A real head is well under
// 16 KiB and 100 lines and a request follows a handful of redirects; a head
// past either limit comes from a hostile or broken server and ends the
// request as a failure before it costs memory, and so does a redirect chain
// without end. (libcurl stops only at about 300 KiB and counts no lines.)
inline constexpr uint64_t kMaxResponseHeadBytes = 256 * 1024;
inline constexpr uint32_t kMaxResponseHeadLines = 1000;
// The longest line (its CR included) of a head or of a chunked body's
// framing that a back end parsing answers itself takes: a real status line,
// header line or chunk-size line is far shorter.
inline constexpr size_t kMaxFramingLineBytes = 8 * 1024;

// Counts the head bytes of one request as they arrive, on the thread that
// receives them.
class ResponseHeadBudget {
 public:
  // Counts `bytes` more of the head, cut anywhere (a line counts at its
  // '\n'); false once the head has gone past either limit, and from then on.
  [[nodiscard]] bool Take(std::string_view bytes);
  [[nodiscard]] bool exceeded() const { return exceeded_; }
  // Head bytes still to be taken before the byte limit is passed.
  [[nodiscard]] uint64_t bytes_left() const { return bytes_ < kMaxResponseHeadBytes ? kMaxResponseHeadBytes - bytes_ : 0; }

 private:
  uint64_t bytes_ = 0;
  uint32_t lines_ = 0;
  bool exceeded_ = false;
};

// Redirects a libcurl request follows: a real chain is a handful of hops;
// one past kMaxRedirects ends the transfer with CURLE_TOO_MANY_REDIRECTS
// instead of running until a time limit.
inline constexpr long kMaxRedirects = 10;
void ApplyCurlRedirectLimit(CURL* handle);

// For a libcurl handle that keeps nothing of its answer heads: counts them
// against `budget` (which outlives the transfer); a head past it ends the
// transfer with CURLE_WRITE_ERROR and budget->exceeded() true.
void ApplyCurlHeadBudget(CURL* handle, ResponseHeadBudget* budget);

// Holds a request to https once any of its hops was https: libcurl asks it
// before each hop's request goes out (connected, nothing sent yet), and a
// plain-http hop after an https one ends the transfer there with
// CURLE_ABORTED_BY_CALLBACK and refused() true. One per transfer, living as
// long as it; used on the transfer's thread.
class CurlHttpsHold {
 public:
  [[nodiscard]] bool refused() const { return refused_; }

 private:
  friend void ApplyCurlProtocols(CURL* handle, std::string_view url, CurlHttpsHold& hold);
  static int BeforeRequest(void* hold, char* primary_ip, char* local_ip, int primary_port, int local_port);

  CURL* handle_ = nullptr;
  bool https_seen_ = false;
  bool refused_ = false;
};

// Only http and https, for the request and for every redirect; once a hop
// was https no later hop is plain http (http -> https -> http stops at the
// third), kept by `hold`.
void ApplyCurlProtocols(CURL* handle, std::string_view url, CurlHttpsHold& hold);
// The same rule for a back end that follows redirects itself, asked at each
// hop: true when a request now at `from_url` may follow one to `to_url`.
bool RedirectAllowed(std::string_view from_url, std::string_view to_url);

}  // namespace web_client
