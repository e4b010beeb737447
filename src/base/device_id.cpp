/*
 * Keeps two process-wide provider slots, one for the device id and one for the identity library
 * id. Each getter calls its slot's current provider, or returns an empty string when the slot has
 * none.
 */
#include "base/device_id.h"

#include <utility>

#include "base/hook_slot.h"

namespace base {
namespace {

HookSlot<std::string()>& Provider() {
  static auto* const slot = new HookSlot<std::string()>();  // used until exit, also by late threads
  return *slot;
}

HookSlot<std::string()>& LibraryIdProvider() {
  static auto* const slot = new HookSlot<std::string()>();  // as Provider
  return *slot;
}

}  // namespace

void SetDeviceIdProvider(DeviceIdProvider provider) { Provider().Set(std::move(provider)); }

std::string DeviceId() {
  // A provider that returns an empty string looks the same to callers as no provider at all.
  const auto provider = Provider().Get();
  return provider ? (*provider)() : std::string();
}

void SetIdentityLibraryIdProvider(DeviceIdProvider provider) { LibraryIdProvider().Set(std::move(provider)); }

std::string IdentityLibraryId() {
  const auto provider = LibraryIdProvider().Get();
  return provider ? (*provider)() : std::string();
}

}  // namespace base
