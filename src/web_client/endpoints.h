#pragma once
// Where the backend lives and how the program proves itself to it: the
// backend hosts, the analytics collector, the extra trusted CA and the
// request-signing key. Every other module asks here; nothing else reads these
// settings.
//
// Each value has a built-in default and may be overridden by a PELRIN_*
// setting (see the README). The host defaults use reserved names that resolve
// nowhere until the real ones are known. Thread-safe; values are read from the
// settings on every call, so a test can change them.
#include <optional>
#include <string>

namespace web_client {

// Base URLs ("scheme://host[:port]", no trailing slash) that request paths
// such as "/v3/pelrin_client_update" are appended to.
std::string BackendUrl();       // production; $PELRIN_BACKEND_URL
std::string BackendTestUrl1();  // first test host; $PELRIN_BACKEND_TEST_URL1
std::string BackendTestUrl2();  // second test host; $PELRIN_BACKEND_TEST_URL2
std::string LogHostUrl();       // diagnosis upload host; $PELRIN_LOG_HOST_URL
// The feedback web site (its pages and the avatar image live there);
// $PELRIN_FEEDBACK_URL. The site's id of the product; $PELRIN_FEEDBACK_PRODUCT_ID.
std::string FeedbackSiteUrl();
std::string FeedbackProductId();

// The test host a request uses instead of the production one when the API
// debug mode is on.
enum class TestHost { kFirst, kSecond };

// The one choice of host: the base URL of a request that goes to
// `test_host` in API debug mode (the caller reads that mode where it reads
// the program's state, and passes it) and to the production host otherwise.
[[nodiscard]] std::string ChooseBackendUrl(TestHost test_host, bool api_debug_mode);

// "host:port" of the analytics collector; $PELRIN_COLLECTOR.
std::string CollectorAddress();

// A PEM file of CA certificates trusted in addition to the system store;
// $PELRIN_CA_FILE. No value when unset.
std::optional<std::string> ExtraCaFile();

// The key mixed into request signatures; $PELRIN_BACKEND_SIGNING_KEY, default
// the built-in key. Secret: never log it.
std::string RequestSigningKey();

}  // namespace web_client
