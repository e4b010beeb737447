/*
 * Answers the WLAN client calls either from the platform profile's "wlan_interfaces" list or from
 * the host. WlanOpenHandle chooses once: when the profile lists interfaces it only marks the
 * handle from_profile_; otherwise it opens a generic netlink socket, asks the controller for
 * nl80211's family id and keeps both in the handle. WlanEnumInterfaces ignores the handle and
 * reads the profile again on each call, else lists devices under /sys/class/net.
 * WlanQueryCurrentConnection follows the handle's flag: a profile entry looked up by name, or two
 * nl80211 requests through Exchange, one for the SSID and a station dump for the BSSID.
 */
#include "platform/wlan.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/host_root.h"
#include "platform/profile.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Set as SO_RCVTIMEO on the socket, so each recv in Exchange gives up after two seconds instead of
// waiting forever for the kernel.
constexpr int kReceiveTimeoutSeconds = 2;
// Size of the buffer each recv fills; a dump may come over several receives, each parsed on its
// own.
constexpr size_t kReceiveBufferBytes = 32 * 1024;
// SSIDs are cut to this length on both the profile and the kernel path.
constexpr size_t kMaxSsidBytes = 32;

// The profile's interfaces, when it lists any.
std::optional<nlohmann::json> ProfileInterfaces() {
  // The profile is read anew on every call; an array under the key, even an empty one, counts as a
  // list, so an empty array gives a profile handle with no interfaces.
  const nlohmann::json profile = ReadPlatformProfile();
  const auto it = profile.find("wlan_interfaces");
  if (it == profile.end() || !it->is_array()) return std::nullopt;
  return *it;
}

// Decodes pairs of hex digits of either case, stopping at the first pair holding a non-digit and
// dropping an odd last character: "0aZZ11" gives {0x0a}, "abc" gives {0xab}.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// Separators ':' and '-' are removed before decoding; at most six bytes are copied and missing
// ones stay zero, so "aa:bb" gives aa bb 00 00 00 00 and extra bytes are ignored.
std::array<uint8_t, 6> ParseMac(const std::string& text) {
  std::array<uint8_t, 6> mac{};
  std::string hex;
  for (char c : text) {
    if (c != ':' && c != '-') hex += c;
  }
  const auto bytes = FromHex(hex);
  std::copy_n(bytes.begin(), std::min(bytes.size(), mac.size()), mac.begin());
  return mac;
}

// --- generic netlink ---

struct Attribute {
  uint16_t type;
  std::vector<uint8_t> data;
};

// The attribute header counts NLA_HDRLEN plus the payload, and the whole is padded with zeros to a
// 4-byte boundary: a 4-byte index takes 8 bytes, a 5-byte payload gets nla_len 9 and takes 12.
void PutAttribute(std::vector<uint8_t>& msg, uint16_t type, const void* data, size_t len) {
  nlattr attr{};
  attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
  attr.nla_type = type;
  const size_t at = msg.size();
  msg.resize(at + NLA_ALIGN(attr.nla_len), 0);
  std::memcpy(msg.data() + at, &attr, sizeof attr);
  std::memcpy(msg.data() + at + NLA_HDRLEN, data, len);
}

