/*
 * Tests fetching one app's detail record: the JSON reading and writing rules of AppDetail and the
 * order of sources that GetAppDetail uses. A good answer is returned, stored as an unencrypted row
 * in the configs database, and kept in memory for the rest of the run. An unusable answer falls
 * back to the stored row without caching it. A failed exchange returns nothing and leaves the
 * stored row as it was. The fixture clears the in-memory copy and installs a fixed device id
 * around each test, and its helpers write and read the stored row directly.
 */
#include "common/data_fetch/app_detail_fetch.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/device_id.h"
#include "base/registry.h"
#include "common/config_table/config_table.h"
#include "platform/paths.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/strict_backend.h"
#include "test_backend/backend_api.h"

namespace {

using nlohmann::json;
using test_backend::CannedAnswer;

// The stored row's key is derived from this name, as the sqlite3 check below shows.
constexpr char kPackage[] = "com.example.app";

// A full record with the five required keys and the three optional ones. app_name differs per
// call, so a test can tell which answer or copy it got.
json Detail(const std::string& app_name) {
  return json{{"pkg_name", kPackage},  {"app_name", app_name}, {"icon", "i.png"},
              {"downloader_icon", "d.png"}, {"game_type", 3},        {"developer", "Dev"},
              {"size", "12 MB"},          {"editor_intro", "intro"}};
}

class AppDetailFetch : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    // Cleared before the backend starts, so a detail cached by an earlier test cannot answer this
    // one without a request.
    data::ClearAppDetailsForTesting();
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    // The fixed id is expected in the Kex-Access-Guid request header.
    base::SetDeviceIdProvider([] { return std::string("device-1"); });
  }
  // What this test fetched and the provider it installed stay out of the
  // next test's way.
  void TearDown() override {
    data::ClearAppDetailsForTesting();
    base::SetDeviceIdProvider({});
  }
  // Replaces the routes for the detail path with an answer that maps package names to records.
  void Answer(const json& apps) { test_backend::AddAppDetailRoutes(backend_, test_backend::AppDetailAnswer(apps)); }
  // A copy that an earlier run kept.
  static void Store(const std::string& value) {
    ConfigRecord row;
    row.key = data::AppDetailCacheKey(kPackage);
    row.value = value;
    ASSERT_TRUE(config_table::ConfigTable(GetConfigsDbPath()).Set(row));
  }
  static std::optional<ConfigRecord> Stored() {
    return config_table::ConfigTable(GetConfigsDbPath()).Get(data::AppDetailCacheKey(kPackage));
  }
  // Counts every request to the detail path since the fixture started, across all calls in the
  // test.
  size_t Requests() const { return backend_.RequestsTo(test_backend::kAppDetailPath).size(); }
};

TEST(AppDetailRecord, ReadingRules) {
  struct Case {
    const char* text;
    bool readable;
  };
  // game_type takes a number and truncates it (2.9 reads as 2), but rejects a boolean and a value
  // as large as 1e12. icon is required, and developer may be null but not a number.
  for (const Case& c : {Case{R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":2.9})", true},
                        Case{R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1,)"
                             R"("developer":null,"size":"1"})",
                             true},
                        Case{R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":true})",
                             false},
                        Case{R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1e12})",
                             false},
                        Case{R"({"pkg_name":"p","app_name":"a","downloader_icon":"d","game_type":1})", false},
                        Case{R"({"pkg_name":"p","app_name":"a","icon":"i","downloader_icon":"d","game_type":1,)"
                             R"("developer":5})",
                             false}}) {
    if (!c.readable) {
      EXPECT_THROW((void)json::parse(c.text).get<AppDetail>(), json::exception) << c.text;
      continue;
    }
    const AppDetail detail = json::parse(c.text).get<AppDetail>();
    EXPECT_FALSE(detail.developer) << c.text;
    // Only the case holding 2.9 expects 2; the others carry 1.
    EXPECT_EQ(detail.game_type, std::string(c.text).find("2.9") != std::string::npos ? 2 : 1);
    // Written back: the five required keys and only the optional ones set.
    json expected = json::parse(c.text);
    expected.erase("developer");
    // The written form drops the null developer and holds game_type as the truncated integer; size
    // "1" round-trips unchanged.
    expected["game_type"] = detail.game_type;
    EXPECT_EQ(json(detail), expected);
  }
}

