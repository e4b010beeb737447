#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/env_root.h"
#include "support/backend_fixture.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"

namespace {

namespace fs = std::filesystem;

// The program's log in this test's environment root.
std::string ProgramLog() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(platform::EnvRoot(), ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() == "pelrin_install.log") return test_support::ReadFile(it->path());
  }
  return {};
}

// Modules of the product loaded into the installer link to the analytics
// client, so the program exports all its members by name.
TEST(Program, ExportsTheAnalyticsClient) {
  std::string symbols;
  ASSERT_EQ(test_support::RunCommand(std::string("nm -DC --defined-only '") + PELRIN_INSTALL + "'", &symbols), 0);
  const char* const members[] = {
      "InitSDK(",        "UninitSDK(",     "set_common_params(", "common_params[",  "set_common_param_getters(",
      "common_param_getters[", "config(",  "Report(",            "PrepareParams(",  "VireloDeviceId[",
      "VireloDeviceIdForce[",  "VireloSessionId[", "GetProcessName[", "SetLogLevel(",
  };
  for (const char* member : members) {
    EXPECT_NE(symbols.find(std::string(" T VireloClient::") + member), std::string::npos) << member;
  }
}

// The configuration pass asks the backend for the device condition with a
// signed, well-formed request and takes its verdict.
TEST(Program, ConfigurationPassAsksForTheDeviceCondition) {
  // Put back after the test, which trusts the backend's CA.
  const test_support::ScopedSetting ca_file("PELRIN_CA_FILE");
  test_support::TempDir state("backend");
  test_backend::TestBackend backend;
  ASSERT_TRUE(test_support::StartTrustedBackend(backend, state.path()));
  test_backend::AddDeviceConditionRoute(
      backend, test_backend::CannedAnswer(
                   200, R"({"satisfied":2,"check_result":[{"dimension":"memory","passed":false,"required_val":16}]})"));
  const test_support::ScopedSetting backend_url("PELRIN_BACKEND_URL", backend.BaseUrl());
  const test_support::ScopedSetting retry_pause("PELRIN_TESTING_UPDATE_RETRY_MS", "10");

  // This backend has no component list: the install task that follows the
  // configuration pass ends with 1.
  const std::string command = std::string("'") + PELRIN_INSTALL + "' --force-channel 123 --from 2 >/dev/null 2>&1";
  ASSERT_EQ(test_support::RunCommand(command), 1);

  const auto requests = backend.RequestsTo(test_backend::kDeviceConditionPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature_ok, true);
  EXPECT_EQ(requests[0].body_problem, "");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body.at("env_info").at("guid").get<std::string>().size(), 32u);  // the device id
  const std::string log = ProgramLog();
  EXPECT_NE(log.find("satisfied:2"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(device condition: 2 [{"dimension":"memory","passed":false,"required_val":16}])"),
            std::string::npos)
      << log;
}

}  // namespace
