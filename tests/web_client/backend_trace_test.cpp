/*
 * Checks that a request writes a "[BackendReportLog]" trace, holding its curl command and its
 * result as escaped JSON, only when the registry value DEV_enable_backend_debug is 1 at the
 * process's first request. Each parameterised case writes the value or leaves it missing, then
 * sends two signed posts with the value flipped between them and reads the captured log.
 * TracedBackendTest initialises MultiInst before any request, and its TearDown drops the cached
 * switch so the next case reads it again. A second test traces an answer body that is not UTF-8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "web_client/backend_fixture.h"
#include "web_client/backend_trace_switch.h"
#include "web_client/curl_request.h"
#include "web_client/endpoints.h"

namespace {

constexpr const char16_t* kProductKey = u"SOFTWARE\\Velmora\\Pelrin";

struct TraceCase {
  const char* name;
  std::optional<uint64_t> value;  // DEV_enable_backend_debug; none: missing
  // Whether the log must contain trace entries; only the value 1 gives true.
  bool traced;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

// Each case reads the switch as the first request of a new process does.
class TracedBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    MultiInst::Instance().Init(u"Pelrin");  // start-up does this before any request
  }
  void TearDown() override {
    // Without this, the switch read by the first case would carry over into every later case in
    // the same process.
    web_client::ForgetBackendTraceSwitchForTesting();
    BackendTest::TearDown();
  }
};

class BackendTraceTest : public TracedBackendTest, public testing::WithParamInterface<TraceCase> {
 protected:

  std::string RunAndReadLog(const std::string& body) {
    test_support::LogCapture log;
    web_client::curl::SignedPost(Url("/v3/trace"), body);
    // The switch was read once; a later change waits for the next start.
    RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug",
                  GetParam().traced ? 0 : 1);
    // With traced true the value written before this post is 0, so a second read would drop this
    // entry; the two-entry check below catches that.
    web_client::curl::SignedPost(Url("/v3/trace"), body);
    return log.StopAndRead();
  }
};

TEST_P(BackendTraceTest, WritesRequestAndResultOnlyWhenSwitchedOn) {
  // The "missing" case writes nothing, so the value stays absent.
  if (GetParam().value) {
    ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug",
                              *GetParam().value));
  }
  backend_.AddRoute("POST", "/v3/trace", {200, R"({"code":0})"});
  const std::string log = RunAndReadLog(R"({"q":1})");
  const std::string request = "[BackendReportLog]request:curl -X POST -H \"Content-Type: application/json\" ";
  const std::string response =
      // The trace's line break is text of the entry, escaped like all of it.
      ",\\nresponse:{\"body\":\"{\\\"code\\\":0}\",\"error_code\":0,\"header\":\"HTTP/1.1 200 OK\\r\\n";
  if (!GetParam().traced) {
    EXPECT_EQ(log.find("[BackendReportLog]"), std::string::npos);
    return;
  }
  const size_t first = log.find(request);
  ASSERT_NE(first, std::string::npos) << log;
  // A second match found past the first shows that both posts were traced, the second one despite
  // the flipped value.
  EXPECT_NE(log.find(request, first + 1), std::string::npos);  // one entry per request
  EXPECT_NE(log.find("-d '{\"q\":1}' " + Url("/v3/trace")), std::string::npos);
  EXPECT_NE(log.find(response), std::string::npos) << log;
  EXPECT_NE(log.find("][WriteToLogImpl]: "), std::string::npos);
  // The trace shows the command but not the key used for signing.
  EXPECT_EQ(log.find(web_client::RequestSigningKey()), std::string::npos);  // never logged
}

INSTANTIATE_TEST_SUITE_P(Switch, BackendTraceTest,
                         testing::Values(TraceCase{"on", 1, true}, TraceCase{"two", 2, false},
                                         TraceCase{"zero", 0, false},
                                         TraceCase{"missing", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class BackendTraceBodyTest : public TracedBackendTest {};

TEST_F(BackendTraceBodyTest, BodyThatIsNotUtf8IsTracedAsEmptyResponse) {
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug", 1));
  // The three-byte body is not valid UTF-8, and HttpResultToJson yields an empty string for such a
  // body.
  backend_.AddRoute("POST", "/bin", {200, std::string("\xff\xfe\x00", 3), "application/octet-stream"});
  test_support::LogCapture capture;
  HttpResult r = web_client::curl::Post(Url("/bin"), nullptr, "x", 0, 0, "");
  const std::string log = capture.StopAndRead();
  // The caller still gets every byte; only the trace leaves them out.
  EXPECT_EQ(r.body.size(), 3u);
  // "response:" is followed at once by the line's end, because the JSON of the result is empty.
  EXPECT_NE(log.find("' " + Url("/bin") + ",\\nresponse:\n"), std::string::npos) << log;
}

}  // namespace
