#include "base/device_id.h"

#include <utility>

#include "base/hook_slot.h"

namespace base {
namespace {

HookSlot<std::string()>& Provider() {
  static auto* const slot = new HookSlot<std::string()>();  // used until exit, also by late threads
  return *slot;
}

}  // namespace

void SetDeviceIdProvider(DeviceIdProvider provider) { Provider().Set(std::move(provider)); }

std::string DeviceId() {
  const auto provider = Provider().Get();
  return provider ? (*provider)() : std::string();
}

}  // namespace base
