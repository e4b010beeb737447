#include "sysinfo/wifi_info.h"

#include <gtest/gtest.h>

#include "sysinfo/env_test_util.h"
#include "support/host_fixture.h"

namespace {

using sysinfo_test::HostFixture;
using sysinfo_test::ScopedProfile;

int64_t g_now = 1700000000;
int64_t TestNow() { return g_now; }

class Wifi : public testing::Test {
 protected:
  void SetUp() override { sysinfo::SetWifiClockForTesting(&TestNow); }
  void TearDown() override { sysinfo::SetWifiClockForTesting(nullptr); }
};

TEST_F(Wifi, RefreshedAtMostOnceAnHour) {
  {
    ScopedProfile profile(
        R"({"wlan_interfaces":[{"name":"wlan0","state":4},)"
        R"({"name":"wlan1","state":1,"ssid_hex":"486f6d65","bssid":"aa:bb:cc:dd:ee:01"}]})");
    EXPECT_EQ(sysinfo::GetWifiSsid(), "Home");
    const auto& bssid = sysinfo::GetWifiInfo().bssid;
    EXPECT_EQ(bssid, (std::array<uint8_t, 6>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}));
  }
  ScopedProfile other(R"({"wlan_interfaces":[{"name":"wlan1","state":1,"ssid_hex":"4f6666696365"}]})");
  g_now += sysinfo::kWifiRefreshIntervalSeconds;  // not more than an hour: no new query
  EXPECT_EQ(sysinfo::GetWifiSsid(), "Home");
  g_now += 1;
  EXPECT_EQ(sysinfo::GetWifiSsid(), "Office");
}

TEST_F(Wifi, DisconnectedOrFailingKeepsTheLastName) {
  {
    ScopedProfile profile(R"({"wlan_interfaces":[{"name":"wlan0","state":1,"ssid_hex":"486f6d65"}]})");
    EXPECT_EQ(sysinfo::GetWifiSsid(), "Home");
  }
  {
    ScopedProfile profile(R"({"wlan_interfaces":[{"name":"wlan0","state":4}]})");
    g_now += 2 * sysinfo::kWifiRefreshIntervalSeconds;
    EXPECT_EQ(sysinfo::GetWifiSsid(), "Home");
  }
  ScopedProfile profile(R"({"wlan_interfaces":[{"name":"wlan0","state":1,"query_error":5023}]})");
  g_now += 2 * sysinfo::kWifiRefreshIntervalSeconds;
  EXPECT_EQ(sysinfo::GetWifiSsid(), "Home");
}

TEST_F(Wifi, InvalidBytesBecomeReplacementCharacters) {
  // 32 bytes: "A", a stray 0xFF, "B", "é" and 27 more stray bytes.
  const std::string hex = "41ff42c3a9" + std::string(27 * 2, 'f');
  ScopedProfile profile(R"({"wlan_interfaces":[{"name":"wlan0","state":1,"ssid_hex":")" + hex + R"("}]})");
  std::string want = "A\xEF\xBF\xBD" "B\xC3\xA9";
  for (int i = 0; i < 27; ++i) want += "\xEF\xBF\xBD";
  EXPECT_EQ(sysinfo::GetWifiSsid(), want);
}

// The host's own answers: a wireless device below the host root that has no
// link is not connected, so nothing is asked of the kernel and no name is
// known. (This machine's kernel may lack a wireless stack altogether; then
// the open fails, which is logged and leaves the name empty as well.)
TEST_F(Wifi, HostWithoutAConnectedWirelessDevice) {
  HostFixture host;
  host.WriteHostFile("sys/class/net/wlp2s0/wireless/.keep", "");
  host.WriteHostFile("sys/class/net/wlp2s0/operstate", "dormant\n");
  host.WriteHostFile("sys/class/net/eth0/operstate", "up\n");
  EXPECT_EQ(sysinfo::GetWifiSsid(), "");
  EXPECT_EQ(sysinfo::GetWifiInfo().bssid, (std::array<uint8_t, 6>{}));
}

}  // namespace
