#include "report/virelo_client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "report/zov_mac_id.h"

namespace {

bool IsDeviceIdText(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The client hands out the machine-bound id of the generator: one text for
// the life of the process, whoever asks first.
TEST(VireloDeviceId, IsTheGeneratorsProcessIdForEveryCaller) {
  std::vector<std::thread> threads;
  std::vector<const std::string*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &VireloClient::VireloDeviceId(); });
  }
  for (auto& t : threads) t.join();
  const std::string& id = VireloClient::VireloDeviceId();
  EXPECT_TRUE(IsDeviceIdText(id)) << id;
  EXPECT_EQ(id, ZovMacID::ProcessDeviceIdText());
  for (const std::string* s : seen) EXPECT_EQ(s, &id);
}

}  // namespace
