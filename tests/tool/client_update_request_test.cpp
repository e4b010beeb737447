/*
 * Drives RequestClientUpdateInfo against the test backend and checks the list it returns, the
 * requests recorded on the update path, the log and the "ry_error" events. The fixture installs
 * process-wide environment and device id providers and a short pause between attempts, and
 * TearDown puts all three back so no case inherits them. Each case cans an answer with Answer, may
 * set a fault on the path, then makes the request. The cases cover retries, the unsigned second
 * back end, cancellation, unusable answers, the stored install channel and a body that cannot be
 * serialised.
 */
#include "tool/client_update_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/device_id.h"
#include "base/env_info.h"
#include "base/event_sink.h"
#include "platform/paths.h"
#include "report/virelo_client.h"
#include "support/backend_fixture.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "test_backend/test_backend.h"

namespace {

using nlohmann::json;
using test_backend::CannedAnswer;
using test_backend::Fault;
using tool::RequestClientUpdateInfo;

constexpr char kPath[] = "/v3/pelrin_client_update";
constexpr char kList[] =
    R"({"version":"5.2.0.1","exp_id":"e7","components":[{"size":10,"type":1,"name":"pelrin_main",)"
    R"("url":"https://x/a.7z","md5":"AB","version":"5.2.0.1"}],"extra":true})";

// A complete environment record, as the inspection layer would give it.
EnvInfo EnvRecord() {
  EnvInfo env;
  // Every listed int32 field gets -2 and every listed uint64 field gets 5, so the env_info that is
  // sent can be compared whole against json(EnvRecord()); fields not listed keep their defaults.
  for (int32_t* field : {&env.client_type, &env.oem_type, &env.cpu_core_number, &env.physical_cpu_core_number,
                         &env.physical_memory, &env.is_auto_pre_download, &env.is_open_market, &env.vt_state,
                         &env.hyperv_state, &env.is_support_hyperv, &env.hyperv_env_state,
                         &env.hyperv_fix_reboot_state}) {
    *field = -2;
  }
  for (uint64_t* field : {&env.max_disk_size, &env.qiv_install_time, &env.qiv_open_time}) *field = 5u;
  return env;
}

class ClientUpdate : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    base::SetEnvInfoProvider(&EnvRecord);
    base::SetDeviceIdProvider([] { return VireloClient::VireloDeviceId(); });
    // With the real pause, the cases that make sixteen requests would wait through fifteen pauses;
    // a pause of 1 keeps them short.
    tool::SetUpdateRetryPauseForTesting(1);
  }
  // The providers and the pause are the process's: the next case finds none
  // installed and the real pause.
  void TearDown() override {
    base::SetEnvInfoProvider({});
    base::SetDeviceIdProvider({});
    tool::SetUpdateRetryPauseForTesting(tool::kUpdateRetryPauseMs);
  }
  void Answer(int status, const std::string& data_json) {
    test_backend::AddComponentListRoute(backend_, CannedAnswer(status, R"({"code":0,"data":)" + data_json + "}"));
  }
  std::vector<test_backend::RecordedRequest> Requests() const { return backend_.RequestsTo(kPath); }
  // The "ry_error" events reported so far, as their error codes.
  static std::vector<std::string> ReportedErrors() {
    std::vector<std::string> codes;
    for (const auto& [name, params] : base::RecentEvents()) {
      if (name == "ry_error") codes.push_back(params.at("error_code"));
    }
    return codes;
  }
  // Runs `action` with the log started and returns what it logged.
  template <typename Action>
  static std::string Logged(Action action) {
    Logger::Instance().Start("pelrin_install", std::ios::trunc);
    action();
    Logger::Instance().Stop();
    return test_support::ReadFile(*platform::ToHostPath(Logger::Instance().log_path()));
  }
};

