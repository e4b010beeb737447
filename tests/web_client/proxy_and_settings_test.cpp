#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "web_client/endpoints.h"
#include "web_client/user_proxy.h"

namespace {

struct SettingCase {
  const char* name;
  const char* variable;
  std::string (*read)();
  const char* value;
  const char* expected;
};

void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class EndpointSettingTest : public testing::TestWithParam<SettingCase> {};

TEST_P(EndpointSettingTest, DefaultResolvesNowhereAndSettingOverrides) {
  const auto& c = GetParam();
  unsetenv(c.variable);
  const std::string fallback = c.read();
  EXPECT_NE(fallback.find(".invalid"), std::string::npos) << fallback;
  setenv(c.variable, c.value, 1);
  EXPECT_EQ(c.read(), c.expected);
  setenv(c.variable, "", 1);  // empty counts as unset
  EXPECT_EQ(c.read(), fallback);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EndpointSettingTest,
    testing::Values(
        SettingCase{"backend", "PELRIN_BACKEND_URL", &web_client::BackendUrl, "https://127.0.0.1:4443/", "https://127.0.0.1:4443"},
        SettingCase{"test1", "PELRIN_BACKEND_TEST_URL1", &web_client::BackendTestUrl1, "https://localhost:1", "https://localhost:1"},
        SettingCase{"test2", "PELRIN_BACKEND_TEST_URL2", &web_client::BackendTestUrl2, "https://localhost:2", "https://localhost:2"},
        SettingCase{"collector", "PELRIN_COLLECTOR", &web_client::CollectorAddress, "127.0.0.1:9999", "127.0.0.1:9999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointSettings, CaFileAndSigningKey) {
  unsetenv("PELRIN_CA_FILE");
  EXPECT_FALSE(web_client::ExtraCaFile());
  setenv("PELRIN_CA_FILE", "/tmp/ca.pem", 1);
  EXPECT_EQ(web_client::ExtraCaFile(), "/tmp/ca.pem");
  unsetenv("PELRIN_BACKEND_SIGNING_KEY");
  const std::string key = web_client::RequestSigningKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  setenv("PELRIN_BACKEND_SIGNING_KEY", "other", 1);
  EXPECT_EQ(web_client::RequestSigningKey(), "other");
  EXPECT_FALSE(web_client::LogHostUrl().empty());
}

TEST(EndpointSettings, DebugModeChoosesTheNamedTestHost) {
  setenv("PELRIN_BACKEND_URL", "https://production", 1);
  setenv("PELRIN_BACKEND_TEST_URL1", "https://first", 1);
  setenv("PELRIN_BACKEND_TEST_URL2", "https://second", 1);
  using web_client::TestHost;
  EXPECT_EQ(web_client::ChooseBackendUrl(TestHost::kFirst, false), "https://production");
  EXPECT_EQ(web_client::ChooseBackendUrl(TestHost::kSecond, false), "https://production");
  EXPECT_EQ(web_client::ChooseBackendUrl(TestHost::kFirst, true), "https://first");
  EXPECT_EQ(web_client::ChooseBackendUrl(TestHost::kSecond, true), "https://second");
  for (const char* name : {"PELRIN_BACKEND_URL", "PELRIN_BACKEND_TEST_URL1", "PELRIN_BACKEND_TEST_URL2"}) unsetenv(name);
}

struct ProxyCase {
  const char* url;
  bool ok;
  const char* host;
  int port;
  const char* user;
  const char* password;
};

TEST(UserProxy, ParsesTheProxyVariableForms) {
  const ProxyCase cases[] = {
      {"http://proxy.lan:3128", true, "proxy.lan", 3128, "", ""},
      {"http://proxy.lan:3128/", true, "proxy.lan", 3128, "", ""},
      {"proxy.lan:8080", true, "proxy.lan", 8080, "", ""},
      {"http://proxy.lan", true, "proxy.lan", 80, "", ""},
      {"http://bob:s3cret@10.0.0.1:3128", true, "10.0.0.1", 3128, "bob", "s3cret"},
      {"http://[::1]:3128", true, "::1", 3128, "", ""},
      {"socks5://proxy.lan:1080", false, "", 0, "", ""},
      {"http://proxy.lan:99999", false, "", 0, "", ""},
      {"http://proxy.lan:", false, "", 0, "", ""},
      {"http://:3128", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = web_client::ParseProxyUrl(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
}

TEST(UserProxy, IsTheProxyTheEnvironmentHadAtStart) {
  setenv("https_proxy", "http://proxy.lan:3128", 1);
  const auto proxy = web_client::UserProxy();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.lan");
  EXPECT_EQ(proxy->port, 3128);
  unsetenv("https_proxy");  // start-up removes the variable; the proxy stays known
  EXPECT_TRUE(web_client::UserProxy());
}

}  // namespace
