#pragma once
// RtlGetNtVersionNumbers of the environment: the Windows release the
// platform profile describes. As on Windows, the build number carries flag
// bits above its low 16 bits (0xF0000000 for a free build).
#include <cstdint>

namespace platform {

void RtlGetNtVersionNumbers(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build);

}  // namespace platform
