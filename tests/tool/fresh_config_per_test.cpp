// The hand-over reads the program's configuration and decodes its control
// flags once for the process: every test of this binary starts from a fresh
// configuration with nothing decoded, so what one test set never answers for
// the next when the binary runs whole.
#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_global_config.h"
#include "tool/installer_flags.h"

namespace {

class FreshConfigPerTest : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& /*info*/) override {
    config_.emplace();
    tool::ResetInstallerFlagsForTesting();
  }
  void OnTestEnd(const testing::TestInfo& /*info*/) override { config_.reset(); }

  std::optional<test_support::ScopedGlobalConfig> config_;
};

[[maybe_unused]] const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshConfigPerTest);
  return true;
}();

}  // namespace
