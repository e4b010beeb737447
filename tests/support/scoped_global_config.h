#pragma once
// The program's configuration (g_global_config) replaced for one scope by a
// fresh one, as a run without options makes it; the destructor puts the
// process's own back, so what a test sets in it is gone with the test.
// Header-only, for tests that link the configuration (pelrin_global_config).
// One thread makes and ends the scope; no other thread may still use the
// fresh configuration when it ends.
#include <vector>

#include "global_config/global_config.h"

namespace test_support {

class ScopedGlobalConfig {
 public:
  ScopedGlobalConfig() { g_global_config = &config_; }
  ~ScopedGlobalConfig() { g_global_config = previous_; }
  ScopedGlobalConfig(const ScopedGlobalConfig&) = delete;
  ScopedGlobalConfig& operator=(const ScopedGlobalConfig&) = delete;

 private:
  GlobalConfig* const previous_ = g_global_config;
  GlobalConfig config_{std::vector<WString>{u"pelrin_install"}};
};

}  // namespace test_support