TEST_F(ClientUpdate, ListOfAValidRequest) {
  Answer(200, kList);
  const auto list = RequestClientUpdateInfo(4100100002ull);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->version, "5.2.0.1");
  EXPECT_EQ(list->exp_id, "e7");
  ASSERT_EQ(list->components.size(), 1u);
  EXPECT_EQ(list->components[0].name, "pelrin_main");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature_ok, true);
  EXPECT_EQ(requests[0].body_problem, "");
  // dump() writes keys sorted and without blanks, so the request body must match this text byte
  // for byte, with oem_type 0 and scene 2 fixed.
  EXPECT_EQ(requests[0].body, json({{"env_info", json(EnvRecord())},
                                    {"guid", VireloClient::VireloDeviceId()},
                                    {"oem_type", 0},
                                    {"scene", 2},
                                    {"supply_channel", 4100100002u}})
                                  .dump());
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(ClientUpdate, EmptyAnswersAreRetried) {
  Answer(200, kList);
  // The first two answers are empty 200s, which are retried; the third gets the canned list, hence
  // three requests.
  backend_.SetFault(kPath, Fault{Fault::Kind::kEmpty200, 0, 2});
  EXPECT_TRUE(RequestClientUpdateInfo(719));
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(ClientUpdate, StatusBelow400WithABodyIsAnAnswer) {
  Answer(399, kList);
  EXPECT_TRUE(RequestClientUpdateInfo(719));
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ClientUpdate, FifteenFailuresThenTheSecondBackEnd) {
  Answer(200, kList);
  // Every one of the kUpdateAttempts attempts on the first back end gets a 500, so request 16
  // (index 15) is the single try on the second back end, with the same body and no signature.
  backend_.SetFault(kPath, Fault{Fault::Kind::kStatus500, 0, tool::kUpdateAttempts});
  EXPECT_TRUE(RequestClientUpdateInfo(719));
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests[14].signature_ok, true);
  EXPECT_FALSE(requests[15].signature_ok.has_value());  // unsigned
  EXPECT_EQ(requests[15].body, requests[0].body);
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(ClientUpdate, EveryBackEndFailingReportsTheStatuses) {
  // Every request on both back ends gets a 400: 15 + 1 = 16 requests and one error event with code
  // "1".
  Answer(400, kList);
  const std::string log = Logged([] { EXPECT_FALSE(RequestClientUpdateInfo(719)); });
  size_t at = 0;
  for (const char* line : {"retry update api, http code: 400 error code: 0 url: ", "curl post error, httpcode 400, errorcode 0",
                           "winhttp post error, httpcode 400, errorcode 0", "response check fail, url:",
                           "response check fail, http header:{\"env_info\"", "response check fail, http response:"}) {
    // Searching from where the previous line was found means the lines only count when they appear
    // in this order.
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    // Without this, a missing line would restart the search at npos and make every later line fail
    // too.
    if (at == std::string::npos) break;
  }
  EXPECT_EQ(Requests().size(), 16u);
  const auto events = base::RecentEvents();
  ASSERT_EQ(ReportedErrors(), std::vector<std::string>{"1"});
  // The error event is taken to be the last one recorded; its detail codes give the HTTP status
  // and the error code of each back end in turn, 400 and 0 twice.
  const auto& params = events.back().second;
  EXPECT_EQ(params.at("detail_code_0"), "400");
  EXPECT_EQ(params.at("detail_code_1"), "0");
  EXPECT_EQ(params.at("detail_code_2"), "400");
  EXPECT_EQ(params.at("detail_code_3"), "0");
}

// Runs the request on a thread of its own and cancels it once the backend
// has seen `requests` of them; what it gave.
std::optional<data::ClientUpdateInfo> CancelledOnceAsked(const test_backend::TestBackend& backend,
                                                         std::size_t requests) {
  base::CancellationSource cancel;
  std::optional<data::ClientUpdateInfo> list;
  // The request runs on its own thread because only a Cancel from here can end it in the stall and
  // long-pause cases.
  std::thread request([&] { list = RequestClientUpdateInfo(719, cancel.Token()); });
  // Cancel and join run whether or not the wait succeeded, so the thread is always joined before
  // `asked` is checked.
  const bool asked = test_support::WaitFor([&] { return backend.RequestsTo(kPath).size() >= requests; });
  cancel.Cancel();
  request.join();
  EXPECT_TRUE(asked);
  return list;
}

// An answer that never comes: only the cancel can end the request, and
// nothing is asked after it, of neither back end.
TEST_F(ClientUpdate, CancelEndsARequestThatWaitsForItsAnswer) {
  Answer(200, kList);
  // The stall holds the answer for 600000, longer than any test runs.
  backend_.SetFault(kPath, Fault{Fault::Kind::kStall, 600000, -1});
  EXPECT_FALSE(CancelledOnceAsked(backend_, 1));
  // One request: after the cancel, neither a retry nor the second back end is tried, and a
  // cancelled request reports no error.
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(ReportedErrors().empty());
}

// A pause between attempts longer than any test: only the cancel ends it.
TEST_F(ClientUpdate, CancelEndsThePauseBetweenAttempts) {
  Answer(200, kList);
  backend_.SetFault(kPath, Fault{Fault::Kind::kStatus500, 0, -1});
  tool::SetUpdateRetryPauseForTesting(600000);
  EXPECT_FALSE(CancelledOnceAsked(backend_, 1));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(ReportedErrors().empty());
}

TEST_F(ClientUpdate, UnusableListsReportSix) {
  const std::string component = R"({"size":1,"type":1,"name":"n","url":"u","md5":"m","version":"v"})";
  // The empty components list is run once with the log on, to check its message and that the
  // request's url line is logged before it.
  Answer(200, R"({"version":"1","components":[]})");
  const std::string log = Logged([] { EXPECT_FALSE(RequestClientUpdateInfo(719)); });
  EXPECT_NE(log.find("[RequestClientUpdateInfo]: json parse fail, components empty"), std::string::npos) << log;
  EXPECT_LT(log.find("[RequestClientUpdateInfo]: url:"), log.find("json parse fail, components empty")) << log;
  // Requests are cleared here but events are not, which is why the event count below is one more
  // than the number of cases while the request count equals it.
  backend_.ClearRequests();
  // Missing, empty or non-array components, a non-string exp_id or md5, and data that is null or
  // an array each make the list unusable.
  const std::string cases[] = {
      R"({"version":"1","components":[]})",
      R"({"version":"1"})",
      R"({"version":"1","components":{}})",
      R"({"version":"1","exp_id":5,"components":[)" + component + "]}",
      R"({"version":"1","components":[{"size":1,"type":1,"name":"n","url":"u","md5":7,"version":"v"}]})",
      "null",
      "[1]",
  };
  for (const std::string& data : cases) {
    Answer(200, data);
    EXPECT_FALSE(RequestClientUpdateInfo(719)) << data;
  }
  EXPECT_EQ(ReportedErrors(), std::vector<std::string>(std::size(cases) + 1, "6"));
  // Each unusable answer was taken as an answer: no retries.
  EXPECT_EQ(Requests().size(), std::size(cases));
}

TEST_F(ClientUpdate, AnswerThatIsNotJsonReportsSix) {
  test_backend::AddComponentListRoute(backend_, CannedAnswer(200, "<html>"));
  EXPECT_FALSE(RequestClientUpdateInfo(719));
  EXPECT_EQ(ReportedErrors(), std::vector<std::string>{"6"});
}

TEST_F(ClientUpdate, StoredInstallChannelOverridesAllBut719) {
  Answer(200, kList);
  const WString key = MultiInst::Instance().GetKeyPath(0);
  // The rows run in order, and each stored value overwrites the last. A stored 719 leaves
  // 4100100002 as sent; 123456 replaces a source of 719; 0x1000002CF, whose low 32 bits are 719,
  // leaves 5; 0x100000005 replaces 719 with 5, its low 32 bits.
  struct Case {
    std::optional<uint64_t> stored;
    uint64_t source;
    uint64_t sent;
  } cases[] = {
      {std::nullopt, 4100100002ull, 4100100002ull},
      {719, 4100100002ull, 4100100002ull},
      {123456, 719, 123456},
      {0x1000002CFull, 5, 5},  // low 32 bits are 719
      {0x100000005ull, 719, 5},
  };
  const std::string log = Logged([&] {
    for (const Case& c : cases) {
      if (c.stored) {
        // A failed ASSERT here returns only from the lambda, which ends the loop, and Logged still
        // stops the log.
        ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, u"InstallChannelId", *c.stored));
      }
      backend_.ClearRequests();
      ASSERT_TRUE(RequestClientUpdateInfo(c.source));
      const auto requests = Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(json::parse(requests[0].body).at("supply_channel"), c.sent) << c.source;
    }
  });
  // Only the two overrides that differ from 719 are logged.
  const size_t first = log.find("[RequestClientUpdateInfo]: Use debug channel id:123456");
  ASSERT_NE(first, std::string::npos) << log;
  const std::string last = "[RequestClientUpdateInfo]: Use debug channel id:5";
  const size_t second = log.find(last, first);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.find("Use debug channel id", second + last.size()), std::string::npos) << log;
}

TEST_F(ClientUpdate, BodyThatCannotBeWrittenReports104) {
  Answer(200, kList);
  base::SetEnvInfoProvider([] {
    EnvInfo env = EnvRecord();
    // 0xFF is not valid UTF-8, so the body cannot be serialised: no request reaches the backend
    // and code "104" is reported.
    env.cpu_model = "bad \xFF byte";
    return env;
  });
  EXPECT_FALSE(RequestClientUpdateInfo(719));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(ReportedErrors(), std::vector<std::string>{"104"});
}

}  // namespace
