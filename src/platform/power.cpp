/*
 * Fills a SYSTEM_POWER_STATUS from the sysfs power-supply attributes below the host root.
 * GetSystemPowerStatus lists the supply folders in sorted order, takes the mains line from the
 * Mains and USB supplies, and picks one system battery. The Number and Duration helpers then turn
 * that battery's text attributes into a percentage and remaining times. No state is kept between
 * calls.
 */
#include "platform/power.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_root.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr double kSecondsPerHour = 3600.0;
// Battery flag thresholds: above 66 percent is high, below 33 low, and below 5 critical. A
// critical battery also carries the low flag, and 33 to 66 percent gets neither.
constexpr int kHighPercent = 66;
constexpr int kLowPercent = 33;
constexpr int kCriticalPercent = 5;

std::optional<std::string> Attribute(const fs::path& supply, const char* name) {
  return ReadFirstLine(supply / name);
}

// Gives nothing when the attribute is missing, empty or does not start with a number. Any text
// after the number is ignored.
std::optional<double> Number(const fs::path& supply, const char* name) {
  const auto text = Attribute(supply, name);
  if (!text || text->empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (end == text->c_str()) return std::nullopt;
  return value;
}

uint32_t Seconds(double seconds) {
  // NaN fails `seconds >= 0`, so NaN and negative values map to unknown. So does anything from
  // BATTERY_LIFE_UNKNOWN up, which keeps the cast in range.
  if (!(seconds >= 0) || seconds >= static_cast<double>(BATTERY_LIFE_UNKNOWN)) return BATTERY_LIFE_UNKNOWN;
  return static_cast<uint32_t>(seconds);
}

// Hours that `amount` lasts at `rate` (energy and power, or charge and
// current), as seconds.
std::optional<double> Duration(const fs::path& battery, const char* amount, const char* rate) {
  const auto a = Number(battery, amount);
  const auto r = Number(battery, rate);
  // A zero or negative rate gives no duration. Example: energy_now 30000000 and power_now 10000000
  // last 3 hours, which is 10800 seconds.
  if (!a || !r || *r <= 0) return std::nullopt;
  return *a / std::abs(*r) * kSecondsPerHour;
}

std::optional<double> SecondsLeft(const fs::path& battery) {
  // The kernel's own estimate is taken as it stands. Failing that, energy over power is preferred
  // to charge over current.
  if (auto t = Number(battery, "time_to_empty_now")) return *t;
  if (auto t = Duration(battery, "energy_now", "power_now")) return t;
  return Duration(battery, "charge_now", "current_now");
}

// How long the full capacity would last at the present draw.
std::optional<double> SecondsOfAFullBattery(const fs::path& battery) {
  if (auto t = Duration(battery, "energy_full", "power_now")) return t;
  return Duration(battery, "charge_full", "current_now");
}

}  // namespace

bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status) {
  const fs::path supplies = HostPath("/sys/class/power_supply");
  std::error_code ec;
  if (!fs::is_directory(supplies, ec)) return false;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(supplies, ec); !ec && it != fs::end(it); it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Sorting by name makes "the first system battery" the same on every call, whatever order the
  // directory yields.
  std::sort(entries.begin(), entries.end());

  std::optional<bool> mains_online;
  std::optional<fs::path> battery;
  // The battery is the first Battery supply whose scope is not Device and that is present. A
  // missing scope counts as System, and a missing present attribute counts as present.
  for (const fs::path& supply : entries) {
    const std::string type = Attribute(supply, "type").value_or("");
    if (type == "Mains" || type == "USB") {
      const bool online = Attribute(supply, "online").value_or("0") == "1";
      // Any online Mains or USB supply makes the line online. The value stays empty when no such
      // supply is listed.
      mains_online = mains_online.value_or(false) || online;
    } else if (type == "Battery" && !battery && Attribute(supply, "scope").value_or("System") != "Device" &&
               Attribute(supply, "present").value_or("1") == "1") {
      battery = supply;
    }
  }

  SYSTEM_POWER_STATUS s;
  // A missing profile file leaves battery saver off.
  const std::string saver = ReadHostLine("/sys/firmware/acpi/platform_profile").value_or("");
  s.SystemStatusFlag = saver == "low-power" ? 1 : 0;
  if (!battery) {
    // BatteryFlag keeps its NO_BATTERY default here. The line counts as online unless a mains
    // supply is listed and none of them is online.
    s.ACLineStatus = mains_online.value_or(true) ? AC_LINE_ONLINE : AC_LINE_OFFLINE;
    *status = s;
    return true;
  }
  const std::string state = Attribute(*battery, "status").value_or("Unknown");
  const bool discharging = state == "Discharging";
  // With no mains supply listed, the line is inferred from the battery: discharging means offline,
  // any other status means online.
  s.ACLineStatus = mains_online ? (*mains_online ? AC_LINE_ONLINE : AC_LINE_OFFLINE)
                                : (discharging ? AC_LINE_OFFLINE : AC_LINE_ONLINE);
  // Clears NO_BATTERY. A capacity outside 0 to 100 leaves the percentage unknown.
  s.BatteryFlag = 0;
  if (const auto capacity = Number(*battery, "capacity"); capacity && *capacity >= 0 && *capacity <= 100) {
    const int percent = static_cast<int>(*capacity);
    s.BatteryLifePercent = static_cast<uint8_t>(percent);
    if (percent > kHighPercent) s.BatteryFlag |= BATTERY_FLAG_HIGH;
    if (percent < kLowPercent) s.BatteryFlag |= BATTERY_FLAG_LOW;
    if (percent < kCriticalPercent) s.BatteryFlag |= BATTERY_FLAG_CRITICAL;
  }
  if (state == "Charging") s.BatteryFlag |= BATTERY_FLAG_CHARGING;
  // Remaining times are filled in only while discharging; otherwise they stay unknown.
  if (discharging) {
    if (const auto left = SecondsLeft(*battery)) s.BatteryLifeTime = Seconds(*left);
    if (const auto full = SecondsOfAFullBattery(*battery)) s.BatteryFullLifeTime = Seconds(*full);
  }
  *status = s;
  return true;
}

}  // namespace platform
