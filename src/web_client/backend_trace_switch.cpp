#include "web_client/backend_trace_switch.h"

#include "base/multi_inst.h"
#include "base/registry.h"

namespace web_client {
namespace {

constexpr const char16_t* kTraceValueName = u"DEV_enable_backend_debug";
constexpr uint64_t kTraceOn = 1;

}  // namespace

bool BackendTraceEnabled() {
  static const bool enabled =
      RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(ComponentKind::kBase),
                   kTraceValueName, 0) ==
      kTraceOn;
  return enabled;
}

}  // namespace web_client
