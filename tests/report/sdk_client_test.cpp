// The analytics client: the layers of an event's parameters, the common
// parameters, debug mode, and an event reported through the client reaching
// the test backend's collector. The client's state is the process's: each
// case puts it back as a new process has it.
#include "report/virelo_client.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/paths.h"
#include "report/delivery_support.h"
#include "report/utils/ini_cache.h"
#include "support/wait_for.h"

namespace {

using delivery_test::Param;
using test_support::ReadFile;

constexpr char kCallerKey[] = "K7QW2ZP9XRV4MT8D";
// InitSDK puts this key in place of kCallerKey in debug mode, and builds both ini file names and
// the database file name from it.
constexpr char kDebugKey[] = "H3NB6YFL0CJ5SG1E";

// PrepareParams is the client's protected step; tests reach it as a
// subclass would.
struct ClientProbe : VireloClient {
  using VireloClient::PrepareParams;
};

// Converts the SDK's UTF-16 path text to UTF-8 so the tests can search it with std::string; the
// size is passed in explicitly as a signed 64-bit length.
std::string U8(const WString& w) { return report::Utf16ToUtf8(w.data(), static_cast<std::int64_t>(w.size())); }

// Points storage and the database folder at the case's temp folder. The folder goes through
// ToWindowsPath and then U8, so db_dir is in the SDK's own path form.
VireloConfig ConfigIn(const std::filesystem::path& folder, bool debug) {
  VireloConfig config;
  config.app_key = kCallerKey;
  config.debug = debug;
  config.upload_mode = 1;
  config.use_storage = true;
  config.db_dir = U8(platform::ToWindowsPath(folder));
  config.uninit_wait_ms = 2000;
  return config;
}

// Ends with the SDK as a new process has it (the transport stopped, the
// event sequence, parameters, log and device id forgotten).
class FreshSdkAfterEachCase : public testing::Test {
 protected:
  // ResetForTesting returns false when the transport or the SDK log did not end, so a case that
  // leaves either running fails here instead of leaking its state into the next case.
  void TearDown() override { EXPECT_TRUE(VireloClient::ResetForTesting()); }
};

class SdkClient : public FreshSdkAfterEachCase {
 protected:
  // The log keeps the folder it first started in, so the folder must be set before anything in the
  // case logs.
  void SetUp() override { Virelo::Logger::SetFolderForTesting(dir_.path()); }
  // Configures without starting the transport: PrepareParams needs only the
  // stored key (for the counter files).
  void Configure(bool debug) { report::StoreVireloConfig(ConfigIn(dir_.path(), debug)); }
  // Tearing the logger down first flushes its lines and the closing line to the file. After this
  // nothing more is written in the process, so call it only once the case has logged everything.
  std::string LogText() {
    Virelo::Logger::TearDownForTesting();
    return ReadFile(dir_.path() / Virelo::kLogFileName);
  }

