#pragma once
// Hyper-V facts that only a Windows machine has, as the platform profile
// states them: "hyperv_state" (Hyper-V runs with the features the product
// needs) and "hyperv_guest" (the machine is a Hyper-V guest), each 0 or 1.
// Nothing when the profile leaves a fact out; the probes then ask the
// processor and the system files. Any thread may call.
#include <cstdint>
#include <optional>

namespace sysinfo {

std::optional<int32_t> GetProfileHyperVState();
std::optional<int32_t> GetProfileHyperVGuest();

}  // namespace sysinfo
