#pragma once
// The battery and mains state, read once when the record is made. A plain
// value its user makes on the stack; Refresh takes a new reading.
#include <cstdint>

namespace sysinfo {

struct PowerStatus {
  // The defaults below, then a reading.
  PowerStatus();
  // When the system gives no reading: on mains, full, no remaining time
  // (ac_line_status and has_battery keep their values).
  void Refresh();

  bool ac_online = true;
  bool battery_saver = false;
  double battery_fraction = 1.0;  // 0.0 to 1.0
  // Seconds of battery left: on battery the time left, else while not full
  // the time a full battery lasts, else 0; -1.0 when the system does not know.
  double remaining_seconds = 0.0;
  int32_t ac_line_status = 255;  // 0 offline, 1 online, 255 no reading
  bool has_battery = false;
};

}  // namespace sysinfo
