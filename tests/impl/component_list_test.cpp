// The install task's component-list request against the test backend: a
// cancel of the task while the request is out ends the task as a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "global_config/global_config.h"
#include "impl/install.h"
#include "recording_install.h"
#include "support/backend_fixture.h"
#include "support/recording_window.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "tool/client_update_request.h"

namespace {

using impl_test::Events;
using test_backend::Fault;

class ComponentList : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    g_global_config->disable_self_update = true;
    g_global_config->install_action = DownloadAndInstall;
  }

  std::size_t ListRequests() const { return backend_.RequestsTo(tool::kClientUpdatePath).size(); }

  std::shared_ptr<test_support::RecordingWindow> window_ = std::make_shared<test_support::RecordingWindow>();
};

// The list never comes: the cancel ends the request, and the task ends as a
// cancel right after the list would: the download's end reported with the
// cancel's code, the registry rolled back, the window and the store told of
// a cancel, no error anywhere, and nothing more asked of the backend.
TEST_F(ComponentList, CancelWhileTheListIsAskedForEndsTheInstallAsCancelled) {
  test_backend::AddComponentListRoute(backend_, test_backend::ComponentListAnswer(nlohmann::json::object()));
  backend_.SetFault(tool::kClientUpdatePath, Fault{Fault::Kind::kStall, 600000, -1});
  auto task = std::make_shared<impl_test::RecordingInstall>(window_, impl::TaskSettings{});
  std::int32_t result = -1;
  std::thread run([&] { result = task->Main(); });
  const bool asked = test_support::WaitFor([&] { return ListRequests() >= 1; });
  task->Cancel();
  run.join();
  ASSERT_TRUE(asked);

  EXPECT_EQ(result, impl::kInstUserCancelled);
  EXPECT_EQ(task->state(), impl::kStateCancelled);
  EXPECT_EQ(g_global_config->exit_code.load(), impl::kInstUserCancelled);
  std::vector<std::int32_t> states;
  for (const impl::InstallStatus& status : window_->statuses()) states.push_back(status.state);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), impl::kStateCancelled);
  EXPECT_EQ(std::count(states.begin(), states.end(), impl::kStateError), 0);
  const std::vector<std::string> store = task->store_statuses();
  ASSERT_FALSE(store.empty());
  EXPECT_EQ(store.back(), "removed");
  EXPECT_EQ(std::count(store.begin(), store.end(), "error"), 0);
  EXPECT_TRUE(Events("ry_error").empty());
  const auto complete = Events("installer_download_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].at("error_code"), std::to_string(impl::kInstUserCancelled));
  EXPECT_EQ(ListRequests(), 1u);
}

}  // namespace
