// Start-up sets up the installation layout before the messaging layer; the
// tests of the layer do the same, in each test process.
#include <gtest/gtest.h>

#include "base/multi_inst.h"

namespace {

class LayoutEnvironment : public testing::Environment {
 public:
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
};

const testing::Environment* const kLayout =
    testing::AddGlobalTestEnvironment(new LayoutEnvironment());

}  // namespace