TEST_F(AppDetailFetch, GoodAnswerIsStoredCachedAndNotAskedForAgain) {
  // The upper-case key must not match, so the lookup is by exact package name and yields "First".
  Answer({{kPackage, Detail("First")}, {"COM.EXAMPLE.APP", Detail("Other")}});
  const auto first = data::GetAppDetail(kPackage);
  ASSERT_TRUE(first);
  EXPECT_EQ(json(*first), Detail("First"));
  // The backend's data changes; the run keeps what it fetched.
  Answer({{kPackage, Detail("Second")}});
  const auto second = data::GetAppDetail(kPackage);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_name, "First");
  // One request over two calls shows the second call was answered from memory.
  ASSERT_EQ(Requests(), 1u);

  const auto request = backend_.RequestsTo(test_backend::kAppDetailPath).front();
  EXPECT_EQ(request.body_problem, "");
  EXPECT_EQ(request.header_problem, "");
  EXPECT_EQ(request.Header("Kex-Access-Guid"), "device-1");
  EXPECT_EQ(json::parse(request.body).at("pkg_name"), kPackage);

  const auto row = Stored();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, Detail("First").dump());
  EXPECT_FALSE(row->encrypt);
  EXPECT_EQ(row->json_data, "");
  // The row as another program sees it.
  std::string out;
  const std::string db = platform::ToHostPath(GetConfigsDbPath())->string();
  // Reads the row with the sqlite3 command-line tool; the '|' separator gives one
  // key|value|encrypt|json_data line per row.
  ASSERT_EQ(test_support::RunCommand("sqlite3 -separator '|' '" + db +
                                         "' \"SELECT key, value, encrypt, json_data FROM configs\"",
                                     &out),
            0);
  EXPECT_EQ(out, "kivoral.com.example.app.fetcher.cache.app_detail|" + Detail("First").dump() + "|0|\n");
}

TEST_F(AppDetailFetch, UnusableAnswersFallBackToTheStoredCopy) {
  json without_icon = Detail("NoIcon");
  without_icon.erase("icon");
  // The four unusable answers are: no packages, only another package, a record missing the
  // required icon, and a text entry in place of an object. Each loop pass stores "Kept" again
  // first.
  for (const json& apps : {json::object(), json{{"other.app", Detail("Other")}}, json{{kPackage, without_icon}},
                           json{{kPackage, "text"}}}) {
    Store(Detail("Kept").dump());
    Answer(apps);
    const auto detail = data::GetAppDetail(kPackage);
    ASSERT_TRUE(detail) << apps.dump();
    EXPECT_EQ(detail->app_name, "Kept") << apps.dump();
  }
  // A copy is not cached: every call asked the backend.
  EXPECT_EQ(Requests(), 4u);
  // Bodies without the expected answer shape also fall back: text that is not JSON, and data as an
  // empty array.
  for (const std::string& body : {std::string("not json"), std::string(R"({"data":[]})")}) {
    test_backend::AddAppDetailRoutes(backend_, CannedAnswer(200, body));
    const auto detail = data::GetAppDetail(kPackage);
    ASSERT_TRUE(detail) << body;
    EXPECT_EQ(detail->app_name, "Kept");
  }
  // An unreadable copy is no value.
  Store(R"({"pkg_name":"x"})");
  Answer(json::object());
  EXPECT_FALSE(data::GetAppDetail(kPackage));
}

TEST_F(AppDetailFetch, FailedExchangeIgnoresTheStoredCopy) {
  // A stored copy exists, yet each failure below must give no value.
  Store(Detail("Kept").dump());
  Answer({{kPackage, Detail("Fresh")}});
  backend_.SetFault(test_backend::kAppDetailPath, test_backend::Fault{test_backend::Fault::Kind::kStatus500, 0, 1});
  EXPECT_FALSE(data::GetAppDetail(kPackage));
  backend_.SetFault(test_backend::kAppDetailPath, test_backend::Fault{test_backend::Fault::Kind::kEmpty200, 0, 1});
  EXPECT_FALSE(data::GetAppDetail(kPackage));
  backend_.Stop();
  EXPECT_FALSE(data::GetAppDetail(kPackage));
  // None of the failures overwrote or removed the stored row.
  EXPECT_EQ(Stored()->value, Detail("Kept").dump());
}

TEST_F(AppDetailFetch, OptionalKeysMayBeMissing) {
  json bare = Detail("Bare");
  for (const char* key : {"developer", "size", "editor_intro"}) bare.erase(key);
  Answer({{kPackage, bare}});
  const auto detail = data::GetAppDetail(kPackage);
  ASSERT_TRUE(detail);
  // Missing optional keys read as empty, and the stored text also omits them, matching the answer
  // byte for byte.
  EXPECT_FALSE(detail->size);
  EXPECT_EQ(Stored()->value, bare.dump());
}

TEST_F(AppDetailFetch, EmptyNameAsksNothing) {
  // An answer exists under the empty key, so a no-value result shows that the empty name is
  // refused rather than merely unmatched.
  Answer({{"", Detail("Nameless")}});
  test_support::StrictBackend strict(backend_);
  EXPECT_FALSE(data::GetAppDetail(""));
}

TEST_F(AppDetailFetch, TestHostPathInApiDebugMode) {
  setenv("PELRIN_BACKEND_TEST_URL1", backend_.BaseUrl().c_str(), 1);
  // The main backend URL points at a port where nothing listens, so success shows the request went
  // to the test URL.
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  // With this registry value set to 1, the request is expected on the test-host path of the
  // TEST_URL1 base.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Velmora\\Pelrin", u"api_debug_mode", 1));
  Answer({{kPackage, Detail("Test")}});
  test_support::StrictBackend strict(backend_);
  strict.Expect("POST", test_backend::kAppDetailTestHostPath);
  const auto detail = data::GetAppDetail(kPackage);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->app_name, "Test");
}

}  // namespace
