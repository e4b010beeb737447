#pragma once
// The COM apartment of a thread and the result codes of the COM-style calls
// of the environment (shell links, the firewall rule store).
//
// There is no COM here; what callers rely on is its apartment bookkeeping:
// CoInitializeEx on a thread that already joined an apartment of the other
// kind answers RPC_E_CHANGED_MODE, a repeated one S_FALSE, and objects can
// only be created on a thread that joined one (CO_E_NOTINITIALIZED
// otherwise). The state is per thread; every call acts on the caller's own.
#include <cstdint>

namespace platform {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

// HRESULT_FROM_WIN32 of a Windows error code.
[[nodiscard]] constexpr HRESULT HResultFromWin32(std::uint32_t error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}
[[nodiscard]] constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
[[nodiscard]] constexpr bool Failed(HRESULT hr) { return hr < 0; }

enum Coinit : std::uint32_t {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};

// S_OK for the first call of the thread, S_FALSE for a further call of the
// same kind (each needs its CoUninitialize), RPC_E_CHANGED_MODE when the
// thread already lives in the other kind of apartment (nothing to undo).
[[nodiscard]] HRESULT CoInitializeEx(std::uint32_t coinit);
// CoInitialize: the single-threaded apartment.
[[nodiscard]] HRESULT CoInitialize();
// Undoes one successful CoInitializeEx; the thread leaves its apartment with
// the last one. Does nothing on a thread that has none.
void CoUninitialize();
// Whether the calling thread lives in an apartment, so that COM objects can
// be created on it.
[[nodiscard]] bool IsComInitialized();

}  // namespace platform
