#pragma once
// The device-condition verdict and the hook through which the configuration
// reaches the check that produces it. The check itself inspects the machine
// and asks the backend, which is above the configuration's layer; start-up
// sets it here once, before Init, and the configuration only runs it.
//
// SetDeviceConditionCheck is called once at start-up before other threads
// run; RunDeviceConditionCheck may then run on any thread, several at once.
#include <cstdint>
#include <functional>
#include <string>

// Below 0 no verdict (readers treat it as a network failure), 0 the device
// may not run the product, 1 full capability, 2 reduced capability; other
// values as the backend sent them.
struct AiStarterStatusResult {
  int32_t code = -1;
  std::string detail;  // the backend's "check_result" as compact JSON, or empty
};

using DeviceConditionCheck = std::function<AiStarterStatusResult()>;

void SetDeviceConditionCheck(DeviceConditionCheck check);
// The set check's verdict; code -1 when none is set.
[[nodiscard]] AiStarterStatusResult RunDeviceConditionCheck();
