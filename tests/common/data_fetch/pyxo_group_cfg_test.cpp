/*
 * Tests FetchPyxoGroupCfg, which reads a group number and a join link from the "content" text of a
 * recall answer and falls back to defaults field by field. A parameterised table varies the
 * content and counts two kinds of log lines. The other tests check the recall request for each
 * scene, the silent fallback when the exchange fails, and defaults taken from environment
 * settings. Every case also requires that no join link ever reaches the log.
 */
#include "common/data_fetch/pyxo_group_cfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/backend_fixture.h"
#include "support/log_capture.h"
#include "test_backend/backend_api.h"

namespace {

using nlohmann::json;
using test_backend::CannedAnswer;
using test_backend::Fault;

// Any text in the cases that contains SECRET is there to reveal a logged link.
constexpr char kLink[] = "https://pyxo.example/join?token=SECRET1&number=123456";

class PyxoGroup : public test_support::BackendFixture {};

// The recalled content, the fields the fetch must end with ("default" for
// the built-in value), and how many lines of each kind it logs.
struct ContentCase {
  json answer_field;
  const char* number;
  const char* link;
  int parse_error_lines;
  int refused_link_lines;
};
// gtest prints a failing parameter with this, showing the answer field.
void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.answer_field.dump(); }

class PyxoGroupContent : public PyxoGroup, public testing::WithParamInterface<ContentCase> {};

