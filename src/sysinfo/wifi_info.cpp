#include "sysinfo/wifi_info.h"

#include <atomic>
#include <chrono>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/text_convert.h"
#include "platform/wlan.h"

namespace sysinfo {
namespace {

int64_t SystemNowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<int64_t (*)()> g_clock{&SystemNowSeconds};
int64_t g_last_refresh_attempt = 0;  // seconds since 1970; guarded by the record's mutex

}  // namespace

WifiInfo& GetWifiInfo() {
  static WifiInfo info;
  return info;
}

void SetWifiClockForTesting(int64_t (*now_seconds)()) {
  WifiInfo& info = GetWifiInfo();
  std::lock_guard lock(info.mutex);
  g_clock.store(now_seconds ? now_seconds : &SystemNowSeconds);
  g_last_refresh_attempt = 0;
  info.ssid.clear();
  info.bssid = {};
}

void RefreshWifiInfo(WifiInfo& info) {
  std::lock_guard lock(info.mutex);
  const int64_t now = g_clock.load()();
  if (now <= g_last_refresh_attempt + kWifiRefreshIntervalSeconds) return;
  g_last_refresh_attempt = now;

  platform::WlanHandle handle;
  if (const auto error = platform::WlanOpenHandle(platform::WLAN_CLIENT_VERSION_2, &handle);
      error != platform::ERROR_SUCCESS) {
    LogFormat("WlanOpenHandle failed with error: {}")(error);
    return;
  }
  std::vector<platform::WlanInterfaceInfo> interfaces;
  if (const auto error = platform::WlanEnumInterfaces(handle, &interfaces); error != platform::ERROR_SUCCESS) {
    LogFormat("WlanEnumInterfaces failed with error: {}")(error);
    return;
  }
  for (const platform::WlanInterfaceInfo& wlan : interfaces) {
    if (wlan.state != platform::wlan_interface_state_connected) continue;
    platform::WlanConnectionAttributes connection;
    if (const auto error = platform::WlanQueryCurrentConnection(handle, wlan, &connection);
        error != platform::ERROR_SUCCESS) {
      LogFormat("WlanQueryInterface failed with error: {}")(error);
      continue;
    }
    const std::string_view raw(reinterpret_cast<const char*>(connection.ssid.data()), connection.ssid.size());
    info.ssid = WideToUtf8(Utf8ToWide(raw));
    info.bssid = connection.bssid;
  }
}

std::string GetWifiSsid() {
  WifiInfo& info = GetWifiInfo();
  RefreshWifiInfo(info);
  std::lock_guard lock(info.mutex);
  return info.ssid;
}

}  // namespace sysinfo
