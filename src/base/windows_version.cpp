/*
 * Reads the NT version numbers on every call and tests them against fixed major, minor and build
 * thresholds.
 */
#include "base/windows_version.h"

#include <cstdint>

#include "platform/nt_version.h"

namespace {

struct NtVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

NtVersion Query() {
  NtVersion v;
  platform::RtlGetNtVersionNumbers(&v.major, &v.minor, &v.build);
  v.build &= 0xFFFF;  // the high bits carry flags
  return v;
}

}  // namespace

bool IsWindows11() {
  const NtVersion v = Query();
  // Major 10 with build 22631 passes; major 10 with build 19045 does not.
  return v.major == 10 && v.build >= 22000;
}

bool IsWindows10OrLater() {
  const NtVersion v = Query();
  return v.major >= 10 || (v.major == 6 && v.minor == 4);
}

bool IsWindows81OrLater() {
  const NtVersion v = Query();
  // Version 6.3 and any major above 6 pass; 6.2 does not.
  return v.major > 6 || (v.major == 6 && v.minor > 2);
}

bool IsWindows7() {
  const NtVersion v = Query();
  return v.major == 6 && v.minor == 1;
}
