/*
 * Tests FetchQivRecall and MakeRecallRequestBody. It checks the byte-exact request text and
 * headers, and that the value is taken from the fieldS of the first queue item. It also checks
 * which answer shapes are refused with one log line and how failed or endless exchanges end. The
 * fixture installs a fixed device id, which becomes the request's guid. After each test it
 * restores the program's own total time limit and removes the provider.
 */
#include "common/data_fetch/qiv_recall.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/device_id.h"
#include "support/backend_fixture.h"
#include "support/log_capture.h"
#include "test_backend/backend_api.h"

namespace {

using nlohmann::json;
using test_backend::CannedAnswer;
using test_backend::Fault;

constexpr char kDeviceId[] = "00112233445566778899aabbccddeeff";

class Recall : public test_support::BackendFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BackendFixture::SetUp());
    base::SetDeviceIdProvider([] { return std::string(kDeviceId); });
  }
  // The next case finds the program's own time limit and no provider.
  void TearDown() override {
    data::SetRecallTotalTimeoutForTesting(0);
    base::SetDeviceIdProvider({});
  }
  // The same cmd, bid and conditions on every call, so each request body can be rebuilt and
  // compared.
  std::optional<json> Fetch() { return data::FetchQivRecall("SomeCmd", "somebid", json{{"k", {1, 2}}}); }
};

TEST(RecallBody, ByteExactCompactSortedText) {
  // The body is compact, with keys sorted at every level (condition before reqHead, a before z),
  // and a null condition is kept.
  EXPECT_EQ(data::MakeRecallRequestBody("Cmd", "bid", json{{"z", 1}, {"a", nullptr}}, "ID", "G"),
            R"({"condition":{"bid":"bid","listS":{"a":null,"z":1}},)"
            R"("reqHead":{"cmd":"Cmd","expSceneIds":"92403","requestId":"ID","userInfo":{"guid":"G"}}})");
}

TEST_F(Recall, FirstItemFieldWithOnlyTheContentHeaders) {
  test_backend::AddRecallRoute(backend_, test_backend::RecallAnswer(json{{"content", "x"}}));
  EXPECT_EQ(Fetch(), json({{"content", "x"}}));
  // Called twice with no caching: both calls reach the backend.
  EXPECT_EQ(Fetch(), json({{"content", "x"}}));
  const auto requests = backend_.RequestsTo(test_backend::kRecallPath);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.body_problem, "");
    EXPECT_EQ(r.header_problem, "");
    EXPECT_FALSE(r.signature_ok.has_value());  // unsigned
    const json body = json::parse(r.body);
    // Rebuilding the body from the request's own requestId checks every other byte of it.
    EXPECT_EQ(r.body, data::MakeRecallRequestBody("SomeCmd", "somebid", json{{"k", {1, 2}}},
                                                  body["reqHead"]["requestId"], kDeviceId));
    EXPECT_EQ(body["reqHead"]["expSceneIds"], "92403");
    // Exactly the three headers of ours; Host and Accept are libcurl's own.
    std::vector<std::string> ours;
    for (const auto& [name, value] : r.headers) {
      // Only Content- and Kex- headers are collected, so headers added by libcurl itself don't
      // count.
      if (name.starts_with("Content-") || name.starts_with("Kex-")) ours.push_back(name + ": " + value);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Length: " + std::to_string(r.body.size()),
                                              "Content-Type: application/json", "Kex-Access-Businessid: somebid"}));
  }
  // Each call makes a fresh requestId.
  EXPECT_NE(json::parse(requests[0].body)["reqHead"]["requestId"],
            json::parse(requests[1].body)["reqHead"]["requestId"]);
}

// Each answer with its result (the JSON text, or "none") and the log line it
// must leave ("" for none).
struct AnswerCase {
  const char* body;
  const char* result;
  const char* log_line;
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.body; }

class RecallAnswers : public Recall, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RecallAnswers, ResultAndLogLine) {
  const AnswerCase& c = GetParam();
  test_backend::AddRecallRoute(backend_, CannedAnswer(200, c.body));
  test_support::LogCapture log;
  const auto result = Fetch();
  if (std::string(c.result) == "none") {
    EXPECT_FALSE(result) << result->dump();
  } else {
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, json::parse(c.result));
  }
  const auto lines = log.StopAndReadLines();
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    // A line containing " fail" or "exception" counts as a failure line; the case then expects
    // either none or exactly one with the given text.
    if (line.find(" fail") != std::string::npos || line.find("exception") != std::string::npos) {
      failures.push_back(line);
    }
  }
  if (std::string(c.log_line).empty()) {
    EXPECT_TRUE(failures.empty()) << failures.front();
  } else {
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(c.log_line), std::string::npos) << failures[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecallAnswers,
    testing::Values(AnswerCase{R"({"queue":[{"items":[{"fieldS":[1,"a"]}]}],"x":2})", R"([1,"a"])", ""},
                    AnswerCase{"{}", "null", ""}, AnswerCase{R"({"queue":[]})", "null", ""},
                    AnswerCase{R"({"queue":[{"items":[{"other":1}]}]})", "null", ""},
                    AnswerCase{R"({"queue":{}})", "none", "json parse fail, message: "},
                    AnswerCase{R"({"queue":[{"items":{"a":1}}]})", "none", "json parse fail, message: "},
                    AnswerCase{R"({"queue":["text"]})", "none", "json parse fail, message: "},
                    AnswerCase{"[1]", "none", "json parse fail, message: "},
                    AnswerCase{"not json", "none", "json parse fail, message: "}));

TEST_F(Recall, FailedExchangesLogStatusAndError) {
  struct Case {
    Fault fault;
    const char* line;
  };
  test_backend::AddRecallRoute(backend_, test_backend::RecallAnswer(1));
  test_support::LogCapture log;
  // Each fault gives no value and one line holding curl error 0 with the HTTP status; a 200 with
  // an empty body still counts as failed.
  for (const Case& c : {Case{Fault{Fault::Kind::kStatus500}, "curl request fail, error_code: 0, http_code: 500"},
                        Case{Fault{Fault::Kind::kEmpty200}, "curl request fail, error_code: 0, http_code: 200"}}) {
    backend_.SetFault(test_backend::kRecallPath, c.fault);
    EXPECT_FALSE(Fetch());
  }
  backend_.ClearFault(test_backend::kRecallPath);
  // After the fault is cleared the plain answer 1 comes through, and no further failure line is
  // logged.
  EXPECT_EQ(Fetch(), json(1));
  const auto lines = log.StopAndReadLinesWith("curl request fail");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("curl request fail, error_code: 0, http_code: 500"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("curl request fail, error_code: 0, http_code: 200"), std::string::npos) << lines[1];
}

// The request has a limit of its own, so the window's fetch thread cannot
// hang on an answer that keeps trickling in.
TEST_F(Recall, AnAnswerThatNeverEndsIsGivenUp) {
  // A short total limit for this test only; TearDown sets it back to 0.
  data::SetRecallTotalTimeoutForTesting(300);
  test_backend::AddRecallRoute(backend_, test_backend::RecallAnswer(std::string(64, 'x')));
  backend_.SetFault(test_backend::kRecallPath, Fault{Fault::Kind::kTrickle, 200});
  test_support::LogCapture log;
  EXPECT_FALSE(Fetch());
  // libcurl error 28 is its operation-timed-out code, logged exactly once.
  const auto lines = log.StopAndReadLinesWith("curl request fail, error_code: 28,");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
