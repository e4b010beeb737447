#pragma once
// The calling thread's last Windows error code, as the Windows-like calls of
// this layer leave it (GetLastError / SetLastError).
#include <cstdint>

namespace platform {

using DWORD = std::uint32_t;

DWORD GetLastError();
void SetLastError(DWORD code);

}  // namespace platform
