#pragma once
// The machine's network adapters in the shape of GetAdaptersInfo and of the
// facts Windows keeps per adapter (in the "Connection" subkey of the adapter
// under the network class key {4D36E972-...} of HKLM: "MediaSubType" and
// "PnpInstanceID").
//
// Read from /sys/class/net below the host root (host_root.h), afresh on
// every call; no state, any thread.
//   - Adapters are the network devices without the loopback device, in the
//     order of their interface index.
//   - Interface type: 6 (Ethernet) for a wired Ethernet device, 71 (IEEE
//     802.11) for one with wireless extensions, 23 (PPP) for a PPP link, 1
//     (other) for the rest.
//   - Only adapters backed by a device (a "device" link, as every physical
//     one has) have the Connection facts; a virtual adapter (bridge, veth,
//     tunnel, bond) has none, as a key that is missing on Windows.
//     MediaSubType is 2 for a wireless adapter, 1 otherwise. PnpInstanceID
//     names the bus the device hangs off, found by walking up from the
//     device to the first USB or PCI parent ("USB\<device>",
//     "PCI\VEN_8086&DEV_15F3\<device>"), else its own bus
//     ("PLATFORM\<device>").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::uint32_t MIB_IF_TYPE_OTHER = 1;
inline constexpr std::uint32_t MIB_IF_TYPE_ETHERNET = 6;
inline constexpr std::uint32_t MIB_IF_TYPE_PPP = 23;
inline constexpr std::uint32_t IF_TYPE_IEEE80211 = 71;

struct AdapterInfo {
  std::string name;                    // the host's device name ("enp0s31f6")
  std::vector<std::uint8_t> address;   // hardware address, empty when it has none
  std::uint32_t type = MIB_IF_TYPE_OTHER;
};

// GetAdaptersInfo: every adapter, in index order; empty when there are none
// or /sys/class/net cannot be read.
[[nodiscard]] std::vector<AdapterInfo> GetAdaptersInfo();

struct AdapterConnection {
  std::optional<std::uint32_t> media_subtype;  // "MediaSubType"
  std::optional<std::string> pnp_instance_id;  // "PnpInstanceID"
};
// The Connection facts of adapter `name`; both empty for a virtual adapter
// or an unknown name.
[[nodiscard]] AdapterConnection ReadAdapterConnection(const std::string& name);

}  // namespace platform
