/*
 * Reports the profile's Windows version, with the build cut to 16 bits and the free-build flags
 * added.
 */
#include "platform/nt_version.h"

#include "platform/profile.h"

namespace platform {
namespace {
constexpr std::uint32_t kFreeBuildFlags = 0xF0000000;
}  // namespace

void RtlGetNtVersionNumbers(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build) {
  const WindowsVersionNumbers v = GetProfileWindowsVersion();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  // Build 22631 (0x5867) gives 0xF0005867; any bits above 0xFFFF are dropped.
  if (build) *build = (v.build & 0xFFFF) | kFreeBuildFlags;
}

}  // namespace platform
