/*
 * Stores the device-condition check behind a mutex and runs it on request. RunDeviceConditionCheck
 * copies the check under the lock and calls the copy outside it. Concurrent runs therefore never
 * wait on one another, and a change to the check does not wait for a run that is in progress.
 */
#include "global_config/device_condition.h"

#include <mutex>

namespace {

std::mutex g_check_mutex;
DeviceConditionCheck g_check;  // guarded by g_check_mutex

}  // namespace

void SetDeviceConditionCheck(DeviceConditionCheck check) {
  std::lock_guard lock(g_check_mutex);
  g_check = std::move(check);
}

AiStarterStatusResult RunDeviceConditionCheck() {
  DeviceConditionCheck check;
  {
    std::lock_guard lock(g_check_mutex);
    check = g_check;
  }
  // With no check set, the default result is returned, with code -1 and an empty detail.
  if (!check) return AiStarterStatusResult{};
  return check();
}
