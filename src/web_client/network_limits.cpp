/*
 * Holds the connect and stall limits in process-wide atomics that each request reads, and applies
 * them to libcurl handles together with the redirect cap, the head budget and the protocol rules.
 * LowSpeedWatch holds a pace check for a back end that reads its answers itself.
 * ResponseHeadBudget counts heads for libcurl through its header callback. CurlHttpsHold is asked
 * by libcurl before each hop, and ApplyCurlProtocols must set its handle before the first hop goes
 * out. RedirectAllowed holds the same no-downgrade rule for a back end that follows redirects
 * itself.
 */
#include "web_client/network_limits.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>

namespace web_client {
namespace {

// Atomics, so a test may set the limits while other threads read them; each field is loaded on its
// own.
std::atomic<uint32_t> g_connect_ms{kConnectTimeoutMs};
std::atomic<uint32_t> g_stall_ms{kStallTimeoutMs};

constexpr int64_t kMsPerSecond = 1000;

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The URL's scheme in lower case; empty when it names none.
std::string Scheme(std::string_view url) {
  // Without "://" the scheme is empty, so such a URL never counts as https.
  const size_t end = url.find("://");
  if (end == std::string_view::npos) return {};
  std::string scheme(url.substr(0, end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

NetworkLimits GetNetworkLimits() { return {g_connect_ms.load(), g_stall_ms.load()}; }

void SetNetworkLimitsForTesting(NetworkLimits limits) {
  g_connect_ms.store(limits.connect_ms);
  g_stall_ms.store(limits.stall_ms);
}

void ApplyCurlLowSpeedLimit(CURL* handle, int64_t window_ms) {
  // Rounded up to whole seconds, so 1500 ms becomes 2 s; a window of 0 or less still gets 1 second
  // below.
  const int64_t seconds = (window_ms + kMsPerSecond - 1) / kMsPerSecond;
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kLowSpeedBytesPerSecond));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds > 0 ? seconds : 1));
}

void ApplyCurlNetworkLimits(CURL* handle, uint32_t connect_timeout_ms) {
  const NetworkLimits limits = GetNetworkLimits();
  // 0 means the caller has no connect limit of its own.
  const uint32_t connect_ms = connect_timeout_ms != 0 ? connect_timeout_ms : limits.connect_ms;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  ApplyCurlLowSpeedLimit(handle, limits.stall_ms);
}

// A window of 0 or less becomes 1 ms.
LowSpeedWatch::LowSpeedWatch(int64_t window_ms) : window_ms_(window_ms > 0 ? window_ms : 1) { Restart(); }

void LowSpeedWatch::Restart() {
  window_start_ms_ = SteadyMs();
  window_bytes_ = 0;
}

bool LowSpeedWatch::Arrived(uint64_t bytes) {
  window_bytes_ += bytes;
  const int64_t now = SteadyMs();
  // Inside a window any pace passes. With a 30000 ms window, a check at 30500 ms wants 1024 ×
  // 30500 / 1000 = 31232 bytes; fewer fails, and more starts a new window from now.
  if (now - window_start_ms_ < window_ms_) return true;
  const uint64_t wanted =
      static_cast<uint64_t>(kLowSpeedBytesPerSecond) * static_cast<uint64_t>(now - window_start_ms_) / kMsPerSecond;
  if (window_bytes_ < wanted) return false;
  window_start_ms_ = now;
  window_bytes_ = 0;
  return true;
}

namespace {

size_t CountHead(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  // A count other than n makes libcurl end the transfer with CURLE_WRITE_ERROR.
  return static_cast<ResponseHeadBudget*>(user)->Take(std::string_view(data, n)) ? n : 0;
}

}  // namespace

void ApplyCurlRedirectLimit(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
}

void ApplyCurlHeadBudget(CURL* handle, ResponseHeadBudget* budget) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CountHead);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, budget);
}

bool ResponseHeadBudget::Take(std::string_view bytes) {
  // Once exceeded, every later call also fails.
  if (exceeded_) return false;
  bytes_ += bytes.size();
  // A line counts at its '\n', so one that is cut across calls counts once.
  lines_ += static_cast<uint32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  exceeded_ = bytes_ > kMaxResponseHeadBytes || lines_ > kMaxResponseHeadLines;
  return !exceeded_;
}

int CurlHttpsHold::BeforeRequest(void* self, char*, char*, int, int) {
  auto* hold = static_cast<CurlHttpsHold*>(self);
  // The URL of the hop about to be asked: libcurl moves it along at each
  // redirect before it connects.
  char* url = nullptr;
  curl_easy_getinfo(hold->handle_, CURLINFO_EFFECTIVE_URL, &url);
  // Before any https hop, plain http passes; after one, a hop whose URL is missing or not https is
  // refused.
  if (url != nullptr && Scheme(url) == "https") {
    hold->https_seen_ = true;
  } else if (hold->https_seen_) {
    hold->refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

void ApplyCurlProtocols(CURL* handle, std::string_view url, CurlHttpsHold& hold) {
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A transfer that starts on https may only be redirected to https; one that starts on http may
  // go either way, and the hold catches a later downgrade.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, Scheme(url) == "https" ? "https" : "http,https");
  // The redirect protocols cannot change along the way; the hop check can.
  hold.handle_ = handle;
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &CurlHttpsHold::BeforeRequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &hold);
}

bool RedirectAllowed(std::string_view from_url, std::string_view to_url) {
  const std::string to = Scheme(to_url);
  if (to == "https") return true;
  // http to http passes, https to http fails, and any other target scheme fails.
  return to == "http" && Scheme(from_url) != "https";
}

}  // namespace web_client
