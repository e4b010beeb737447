#include "report/virelo_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/env_root.h"
#include "support/temp_dir.h"

namespace {

TEST(VireloDeviceId, IsStoredThirtyTwoLowerHexDigits) {
  const std::string& id = VireloClient::VireloDeviceId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&VireloClient::VireloDeviceId(), &id);
  EXPECT_EQ(test_support::ReadFile(platform::EnvSubdir("virelo") / "device_id"), id);
}

TEST(VireloDeviceId, KeepsTheIdAnEarlierRunStored) {
  const std::string earlier = "0123456789abcdef0123456789abcdef";
  test_support::WriteFile(platform::EnvSubdir("virelo") / "device_id", earlier);
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = VireloClient::VireloDeviceId(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, earlier);
}

TEST(VireloDeviceId, ReplacesADamagedStoredId) {
  test_support::WriteFile(platform::EnvSubdir("virelo") / "device_id", "not an id");
  const std::string& id = VireloClient::VireloDeviceId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, "not an id");
  EXPECT_EQ(test_support::ReadFile(platform::EnvSubdir("virelo") / "device_id"), id);
}

}  // namespace