  test_support::TempDir dir_{"sdk_client"};
};

// Layers apply in order, each replacing the last. Caller values come first, then common params,
// then the SDK's own keys, then getters. For "A3" that runs caller → common → device id →
// "getter". "A50" stays the device id even under a getter.
TEST_F(SdkClient, LayersReplaceInOrderCallerCommonSdkGetter) {
  Configure(true);  // debug: the SDK log is on
  VireloClient::set_common_params({{"A3", "common"}, {"shared", "common"}});
  const VireloClient::ParamMap caller = {
      {"A3", "caller"}, {"event_code", "caller_code"}, {"shared", "caller"}, {"own", "caller"}, {"A50", "caller"}};
  const std::string& device_id = VireloClient::VireloDeviceId();

  // Without getters the SDK's device id beats both the caller's and the
  // common "A3".
  auto params = ClientProbe::PrepareParams("ev_layers", caller, 1700000000123);
  EXPECT_EQ(params["A3"], device_id);
  EXPECT_EQ(params["A50"], device_id);
  EXPECT_EQ(params["event_code"], "ev_layers");
  // "shared" exists in both the caller's map and the common map; the common value wins.
  EXPECT_EQ(params["shared"], "common");
  EXPECT_EQ(params["own"], "caller");

  // A getter replaces any key, while "A50" keeps the device id; a getter
  // that throws contributes nothing and the event still gets its map.
  VireloClient::set_common_param_getters({
      {"A3", [] { return std::string("getter"); }},
      {"event_code", [] { return std::string("getter_code"); }},
      {"z_fails", []() -> std::string { throw std::runtime_error("no value"); }},
  });
  params = ClientProbe::PrepareParams("ev_layers", caller, 1700000000123);
  EXPECT_EQ(params["A3"], "getter");
  EXPECT_EQ(params["A50"], device_id);
  EXPECT_EQ(params["event_code"], "getter_code");
  // The throwing getter is caught: its key is left out and the other getters still apply.
  EXPECT_EQ(params.count("z_fails"), 0u);
  EXPECT_NE(LogText().find("param getter threw, key left out: z_fails"), std::string::npos);
}

// The first values here (seq 0, A100 1) hold only in a fresh process state, which the tear-down
// and the removal of the counter files after each case restore.
TEST_F(SdkClient, SdkKeysOfTheFirstAndSecondEvent) {
  Configure(false);
  const auto first = ClientProbe::PrepareParams("ev_a", {}, 1700000000123);
  // A negative event time is taken as given: it appears unchanged in both event_time and A34.
  const auto second = ClientProbe::PrepareParams("ev_b", {}, -5);
  // Exact map equality shows that, with no caller or common params, PrepareParams adds only these
  // keys. log_id is random, so it is copied from the result itself.
  const VireloClient::ParamMap expected_first = {
      {"event_time", "1700000000123"},
      {"event_code", "ev_a"},
      {"seq", "0"},
      {"log_version", "1.1.2.4"},
      {"log_id", first.at("log_id")},
      {"report_count", "0"},
      {"platform", "win"},
      {"A3", VireloClient::VireloDeviceId()},
      {"A34", "1700000000123"},
      {"A99", "Y"},
      {"A100", "1"},
      {"A50", VireloClient::VireloDeviceId()},
      {"A67", VireloClient::GetProcessName()},
      {"A88", "0"},
      {"session_id", VireloClient::VireloSessionId()},
  };
  EXPECT_EQ(first, expected_first);
  EXPECT_EQ(first.at("log_id").size(), 36u);
  // Each call advances the counters by one: seq goes 0 → 1 and A100 goes 1 → 2.
  EXPECT_EQ(second.at("seq"), "1");
  EXPECT_EQ(second.at("A100"), "2");
  EXPECT_EQ(second.at("event_time"), "-5");
  EXPECT_EQ(second.at("A34"), "-5");
  EXPECT_NE(second.at("log_id"), first.at("log_id"));
  // log_id is new for every event, while session_id stays the same across events.
  EXPECT_EQ(second.at("session_id"), first.at("session_id"));
}

TEST_F(SdkClient, CommonParamsMergeAndGettersReplace) {
  Configure(false);
  VireloClient::set_common_params({});
  // Even an empty set leaves "A3" holding the device id.
  EXPECT_EQ(VireloClient::common_params(), (VireloClient::ParamMap{{"A3", VireloClient::VireloDeviceId()}}));
  VireloClient::set_common_params({{"A3", "given"}, {"a", "1"}});
  // set_common_params merges: "A3" from the first call survives, "a" is replaced, and the invalid
  // byte in "b" is stored as EnsureUtf8 turns it.
  VireloClient::set_common_params({{"a", "2"}, {"b", "\xff"}});
  EXPECT_EQ(VireloClient::common_params(),
            (VireloClient::ParamMap{{"A3", "given"}, {"a", "2"}, {"b", report::EnsureUtf8("\xff")}}));

  // Unlike common params, getters are replaced wholesale: after the second call only "y" remains.
  VireloClient::set_common_param_getters({{"x", [] { return std::string("1"); }}});
  VireloClient::set_common_param_getters({{"y", [] { return std::string("2"); }}});
  ASSERT_EQ(VireloClient::common_param_getters().size(), 1u);
  EXPECT_EQ(VireloClient::common_param_getters().begin()->first, "y");
}

TEST_F(SdkClient, DebugModeSwapsTheKeyIntoConfigIniFilesAndDatabase) {
  test_backend::Collector collector(delivery_test::PrivateKey());
  ASSERT_TRUE(collector.Start());
  delivery_test::PointAtCollector(collector.port());

  // use_storage is true, so InitSDK also creates the database file whose name is checked below.
  VireloClient::InitSDK(ConfigIn(dir_.path(), true));
  EXPECT_EQ(VireloClient::config().app_key, kDebugKey);
  EXPECT_NE(U8(report::VireloConfigIniPath()).find(std::string(kDebugKey) + ".ini"), std::string::npos);
  EXPECT_NE(U8(report::RyConfigIniPath()).find(std::string(kDebugKey) + ".ini"), std::string::npos);
  const auto db = RequestStorage::DbFilePath(VireloClient::config().db_dir, kDebugKey);
  EXPECT_NE(db.filename().string().find(kDebugKey), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(db));
  // This call writes the "Live Debug Device Id" line that the log check below expects.
  VireloClient::set_common_params({});
  VireloClient::UninitSDK();

  const std::string log = LogText();
  EXPECT_NE(log.find("sdk init debug:true, db path:" + VireloClient::config().db_dir), std::string::npos) << log;
  EXPECT_NE(log.find("Live Debug Device Id: " + VireloClient::VireloDeviceId()), std::string::npos);
}

TEST_F(SdkClient, WithoutDebugTheLogIsSilentUntilALevelIsSet) {
  VireloConfig config = ConfigIn(dir_.path(), false);
  // No storage, so no database is opened in this case.
  config.use_storage = false;
  VireloClient::InitSDK(config);
  EXPECT_EQ(VireloClient::config().app_key, kCallerKey);
  // Debug is off and no level is set, so this call's device-id line is not written.
  VireloClient::set_common_params({{"quiet", "1"}});
  VireloClient::SetLogLevel(Virelo::kLogWarn);
  VireloClient::set_common_params({{"below", "1"}});  // level 1 < 2: not written
  VireloClient::SetLogLevel(Virelo::kLogInfo);
  VireloClient::set_common_params({{"loud", "1"}});
  VireloClient::UninitSDK();
  const std::string log = LogText();
  EXPECT_EQ(log.find("sdk init debug:false"), std::string::npos) << log;
  // Exactly one device-id line appears, from the "loud" call made at info level.
  const auto first = log.find("Live Debug Device Id: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Live Debug Device Id: ", first + 1), std::string::npos) << log;
}

