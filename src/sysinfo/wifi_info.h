#pragma once
// The wireless network the machine is connected to: its name (SSID) and
// access point (BSSID), asked of the WLAN client at most once an hour and
// kept for the process.
//
// One process-wide WifiInfo (GetWifiInfo). RefreshWifiInfo holds the
// record's mutex for the whole refresh, WLAN calls included; GetWifiSsid
// copies the name under that mutex after its refresh. Any thread may call.
// A failed refresh is logged and leaves the kept values as they were.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace sysinfo {

struct WifiInfo {
  std::string ssid;                // UTF-8; invalid bytes became U+FFFD
  std::array<uint8_t, 6> bssid{};  // zero until a connection was seen
  std::mutex mutex;                // guards the refresh and both values
};

// A refresh attempt within this many seconds of the last one does nothing.
inline constexpr int64_t kWifiRefreshIntervalSeconds = 3600;

WifiInfo& GetWifiInfo();
void RefreshWifiInfo(WifiInfo& info);
// Refreshes the process-wide record, then returns a copy of its name.
[[nodiscard]] std::string GetWifiSsid();

// The clock of the refresh interval (seconds since 1970); null restores the
// system clock. Tests only: the process-wide record starts afresh (no name,
// no access point, the next call refreshes), so each test sees only the
// answers it set up.
void SetWifiClockForTesting(int64_t (*now_seconds)());

}  // namespace sysinfo
