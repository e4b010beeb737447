/*
 * Reads the backend trace switch from the registry on first use and keeps the answer process-wide,
 * until tests clear it.
 */
#include "web_client/backend_trace_switch.h"

#include "base/kept_value.h"
#include "base/multi_inst.h"
#include "base/registry.h"

namespace web_client {
namespace {

constexpr const char16_t* kTraceValueName = u"DEV_enable_backend_debug";
constexpr uint64_t kTraceOn = 1;

constinit base::KeptValue<bool> g_trace_enabled;

}  // namespace

bool BackendTraceEnabled() {
  return g_trace_enabled.Get([] {
    // Only a value of exactly 1 turns the trace on; any other value leaves it off.
    return RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(ComponentKind::kBase),
                        kTraceValueName, 0) == kTraceOn;
  });
}

void ForgetBackendTraceSwitchForTesting() { g_trace_enabled.ForgetForTesting(); }

}  // namespace web_client
