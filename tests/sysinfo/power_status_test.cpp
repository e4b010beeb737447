/*
 * Tests PowerStatus, which reads the power_supply class from a HostFixture when it is constructed.
 * Each row of the table builds a fresh fixture, writes the supply files with sysfs-style trailing
 * newlines, and compares every field. The platform profile file under sys/firmware decides battery
 * saver. A missing power_supply class is told apart from an empty one.
 */
#include "sysinfo/power_status.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/host_fixture.h"

namespace {

using sysinfo::PowerStatus;
using sysinfo_test::HostFixture;

// Files below sys/class/power_supply: "<supply>/<attribute>" -> content.
using Supplies = std::map<std::string, std::string>;

// The expected readings for one fixture machine. An ac_line_status of 1 means on mains and 0 means
// on battery, and a remaining_seconds of -1 means unknown. battery_saver defaults to false because
// no table row expects it.
struct Want {
  bool has_battery;
  int32_t ac_line_status;
  bool ac_online;
  double battery_fraction;
  double remaining_seconds;
  bool battery_saver = false;
};

// The readings are worked out from the files. Capacity is a percentage (40 gives 0.4). energy_now
// / power_now gives hours, so 20,000,000 / 10,000,000 = 2 h = 7200 s. time_to_empty_now is taken
// as seconds. A charging battery gives -1 and a full one gives 0. A battery with Device scope, as
// on a mouse, is not counted as the machine's battery.
TEST(PowerStatus, FixtureMachines) {
  struct Case {
    const char* name;
    Supplies supplies;
    Want want;
    const char* platform_profile = nullptr;
  } cases[] = {
      {"desktop with a mains supply", {{"AC/type", "Mains"}, {"AC/online", "1"}}, {false, 1, true, 1.0, 0.0}},
      {"desktop listing nothing", {{"README", ""}}, {false, 1, true, 1.0, 0.0}},
      {"laptop on battery, time unknown",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"},
        {"BAT0/capacity", "40"}},
       {true, 0, false, 0.4, -1.0}},
      {"laptop on battery, energy and power",
       {{"AC/type", "Mains"}, {"AC/online", "0"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"},
        {"BAT0/capacity", "50"}, {"BAT0/energy_now", "20000000"}, {"BAT0/power_now", "10000000"},
        {"BAT0/energy_full", "40000000"}},
       {true, 0, false, 0.5, 7200.0}},
      {"laptop on battery, time to empty",
       {{"BAT1/type", "Battery"}, {"BAT1/status", "Discharging"}, {"BAT1/capacity", "90"},
        {"BAT1/time_to_empty_now", "3600"}},
       {true, 0, false, 0.9, 3600.0}},
      {"laptop charging at 80 %",
       {{"ADP1/type", "Mains"}, {"ADP1/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Charging"},
        {"BAT0/capacity", "80"}},
       {true, 1, true, 0.8, -1.0}},
      {"laptop full on mains",
       {{"ADP1/type", "Mains"}, {"ADP1/online", "1"}, {"BAT0/type", "Battery"}, {"BAT0/status", "Full"},
        {"BAT0/capacity", "100"}},
       {true, 1, true, 1.0, 0.0}},
      {"only a mouse battery",
       {{"hidpp_battery_0/type", "Battery"}, {"hidpp_battery_0/scope", "Device"}, {"hidpp_battery_0/capacity", "10"},
        {"hidpp_battery_0/status", "Discharging"}},
       {false, 1, true, 1.0, 0.0}},
  };
  for (const Case& c : cases) {
    HostFixture host;
    // A new HostFixture per row keeps one row's supply files out of the next.
    for (const auto& [file, content] : c.supplies) host.WriteHostFile("sys/class/power_supply/" + file, content + "\n");
    // All readings happen in the constructor, so the object must be built after the files are
    // written.
    const PowerStatus p;
    EXPECT_EQ(p.has_battery, c.want.has_battery) << c.name;
    EXPECT_EQ(p.ac_line_status, c.want.ac_line_status) << c.name;
    EXPECT_EQ(p.ac_online, c.want.ac_online) << c.name;
    EXPECT_DOUBLE_EQ(p.battery_fraction, c.want.battery_fraction) << c.name;
    EXPECT_DOUBLE_EQ(p.remaining_seconds, c.want.remaining_seconds) << c.name;
    EXPECT_FALSE(p.battery_saver) << c.name;
  }
}

// A platform profile of "low-power" turns on battery_saver. The battery files only make the
// machine a laptop and give no charge.
TEST(PowerStatus, LowPowerProfileIsBatterySaver) {
  HostFixture host;
  host.WriteHostFile("sys/class/power_supply/BAT0/type", "Battery\n");
  host.WriteHostFile("sys/class/power_supply/BAT0/status", "Discharging\n");
  host.WriteHostFile("sys/firmware/acpi/platform_profile", "low-power\n");
  EXPECT_TRUE(PowerStatus().battery_saver);
}

// With no power_supply class at all, ac_line_status is 255, meaning unknown. An empty class folder
// instead reads as a desktop on mains with status 1, as the table shows.
TEST(PowerStatus, NoReadingAtAll) {
  HostFixture host;  // no power_supply class
  const PowerStatus p;
  EXPECT_TRUE(p.ac_online);
  EXPECT_EQ(p.ac_line_status, 255);
  EXPECT_FALSE(p.has_battery);
  EXPECT_DOUBLE_EQ(p.battery_fraction, 1.0);
  EXPECT_DOUBLE_EQ(p.remaining_seconds, 0.0);
}

}  // namespace
