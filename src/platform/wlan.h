#pragma once
// The WLAN client API of the environment: the machine's wireless interfaces
// and the network each is connected to.
//
// Interfaces are the host's network devices with wireless extensions
// (/sys/class/net/<name>/wireless or phy80211, below the host root); one is
// connected while its link is up. The connection's SSID and BSSID come from
// the kernel's nl80211 interface over generic netlink. The platform profile
// may list the interfaces instead ("wlan_interfaces": [{"name": "wlan0",
// "state": 1, "ssid_hex": "...", "bssid": "aa:bb:cc:dd:ee:ff",
// "query_error": 0}]), which replaces the host's answers entirely.
//
// A WlanHandle belongs to one thread at a time; the free functions keep no
// other state. Results are Windows error codes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace platform {

inline constexpr uint32_t WLAN_CLIENT_VERSION_2 = 2;
inline constexpr uint32_t wlan_interface_state_connected = 1;
inline constexpr uint32_t wlan_interface_state_disconnected = 4;

struct WlanInterfaceInfo {
  std::string name;  // the host's device name
  uint32_t state = wlan_interface_state_disconnected;
};

struct WlanConnectionAttributes {
  std::vector<uint8_t> ssid;  // at most 32 bytes, any encoding
  std::array<uint8_t, 6> bssid{};
};

// An open client session; closes itself.
class WlanHandle {
 public:
  WlanHandle() = default;
  ~WlanHandle();
  WlanHandle(const WlanHandle&) = delete;
  WlanHandle& operator=(const WlanHandle&) = delete;

 private:
  friend WinError WlanOpenHandle(uint32_t, WlanHandle*);
  friend WinError WlanQueryCurrentConnection(WlanHandle&, const WlanInterfaceInfo&, WlanConnectionAttributes*);
  int socket_ = -1;         // generic netlink, -1 when the profile answers
  uint16_t family_ = 0;     // nl80211's family id
  bool from_profile_ = false;
};

// ERROR_SERVICE_NOT_ACTIVE when the kernel offers no nl80211 (no wireless
// stack) and the profile lists no interfaces.
[[nodiscard]] WinError WlanOpenHandle(uint32_t client_version, WlanHandle* handle);
[[nodiscard]] WinError WlanEnumInterfaces(const WlanHandle& handle, std::vector<WlanInterfaceInfo>* interfaces);
// wlan_intf_opcode_current_connection; ERROR_INVALID_STATE when the
// interface is not associated.
[[nodiscard]] WinError WlanQueryCurrentConnection(WlanHandle& handle, const WlanInterfaceInfo& interface_info,
                                                  WlanConnectionAttributes* attributes);

}  // namespace platform
