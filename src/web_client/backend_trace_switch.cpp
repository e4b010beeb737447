#include "web_client/backend_trace_switch.h"

#include "base/registry.h"

namespace web_client {
namespace {

// The product's base key, until the installation layout (MultiInst) provides
// it with its per-instance suffix.
constexpr const char16_t* kProductBaseKey = u"SOFTWARE\\Velmora\\Pelrin";
constexpr const char16_t* kTraceValueName = u"DEV_enable_backend_debug";
constexpr uint64_t kTraceOn = 1;

}  // namespace

bool BackendTraceEnabled() {
  static const bool enabled =
      RegReadQword(HKEY_LOCAL_MACHINE, kProductBaseKey, kTraceValueName, 0) ==
      kTraceOn;
  return enabled;
}

}  // namespace web_client
