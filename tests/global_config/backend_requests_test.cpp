/*
 * Tests GetInstallSource, RequestAppInfo and FetchAppInfo against the local test backend that
 * BackendFixture provides. Each case registers canned answers for a path, calls the function, and
 * then reads back the requests the backend recorded. StrictBackend is given the calls a case
 * expects. SetEnvInfoProvider installs the environment record that the app request sends, and the
 * fixture's destructor clears it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/env_info.h"
#include "base/multi_inst.h"
#include "support/backend_fixture.h"
#include "support/strict_backend.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"
#include "tool/app_info.h"
#include "web_api/install_source_request.h"

namespace {

using nlohmann::json;

// A case that installs the environment record's provider leaves none.
class BackendRequests : public test_support::BackendFixture {
 protected:
  ~BackendRequests() override { base::SetEnvInfoProvider({}); }
};

constexpr char kSourcePath[] = "/v3/pelrin_get_install_source";
constexpr char kAppPath[] = "/v3/vavid_get_app_detail";

TEST_F(BackendRequests, InstallSourceAnswers) {
  struct Case {
    int status;
    const char* body;
    const char* expected;
  };
  // Only a top-level string "source" gives a result, whatever the status: 500 with a source still
  // gives "x", while a nested source, a number, an empty body or an array give an empty string.
  for (const Case& c : {Case{200, R"({"source":"{\"a\":1}"})", R"({"a":1})"}, Case{500, R"({"source":"x"})", "x"},
                        Case{404, R"({"source":""})", ""},
                        Case{200, R"({"data":{"source":"x"}})", ""}, Case{200, R"({"source":5})", ""},
                        Case{200, "", ""}, Case{200, "[1]", ""}}) {
    backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(c.status, c.body), true);
    EXPECT_EQ(GetInstallSource("abc"), c.expected) << c.body;
  }
  const auto requests = backend_.RequestsTo(kSourcePath);
  ASSERT_FALSE(requests.empty());
  // The id goes out as the JSON body {"source_id": ...}, and the backend finds the request's
  // signature valid.
  EXPECT_EQ(requests[0].body, R"({"source_id":"abc"})");
  EXPECT_EQ(requests[0].signature_ok, true);
}

TEST_F(BackendRequests, SourceIdCannotChangeTheBody) {
  backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(200, R"({"source":"s"})"));
  test_support::StrictBackend strict(backend_);
  strict.Expect("POST", kSourcePath);
  // The id holds a quote, a comma and a backslash; parsed back, the body has just one key with the
  // id intact, so the id added no field of its own.
  EXPECT_EQ(GetInstallSource(R"(a","x":"\)"), "s");
  const auto requests = backend_.RequestsTo(kSourcePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body), (json{{"source_id", R"(a","x":"\)"}}));
}

// Starts from a default AppInfo without status, sets ext_info as a JSON string, then overwrites
// any keys given in `extra`.
std::string AppEntry(const std::string& extra) {
  json app = json(AppInfo());
  app.erase("status");
  app["ext_info"] = R"({"disk_space_required":1073741824})";
  const json patch = json::parse(extra);
  for (const auto& [k, v] : patch.items()) app[k] = v;
  return app.dump();
}

TEST_F(BackendRequests, AppInfoPicksTheExactEntry) {
  // The two keys differ only in case: the entry under "com.game" has no status field, and the one
  // under "COM.GAME" has status 0.
  const std::string answer = R"({"data":{"apps":{"com.game":)" + AppEntry("{}") + R"(,"COM.GAME":)" +
                             AppEntry(R"({"status":0})") + "}}}";
  backend_.AddRoute("POST", kAppPath, test_backend::CannedAnswer(200, answer));
  // Start-up hands the environment record down; each request asks for one.
  base::SetEnvInfoProvider([] {
    EnvInfo info;
    info.cpu_core_number = 8;
    return info;
  });
  test_support::StrictBackend strict(backend_);
  strict.Expect("POST", kAppPath, 2);  // the empty name asks nothing
  testing::internal::CaptureStdout();
  const auto text = RequestAppInfo("com.game");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text);
  const json app = json::parse(*text);
  EXPECT_EQ(app.at("status"), 2);
  EXPECT_EQ(app.at("ext_info"), R"({"disk_space_required":1073741824})");
  // "Com.Game" matches neither key exactly and gives nothing, although its request is still sent.
  EXPECT_FALSE(RequestAppInfo("Com.Game"));
  EXPECT_FALSE(RequestAppInfo(""));
  const auto requests = backend_.RequestsTo(kAppPath);
  ASSERT_EQ(requests.size(), 2u);
  // One line for the answer: its body, the URL and the request body.
  EXPECT_EQ(printed, answer + " " + backend_.BaseUrl() + kAppPath + " " + requests[0].body + "\n");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("pkg_name"), json::array({"com.game"}));
  // vt_state is -2 although the provider never set it, while cpu_core_number carries the
  // provider's 8.
  EXPECT_EQ(body.at("env_info").at("vt_state"), -2);
  EXPECT_EQ(body.at("env_info").at("cpu_core_number"), 8);
}

TEST_F(BackendRequests, AppInfoBadAnswersGiveNothing) {
  // Apps as an array, an entry with "size" set to 5, an empty body and text that is not JSON each
  // give nothing.
  for (const std::string& body :
       {std::string(R"({"data":{"apps":[1]}})"), R"({"data":{"apps":{"a":)" + AppEntry(R"({"size":5})") + "}}}",
        std::string(""), std::string("not json")}) {
    backend_.AddRoute("POST", kAppPath, test_backend::CannedAnswer(200, body));
    EXPECT_FALSE(FetchAppInfo("a")) << body;
  }
  // Unlike the install source, a 500 status gives nothing here even with a well-formed entry.
  backend_.AddRoute("POST", kAppPath,
                    test_backend::CannedAnswer(500, R"({"data":{"apps":{"a":)" + AppEntry("{}") + "}}}"));
  EXPECT_FALSE(FetchAppInfo("a"));
}

}  // namespace
