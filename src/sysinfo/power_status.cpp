#include "sysinfo/power_status.h"

#include "platform/power.h"

namespace sysinfo {
namespace {

constexpr double kPercent = 100.0;

double SecondsOrUnknown(uint32_t seconds) {
  return seconds == platform::BATTERY_LIFE_UNKNOWN ? -1.0 : static_cast<double>(seconds);
}

}  // namespace

PowerStatus::PowerStatus() { Refresh(); }

void PowerStatus::Refresh() {
  platform::SYSTEM_POWER_STATUS status;
  if (!platform::GetSystemPowerStatus(&status)) {
    ac_online = true;
    battery_saver = false;
    battery_fraction = 1.0;
    remaining_seconds = 0.0;
    return;
  }
  battery_fraction = status.BatteryLifePercent == platform::BATTERY_PERCENTAGE_UNKNOWN
                         ? 1.0
                         : status.BatteryLifePercent / kPercent;
  battery_saver = status.SystemStatusFlag != 0;
  ac_line_status = status.ACLineStatus;
  has_battery = (status.BatteryFlag & platform::BATTERY_FLAG_NO_BATTERY) == 0;
  ac_online = status.ACLineStatus == platform::AC_LINE_ONLINE;
  if (status.ACLineStatus == platform::AC_LINE_OFFLINE) {
    remaining_seconds = SecondsOrUnknown(status.BatteryLifeTime);
  } else if (battery_fraction != 1.0) {
    remaining_seconds = SecondsOrUnknown(status.BatteryFullLifeTime);
  } else {
    remaining_seconds = 0.0;
  }
}

}  // namespace sysinfo
