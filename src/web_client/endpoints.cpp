/*
 * Reads each endpoint value from the settings on every call and falls back to a built-in default
 * when the setting is absent. The backend, log and feedback base URLs pass through BaseUrl, which
 * strips trailing slashes. The product id, collector address and signing key are returned as read.
 * The extra CA file has no default.
 */
#include "web_client/endpoints.h"

#include <string_view>

#include "platform/settings.h"

namespace web_client {
namespace {

constexpr std::string_view kDefaultBackendUrl = "https://api.pelrin.invalid";
constexpr std::string_view kDefaultBackendTestUrl1 = "https://test1-api.pelrin.invalid";
constexpr std::string_view kDefaultBackendTestUrl2 = "https://test2-api.pelrin.invalid";
constexpr std::string_view kDefaultLogHostUrl = "https://log.pelrin.invalid";
constexpr std::string_view kDefaultFeedbackSiteUrl = "https://feedback.pelrin.invalid";
constexpr std::string_view kDefaultFeedbackProductId = "pelrin";
constexpr std::string_view kDefaultCollectorAddress = "collector.pelrin.invalid:8081";
// 32 ASCII letters and digits; the backend checks signatures against it.
constexpr std::string_view kDefaultSigningKey = "Q7mK2vXc9TfR4wLp8JzN3bHd6YsE1uGa";

std::string BaseUrl(const char* setting, std::string_view fallback) {
  std::string url = platform::GetSettingOr(setting, fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string BackendUrl() { return BaseUrl("PELRIN_BACKEND_URL", kDefaultBackendUrl); }
std::string BackendTestUrl1() { return BaseUrl("PELRIN_BACKEND_TEST_URL1", kDefaultBackendTestUrl1); }
std::string BackendTestUrl2() { return BaseUrl("PELRIN_BACKEND_TEST_URL2", kDefaultBackendTestUrl2); }
std::string LogHostUrl() { return BaseUrl("PELRIN_LOG_HOST_URL", kDefaultLogHostUrl); }
std::string FeedbackSiteUrl() { return BaseUrl("PELRIN_FEEDBACK_URL", kDefaultFeedbackSiteUrl); }
std::string FeedbackProductId() { return platform::GetSettingOr("PELRIN_FEEDBACK_PRODUCT_ID", kDefaultFeedbackProductId); }

// With debug mode off the production URL comes back whatever test_host is; with it on, kFirst
// picks the first test host and kSecond the second.
std::string ChooseBackendUrl(TestHost test_host, bool api_debug_mode) {
  if (!api_debug_mode) return BackendUrl();
  return test_host == TestHost::kFirst ? BackendTestUrl1() : BackendTestUrl2();
}

std::string CollectorAddress() {
  return platform::GetSettingOr("PELRIN_COLLECTOR", kDefaultCollectorAddress);
}

std::optional<std::string> ExtraCaFile() { return platform::GetSetting("PELRIN_CA_FILE"); }

std::string RequestSigningKey() {
  return platform::GetSettingOr("PELRIN_BACKEND_SIGNING_KEY", kDefaultSigningKey);
}

}  // namespace web_client
