// The machine probes keep what they found for the process (the program asks
// once); every test of this binary starts with nothing kept, so what one
// test set up never answers for the next when the binary runs whole.
#include <gtest/gtest.h>

#include "sysinfo/env_info.h"
#include "sysinfo/graphic_info.h"
#include "sysinfo/machine_probes.h"
#include "sysinfo/security_software.h"

namespace {

class KeptFactsReset : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& /*info*/) override {
    sysinfo::ForgetMachineFactsForTesting();
    ForgetEnvInfoForTesting();
    sysinfo::ForgetSecuritySoftwareTypeForTesting();
    sysinfo::GraphicInfoDetector::ForgetForTesting();
  }
};

[[maybe_unused]] const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new KeptFactsReset);
  return true;
}();

}  // namespace
