// Start-up sets up the installation layout before the messaging layer; the
// tests of the layer do the same, in each test process.
//
// The layer adds its traffic statistics to what is stored under the
// product's key whenever it stops, as most tests here make it do; a test
// process of its own starts with none stored, so after each test the stored
// statistics go, and the next test of the same process finds none either.
#include <gtest/gtest.h>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "ipc/ipc_statistics.h"

namespace {

class LayoutEnvironment : public testing::Environment {
 public:
  void SetUp() override { MultiInst::Instance().Init(u"Pelrin"); }
};

const testing::Environment* const kLayout =
    testing::AddGlobalTestEnvironment(new LayoutEnvironment());

class StoredStatisticsCleaner : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& test) override {
    if (!RegDeleteValues(ipc::IpcStatsKeyPath(), {ipc::kIpcSendStatValue, ipc::kIpcRecvStatValue})) {
      ADD_FAILURE() << "the statistics stored by " << test.name() << " could not be deleted";
    }
  }
};

const bool kCleanerAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new StoredStatisticsCleaner());
  return true;
}();

}  // namespace
