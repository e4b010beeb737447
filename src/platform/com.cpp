/*
 * Keeps a per-thread count of CoInitializeEx calls and the apartment kind the first call chose;
 * later calls must match that kind, and CoUninitialize counts down until the thread leaves.
 */
#include "platform/com.h"

namespace platform {
namespace {

struct Apartment {
  int depth = 0;  // successful CoInitializeEx calls not yet undone
  std::uint32_t kind = COINIT_MULTITHREADED;
};

thread_local Apartment t_apartment;

}  // namespace

HRESULT CoInitializeEx(std::uint32_t coinit) {
  // Only the apartment-threaded bit picks the kind; other flag bits are ignored.
  const std::uint32_t kind = coinit & COINIT_APARTMENTTHREADED;
  if (t_apartment.depth == 0) {
    t_apartment.kind = kind;
    t_apartment.depth = 1;
    return S_OK;
  }
  if (t_apartment.kind != kind) return RPC_E_CHANGED_MODE;
  ++t_apartment.depth;
  return S_FALSE;
}

HRESULT CoInitialize() { return CoInitializeEx(COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_apartment.depth > 0) --t_apartment.depth;
}

bool IsComInitialized() { return t_apartment.depth > 0; }

}  // namespace platform
