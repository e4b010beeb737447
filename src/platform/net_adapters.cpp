/*
 * Reads each network adapter's attributes from its folder under the host's /sys/class/net, with
 * small helpers that turn one-line sysfs files into numbers, hardware addresses and bus names.
 * GetAdaptersInfo lists every non-loopback folder, picks a type from its ARP type and sorts by
 * interface index. ReadAdapterConnection resolves one adapter's device link and climbs its parents
 * until a USB or PCI subsystem gives the instance ID. Nothing is kept between calls.
 */
#include "platform/net_adapters.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/host_root.h"
#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

// ARPHRD_* values of /sys/class/net/<name>/type.
constexpr long kArpEther = 1;
constexpr long kArpPpp = 512;
constexpr long kArpLoopback = 772;
// Device trees are a handful of levels deep; the bound only stops a looped
// fixture.
constexpr int kMaxParentLevels = 32;

// An all-blank string ends up empty: the first erase removes everything, and the second then
// erases from 0.
std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  const auto end = s.find_last_not_of(blanks);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

std::optional<long> ReadNumber(const fs::path& p) {
  const auto line = ReadFirstLine(p);
  if (!line) return std::nullopt;
  const std::string t = Trim(*line);
  char* end = nullptr;
  // Base 0 takes hex with "0x" and octal with a leading 0 as well as decimal, so "0x10" gives 16;
  // an empty line or trailing junk gives nothing.
  const long v = std::strtol(t.c_str(), &end, 0);
  if (t.empty() || *end != '\0') return std::nullopt;
  return v;
}

// "aa:bb:cc:dd:ee:ff": pairs of hex digits between colons; anything else
// gives no address.
std::vector<std::uint8_t> ParseAddress(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  // Each step of three covers a pair and its colon: "aa:bb" gives {0xaa, 0xbb}, while a trailing
  // colon ("aa:") or a lone digit fails the bounds test and gives no bytes; empty text gives none.
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])) || (i + 2 < text.size() && text[i + 2] != ':')) {
      return {};
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

bool IsWireless(const fs::path& adapter) {
  std::error_code ec;
  return fs::exists(adapter / "wireless", ec) || fs::exists(adapter / "phy80211", ec);
}

std::string Subsystem(const fs::path& device) {
  std::error_code ec;
  // The link's last component is the bus name, so ".../bus/pci" gives "pci"; an unreadable link
  // gives an empty name.
  const fs::path target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string PciId(const fs::path& device) {
  auto hex = [&](const char* file) {
    std::string v = Trim(ReadFirstLine(device / file).value_or(""));
    // sysfs writes ids as "0x8086"; without the prefix and upper-cased this becomes "8086", and
    // when either id is missing only the bus and device name remain.
    if (v.rfind("0x", 0) == 0) v.erase(0, 2);
    return Upper(v);
  };
  const std::string vendor = hex("vendor");
  const std::string id = hex("device");
  std::string text = "PCI\\";
  if (!vendor.empty() && !id.empty()) text += "VEN_" + vendor + "&DEV_" + id + "\\";
  return text + device.filename().string();
}

}  // namespace

std::vector<AdapterInfo> GetAdaptersInfo() {
  struct Listed {
    long index;
    AdapterInfo info;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  for (auto it = fs::directory_iterator(HostPath("/sys/class/net"), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path dir = it->path();
    // A missing or unreadable type reads as 0, which matches no case below, so the adapter keeps
    // the default type MIB_IF_TYPE_OTHER.
    const long arp_type = ReadNumber(dir / "type").value_or(0);
    if (arp_type == kArpLoopback) continue;
    Listed entry;
    entry.index = ReadNumber(dir / "ifindex").value_or(0);
    entry.info.name = dir.filename().string();
    entry.info.address = ParseAddress(Trim(ReadFirstLine(dir / "address").value_or("")));
    if (arp_type == kArpEther) {
      entry.info.type = IsWireless(dir) ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    } else if (arp_type == kArpPpp) {
      entry.info.type = MIB_IF_TYPE_PPP;
    }
    listed.push_back(std::move(entry));
  }
  // Adapters whose index is equal, such as two unreadable ones read as 0, are ordered by name.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return a.index != b.index ? a.index < b.index : a.info.name < b.info.name;
  });
  std::vector<AdapterInfo> adapters;
  for (auto& entry : listed) adapters.push_back(std::move(entry.info));
  return adapters;
}

AdapterConnection ReadAdapterConnection(const std::string& name) {
  AdapterConnection facts;
  // Refuses names that would reach outside /sys/class/net.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return facts;
  const fs::path adapter = HostPath("/sys/class/net") / name;
  std::error_code ec;
  const fs::path device = ResolveHostPath(adapter / "device", ec);
  if (ec || !fs::is_directory(device, ec)) return facts;
  facts.media_subtype = IsWireless(adapter) ? 2u : 1u;
  // Resolved so that it compares equal with the resolved parents of the device, which ends the
  // walk there.
  const fs::path devices_root = ResolveHostPath(HostPath("/sys/devices"), ec);
  fs::path at = device;
  // Stops after kMaxParentLevels steps, at an empty path or the file-system root, or at
  // /sys/devices; each of these falls through to the device's own bus.
  for (int level = 0; level < kMaxParentLevels && !at.empty() && at != at.root_path(); ++level) {
    const std::string bus = Subsystem(at);
    if (bus == "usb") {
      facts.pnp_instance_id = "USB\\" + at.filename().string();
      return facts;
    }
    if (bus == "pci") {
      facts.pnp_instance_id = PciId(at);
      return facts;
    }
    if (at == devices_root) break;
    at = at.parent_path();
  }
  const std::string own_bus = Subsystem(device);
  // A device with no subsystem link gives "ROOT\<device>"; otherwise the bus is upper-cased, so
  // "platform" gives "PLATFORM\<device>".
  facts.pnp_instance_id = (own_bus.empty() ? std::string("ROOT") : Upper(own_bus)) + "\\" + device.filename().string();
  return facts;
}

}  // namespace platform
