#pragma once
// The machine's virtualisation facts as one analytics event, "env_status",
// and the device id recorded as the registry value "svid".
//
// Any thread: the entry reports the event from a detached thread of its own
// (the main board's id may take a while); nothing waits for it.
#include <string>

#include "base/event_sink.h"

namespace boot {

// The event's parameters: "source", "hyperv_state", "vt_state",
// "vt_support", "ept_state" and "base_board_vendor".
[[nodiscard]] base::EventParams EnvStatusParams(const std::string& source);
// Reports "env_status" with EnvStatusParams(source).
void ReportEnvStatus(const std::string& source);

// Writes `device_id` as the REG_SZ "svid" under the product's "Env" key,
// first in HKLM, then in HKCU; failures are ignored (the registry layer
// logs them).
void SaveSvid(const std::string& device_id);

}  // namespace boot