TEST_F(SdkClient, ReportedEventReachesTheCollector) {
  test_backend::Collector collector(delivery_test::PrivateKey());
  ASSERT_TRUE(collector.Start());
  delivery_test::PointAtCollector(collector.port());
  VireloClient::InitSDK(ConfigIn(dir_.path(), true));
  VireloClient::set_common_params({{"common_key", "c"}});
  VireloClient::set_common_param_getters({{"volatile_key", [] { return std::string("v"); }}});

  VireloClient::Report("ev_client", {{"caller_key", "x"}}, Virelo::kPriorityNormal);
  ASSERT_TRUE(collector.WaitForRequests(1, std::chrono::milliseconds(test_support::kDefaultWaitMs)));
  VireloClient::UninitSDK();

  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // In debug mode the collector sees the debug key, not the caller's key.
  EXPECT_EQ(requests[0].app_key, kDebugKey);
  ASSERT_EQ(requests[0].events.size(), 1u);
  const auto& event = requests[0].events[0];
  EXPECT_EQ(event.event_code, "ev_client");
  EXPECT_EQ(Param(event, "caller_key"), "x");
  EXPECT_EQ(Param(event, "common_key"), "c");
  EXPECT_EQ(Param(event, "volatile_key"), "v");
  EXPECT_EQ(Param(event, "seq"), "0");
  EXPECT_EQ(Param(event, "A3"), VireloClient::VireloDeviceId());
  // The event_time parameter matches the event_time field the collector decoded.
  EXPECT_EQ(Param(event, "event_time"), std::to_string(event.event_time));
  EXPECT_EQ(Param(event, "A34"), Param(event, "event_time"));
  EXPECT_TRUE(collector.Errors().empty());
}

using SdkClientDeviceId = FreshSdkAfterEachCase;

// VireloDeviceIdForce returns a fresh 32-character lowercase hex id without replacing the id the
// process already holds.
TEST_F(SdkClientDeviceId, ForcedIdLeavesTheProcessIdAlone) {
  const std::string id = VireloClient::VireloDeviceId();
  const std::string forced = VireloClient::VireloDeviceIdForce();
  EXPECT_EQ(forced.size(), 32u);
  EXPECT_EQ(forced.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(VireloClient::VireloDeviceId(), id);
}

}  // namespace
