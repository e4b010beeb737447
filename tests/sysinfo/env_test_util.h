#pragma once
// Small helpers of the environment-record and device-condition tests: a
// platform profile of the test's own, and the product's registry key.
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace sysinfo_test {

inline constexpr char16_t kProductKey[] = u"SOFTWARE\\Velmora\\Pelrin";

// Points PELRIN_PLATFORM_PROFILE at a file holding `json` for as long as the
// object lives.
class ScopedProfile {
 public:
  explicit ScopedProfile(const std::string& json) {
    test_support::WriteFile(dir_.path() / "profile.json", json);
    setenv("PELRIN_PLATFORM_PROFILE", (dir_.path() / "profile.json").c_str(), 1);
  }
  ~ScopedProfile() { unsetenv("PELRIN_PLATFORM_PROFILE"); }
  ScopedProfile(const ScopedProfile&) = delete;
  ScopedProfile& operator=(const ScopedProfile&) = delete;

 private:
  test_support::TempDir dir_{"pelrin-profile"};
};

}  // namespace sysinfo_test