TEST_P(PyxoGroupContent, FieldsAndLogLines) {
  const ContentCase& c = GetParam();
  test_backend::AddRecallRoute(backend_, test_backend::RecallAnswer(c.answer_field));
  test_support::LogCapture log;
  const data::PyxoGroupCfg config = data::FetchPyxoGroupCfg("");
  const data::PyxoGroupCfg defaults = data::DefaultPyxoGroupCfg();
  // The "default" marker stands for the built-in value, which is read at run time.
  EXPECT_EQ(config.pyxo_number, std::string(c.number) == "default" ? defaults.pyxo_number : c.number);
  EXPECT_EQ(config.pyxo_group_link, std::string(c.link) == "default" ? defaults.pyxo_group_link : c.link);
  const std::string text = log.StopAndRead();
  auto count = [&](const std::string& needle) {
    int n = 0;
    // Each search resumes one past the last hit, so every occurrence is counted.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("FetchPyxoGroupCfg json parse error, "), c.parse_error_lines) << text;
  EXPECT_EQ(count("FetchPyxoGroupCfg join link is not an https URL"), c.refused_link_lines) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << "a join link was logged: " << text;
}

// The content value is itself JSON text: a one-element array holding the group object, dumped to a
// string.
json Content(const json& group) { return json{{"content", json::array({group}).dump()}}; }

// A non-negative number is accepted and truncated (1900.7 gives "1900"). A string or a negative
// number, content that is not an array or not JSON, a missing content key, or a null answer each
// log one parse error and use the defaults. Link checks refuse file, http, an empty host or a
// space with one line while keeping the number. The scheme match ignores case.
INSTANTIATE_TEST_SUITE_P(
    Table, PyxoGroupContent,
    testing::Values(
        ContentCase{Content({{"pyxo_number", 123456}, {"pyxo_group_link", kLink}}), "123456", kLink, 0, 0},
        ContentCase{Content({{"pyxo_number", 1900.7}, {"pyxo_group_link", kLink}}), "1900", kLink, 0, 0},
        // A fault keeps what was read before it.
        ContentCase{Content({{"pyxo_number", 123456}}), "123456", "default", 1, 0},
        ContentCase{Content({{"pyxo_number", "123456"}, {"pyxo_group_link", kLink}}), "default", "default", 1, 0},
        ContentCase{Content({{"pyxo_number", -5}, {"pyxo_group_link", kLink}}), "default", "default", 1, 0},
        ContentCase{json{{"content", json{{"pyxo_number", 1}}.dump()}}, "default", "default", 1, 0},
        ContentCase{json{{"content", "not json"}}, "default", "default", 1, 0},
        ContentCase{json{{"other", 1}}, "default", "default", 1, 0}, ContentCase{json(), "default", "default", 1, 0},
        // Only an https link reaches the user's browser.
        ContentCase{Content({{"pyxo_number", 42}, {"pyxo_group_link", "file:///C:/Windows/SECRET.exe"}}), "42",
                    "default", 0, 1},
        ContentCase{Content({{"pyxo_number", 42}, {"pyxo_group_link", "http://pyxo.example/SECRET"}}), "42",
                    "default", 0, 1},
        ContentCase{Content({{"pyxo_number", 42}, {"pyxo_group_link", "https:///SECRET"}}), "42", "default", 0, 1},
        ContentCase{Content({{"pyxo_number", 42}, {"pyxo_group_link", "https://x/ SECRET"}}), "42", "default", 0, 1},
        ContentCase{Content({{"pyxo_number", 42}, {"pyxo_group_link", "HTTPS://pyxo.example/j"}}), "42",
                    "HTTPS://pyxo.example/j", 0, 0}));

// An empty condition sends the scene "unkown", spelled as the code sends it; any other condition
// is sent as the scene. The error code is always "0", and bid and cmd are fixed.
TEST_F(PyxoGroup, ConditionsNameTheScene) {
  test_backend::AddRecallRoute(backend_, test_backend::PyxoGroupRecallAnswer(7, kLink));
  EXPECT_EQ(data::FetchPyxoGroupCfg("").pyxo_number, "7");
  EXPECT_EQ(data::FetchPyxoGroupCfg("error_card").pyxo_number, "7");
  const auto requests = backend_.RequestsTo(test_backend::kRecallPath);
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> scenes;
  for (const auto& r : requests) {
    EXPECT_EQ(r.body_problem, "");
    EXPECT_EQ(r.header_problem, "");
    const json body = json::parse(r.body);
    EXPECT_EQ(body["condition"]["bid"], "qivpcclient");
    EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
    EXPECT_EQ(body["condition"]["listS"]["error_code"], json({{"repStr", {"0"}}}));
    scenes.push_back(body["condition"]["listS"]["scene"].dump());
  }
  EXPECT_EQ(scenes, (std::vector<std::string>{R"({"repStr":["unkown"]})", R"({"repStr":["error_card"]})"}));
}

TEST_F(PyxoGroup, FailedRequestGivesTheDefaultsWithoutALineOfItsOwn) {
  test_backend::AddRecallRoute(backend_, test_backend::PyxoGroupRecallAnswer(7, kLink));
  // Both a 500 status and a stopped backend must give the defaults with no line naming the
  // function.
  backend_.SetFault(test_backend::kRecallPath, Fault{Fault::Kind::kStatus500});
  test_support::LogCapture log;
  EXPECT_EQ(data::FetchPyxoGroupCfg(""), data::DefaultPyxoGroupCfg());
  backend_.Stop();
  EXPECT_EQ(data::FetchPyxoGroupCfg(""), data::DefaultPyxoGroupCfg());
  const std::string text = log.StopAndRead();
  EXPECT_EQ(text.find("FetchPyxoGroupCfg"), std::string::npos) << text;
}

TEST(PyxoGroupDefaults, BuiltInOrFromTheSettings) {
  unsetenv("PELRIN_PYXO_GROUP_NUMBER");
  unsetenv("PELRIN_PYXO_GROUP_LINK");
  const data::PyxoGroupCfg built_in = data::DefaultPyxoGroupCfg();
  // With neither variable set, the built-in number is nine digits and the link passes the https
  // check.
  EXPECT_EQ(built_in.pyxo_number.size(), 9u);
  EXPECT_EQ(built_in.pyxo_number.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(data::IsHttpsLink(built_in.pyxo_group_link)) << built_in.pyxo_group_link;
  setenv("PELRIN_PYXO_GROUP_NUMBER", "555000111", 1);
  setenv("PELRIN_PYXO_GROUP_LINK", kLink, 1);
  // Setting both variables replaces both built-in values.
  EXPECT_EQ(data::DefaultPyxoGroupCfg(), (data::PyxoGroupCfg{"555000111", kLink}));
}

}  // namespace
