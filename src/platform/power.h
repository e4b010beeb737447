#pragma once
// GetSystemPowerStatus of the environment, read from the host's power
// supplies (/sys/class/power_supply below the host root, so fixture trees can
// stand in): the mains line, the first system battery (peripheral batteries,
// scope "Device", are not the system's) and the firmware's low-power profile
// as battery saver. Stateless; any thread.
#include <cstdint>

namespace platform {

inline constexpr uint8_t AC_LINE_OFFLINE = 0;
inline constexpr uint8_t AC_LINE_ONLINE = 1;
inline constexpr uint8_t AC_LINE_UNKNOWN = 255;
inline constexpr uint8_t BATTERY_FLAG_HIGH = 1;
inline constexpr uint8_t BATTERY_FLAG_LOW = 2;
inline constexpr uint8_t BATTERY_FLAG_CRITICAL = 4;
inline constexpr uint8_t BATTERY_FLAG_CHARGING = 8;
inline constexpr uint8_t BATTERY_FLAG_NO_BATTERY = 128;
inline constexpr uint8_t BATTERY_PERCENTAGE_UNKNOWN = 255;
inline constexpr uint32_t BATTERY_LIFE_UNKNOWN = 0xFFFFFFFF;

struct SYSTEM_POWER_STATUS {
  uint8_t ACLineStatus = AC_LINE_UNKNOWN;
  uint8_t BatteryFlag = BATTERY_FLAG_NO_BATTERY;
  uint8_t BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
  uint8_t SystemStatusFlag = 0;                     // 1: battery saver on
  uint32_t BatteryLifeTime = BATTERY_LIFE_UNKNOWN;  // seconds left on battery
  uint32_t BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN;  // seconds a full battery lasts
};

// False, `status` untouched, when the host lists no power supplies at all
// (no /sys/class/power_supply). A machine without a battery runs on mains.
[[nodiscard]] bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

}  // namespace platform
