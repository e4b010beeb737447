// A test binary run whole (all its cases in one process, as a developer
// runs it) gives each case what a process of its own would: a fresh
// environment root and temporary folder, no recorded events, the event sink
// and report catalogue of the start, a layout not yet set up and a logger
// that starts anew (support/test_main.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/event_sink.h"
#include "base/logger.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "layout_fixture.h"
#include "platform/registry.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using layout_test::kBaseKey;

constexpr char16_t kLeftValue[] = u"LeftByAnEarlierCase";

// Each of the two cases checks that it finds nothing, then leaves one of
// each behind; whichever runs second sees what the first left, unless the
// entry point took it away.
class CaseIsolation : public testing::TestWithParam<int> {};

TEST_P(CaseIsolation, FindsNothingAnEarlierCaseLeft) {
  const std::string mark = "case-isolation-mark-" + std::to_string(GetParam());
  const std::string temp = std::getenv("TMPDIR");

  EXPECT_TRUE(std::filesystem::is_empty(temp)) << temp;
  EXPECT_EQ(RegReadString(platform::HKEY_LOCAL_MACHINE, kBaseKey, kLeftValue, u""), u"");
  EXPECT_EQ(MultiInst::Instance().GetKeyPath(0), u"");
  EXPECT_TRUE(base::RecentEvents().empty());
  {
    test_support::LogCapture log;
    LogFormat("{}")(mark);
    const std::string text = log.StopAndRead();
    EXPECT_THAT(text, testing::HasSubstr(mark));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("case-isolation-mark-" + std::to_string(3 - GetParam()))));
  }

  test_support::WriteFile(std::filesystem::path(temp) / "left", "x");
  layout_test::SetString(platform::HKEY_LOCAL_MACHINE, kBaseKey, kLeftValue, u"yes");
  MultiInst::Instance().Init(u"Pelrin");
  base::ReportEvent("left_by_an_earlier_case", {});
  base::SetEventSink([](const std::string&, const base::EventParams&) {});
  Logger::Instance().Start("left_running", std::ios::app);
}

INSTANTIATE_TEST_SUITE_P(TwoCases, CaseIsolation, testing::Values(1, 2));

// The two cases together in one process: CTest runs every case alone,
// where nothing came before.
TEST(CaseIsolationInOneProcess, EachCaseFindsAFreshOne) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(test_support::RunProgram(self, {self, "--gtest_filter=TwoCases/CaseIsolation.*"}), 0);
}

}  // namespace
