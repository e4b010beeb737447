// Start-up sets up the installation layout before the messaging layer; the
// tests of the layer do the same, in each test process.
//
// The layer is process-wide: its handler registry, query responder and
// statistics outlive a stop, and it adds its traffic statistics to what is
// stored under the product's key whenever it stops, as most tests here make
// it do. The chunk storages its channels mapped for large messages stay
// mapped too, though each test has an environment (and so storages) of its
// own: kept, they would be the previous test's, which a peer started by the
// next test never sees. A test process of its own starts with none of them,
// so after each test the layer is stopped, put back as new, its storages let
// go of and the stored statistics go: the next test of the same process
// finds what a new process finds.
#include <gtest/gtest.h>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "ipc/ipc_statistics.h"
#include "support/fresh_messaging_layer.h"

namespace {

class LayoutEnvironment : public testing::Environment {
 public:
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
};

const testing::Environment* const kLayout =
    testing::AddGlobalTestEnvironment(new LayoutEnvironment());

class LayerRestorer : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override {
    test_support::ResetMessagingLayer();
    if (!RegDeleteValues(ipc::IpcStatsKeyPath(), {ipc::kIpcSendStatValue, ipc::kIpcRecvStatValue})) {
      ADD_FAILURE() << "the statistics stored by " << test.name() << " could not be deleted";
    }
  }
};

const bool kRestorerAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new LayerRestorer());
  return true;
}();

}  // namespace