// Sends one request and collects the attributes of every answer message.
bool Exchange(int fd, uint16_t family, uint8_t command, uint16_t flags, const std::vector<uint8_t>& attributes,
              std::vector<std::vector<Attribute>>* answers) {
  // One counter shared by every call on every thread; atomic so concurrent requests get distinct
  // numbers.
  static std::atomic<uint32_t> sequence{1};
  // The request is a zeroed netlink header and a generic netlink header, then the attributes; the
  // total length is written only after the insert, through a fresh pointer, because the insert may
  // move the buffer `header` points into.
  std::vector<uint8_t> msg(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  auto* header = reinterpret_cast<nlmsghdr*>(msg.data());
  header->nlmsg_type = family;
  header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  header->nlmsg_seq = sequence++;
  auto* genl = reinterpret_cast<genlmsghdr*>(msg.data() + NLMSG_HDRLEN);
  genl->cmd = command;
  genl->version = 1;
  msg.insert(msg.end(), attributes.begin(), attributes.end());
  reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_len = static_cast<uint32_t>(msg.size());
  // A zeroed netlink address (pid 0) names the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;

  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    // A timeout, an error or a closed socket makes the whole exchange fail, even when answers were
    // already collected.
    if (got <= 0) return false;
    int remaining = static_cast<int>(got);
    // NLMSG_OK stops the walk at a header that claims more bytes than remain in this datagram.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // An error message ends the exchange either way; error 0 is a plain acknowledgement and
      // counts as success.
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return error->error == 0;
      }
      std::vector<Attribute> found;
      // Attributes start past the generic netlink header; one that is too short or runs past its
      // message ends the list, keeping those before it.
      const uint8_t* at = static_cast<const uint8_t*>(NLMSG_DATA(h)) + GENL_HDRLEN;
      const uint8_t* end = reinterpret_cast<const uint8_t*>(h) + h->nlmsg_len;
      while (at + NLA_HDRLEN <= end) {
        nlattr attr;
        std::memcpy(&attr, at, sizeof attr);
        if (attr.nla_len < NLA_HDRLEN || at + attr.nla_len > end) break;
        // The mask drops the nested and byte-order flag bits, so Find compares plain attribute
        // types.
        found.push_back({static_cast<uint16_t>(attr.nla_type & NLA_TYPE_MASK),
                         std::vector<uint8_t>(at + NLA_HDRLEN, at + attr.nla_len)});
        at += NLA_ALIGN(attr.nla_len);
      }
      answers->push_back(std::move(found));
      // Without NLM_F_DUMP the first data message is the whole answer; a dump keeps collecting
      // until NLMSG_DONE or an error.
      if ((flags & NLM_F_DUMP) == 0) return true;
    }
  }
}

// First attribute of that type, or null; the pointer stays valid only while the vector is
// unchanged.
const Attribute* Find(const std::vector<Attribute>& attributes, uint16_t type) {
  for (const Attribute& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

}  // namespace

WlanHandle::~WlanHandle() {
  // A profile handle, or one whose opening failed, keeps -1 and closes nothing.
  if (socket_ >= 0) ::close(socket_);
}

WinError WlanOpenHandle(uint32_t client_version, WlanHandle* handle) {
  if (client_version != WLAN_CLIENT_VERSION_2 && client_version != 1) return ERROR_INVALID_PARAMETER;
  // Checked before any socket is made, so a profile that lists interfaces fully replaces the host.
  if (ProfileInterfaces()) {
    handle->from_profile_ = true;
    return ERROR_SUCCESS;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return ERROR_SERVICE_NOT_ACTIVE;
  timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<uint8_t> attributes;
  const char kFamily[] = NL80211_GENL_NAME;
  // sizeof of the array counts the terminating NUL, so the name is sent with it.
  PutAttribute(attributes, CTRL_ATTR_FAMILY_NAME, kFamily, sizeof kFamily);
  std::vector<std::vector<Attribute>> answers;
  // The controller resolves nl80211's name to its numeric family; on any failure the socket is
  // closed here and the handle stays unopened.
  if (!Exchange(fd, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, attributes, &answers) || answers.empty()) {
    ::close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  const Attribute* id = Find(answers[0], CTRL_ATTR_FAMILY_ID);
  if (id == nullptr || id->data.size() < sizeof(uint16_t)) {
    ::close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  std::memcpy(&handle->family_, id->data.data(), sizeof(uint16_t));
  // The socket is stored last, so every failure path above leaves the handle at -1.
  handle->socket_ = fd;
  return ERROR_SUCCESS;
}

WinError WlanEnumInterfaces(const WlanHandle& handle, std::vector<WlanInterfaceInfo>* interfaces) {
  interfaces->clear();
  (void)handle;
  // Profile entries keep their listed order (the sort below is skipped); non-objects are skipped,
  // a missing name becomes empty and a missing state disconnected.
  if (const auto listed = ProfileInterfaces()) {
    for (const nlohmann::json& entry : *listed) {
      if (!entry.is_object()) continue;
      WlanInterfaceInfo info;
      info.name = entry.value("name", std::string());
      info.state = entry.value("state", wlan_interface_state_disconnected);
      interfaces->push_back(std::move(info));
    }
    return ERROR_SUCCESS;
  }
  const fs::path net = HostPath("/sys/class/net");
  std::error_code ec;
  // An unreadable directory or a failing step ends the walk but still reports success with what
  // was found.
  for (auto it = fs::directory_iterator(net, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const fs::path device = it->path();
    std::error_code probe;
    // Either entry marks a wireless device; an error while probing counts as absent.
    if (!fs::exists(device / "wireless", probe) && !fs::exists(device / "phy80211", probe)) continue;
    WlanInterfaceInfo info;
    info.name = device.filename().string();
    // Only an operstate of exactly "up" counts as connected; an unreadable file or any other state
    // gives disconnected.
    info.state = ReadFirstLine(device / "operstate").value_or("") == "up" ? wlan_interface_state_connected
                                                                          : wlan_interface_state_disconnected;
    interfaces->push_back(std::move(info));
  }
  std::sort(interfaces->begin(), interfaces->end(),
            [](const WlanInterfaceInfo& a, const WlanInterfaceInfo& b) { return a.name < b.name; });
  return ERROR_SUCCESS;
}

WinError WlanQueryCurrentConnection(WlanHandle& handle, const WlanInterfaceInfo& interface_info,
                                    WlanConnectionAttributes* attributes) {
  if (handle.from_profile_) {
    // The profile is read again, so a profile handle finds nothing once the profile stops listing
    // interfaces.
    const auto listed = ProfileInterfaces();
    if (!listed) return ERROR_NOT_FOUND;
    for (const nlohmann::json& entry : *listed) {
      // The first object whose name matches answers; its "query_error" may force any error code.
      if (!entry.is_object() || entry.value("name", std::string()) != interface_info.name) continue;
      const WinError error = entry.value("query_error", ERROR_SUCCESS);
      if (error != ERROR_SUCCESS) return error;
      attributes->ssid = FromHex(entry.value("ssid_hex", std::string()));
      if (attributes->ssid.size() > kMaxSsidBytes) attributes->ssid.resize(kMaxSsidBytes);
      attributes->bssid = ParseMac(entry.value("bssid", std::string()));
      return ERROR_SUCCESS;
    }
    return ERROR_NOT_FOUND;
  }
  const uint32_t index = ::if_nametoindex(interface_info.name.c_str());
  // Index 0 means the kernel knows no device of that name.
  if (index == 0 || handle.socket_ < 0) return ERROR_NOT_FOUND;
  std::vector<uint8_t> request;
  PutAttribute(request, NL80211_ATTR_IFINDEX, &index, sizeof index);
  std::vector<std::vector<Attribute>> answers;
  if (!Exchange(handle.socket_, handle.family_, NL80211_CMD_GET_INTERFACE, 0, request, &answers) || answers.empty()) {
    return ERROR_GEN_FAILURE;
  }
  const Attribute* ssid = Find(answers[0], NL80211_ATTR_SSID);
  // No SSID attribute, or an empty one, is taken as not associated.
  if (ssid == nullptr || ssid->data.empty()) return ERROR_INVALID_STATE;
  attributes->ssid.assign(ssid->data.begin(), ssid->data.begin() + std::min(ssid->data.size(), kMaxSsidBytes));
  // In station mode the one station the interface knows is its access point.
  answers.clear();
  // Cleared first, so a failed station dump or one without a 6-byte MAC still returns success with
  // a zero BSSID.
  attributes->bssid = {};
  if (Exchange(handle.socket_, handle.family_, NL80211_CMD_GET_STATION, NLM_F_DUMP, request, &answers)) {
    for (const auto& station : answers) {
      const Attribute* mac = Find(station, NL80211_ATTR_MAC);
      if (mac != nullptr && mac->data.size() == attributes->bssid.size()) {
        std::copy(mac->data.begin(), mac->data.end(), attributes->bssid.begin());
        break;
      }
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
