// The report catalogue: key sets, values and element lists of the installer's
// page, install-flow and error events, and the events the lower layers hand
// to base::ReportEvent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/event_sink.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "global_config/global_config.h"
#include "kivoral_report/error_report.h"
#include "kivoral_report/event_sink_bridge.h"
#include "kivoral_report/install_flow_events.h"
#include "kivoral_report/installer_params.h"
#include "kivoral_report/page_events.h"
#include "support/catalogue_capture.h"
#include "support/scoped_global_config.h"

namespace {

using kivoral_report::ReportParams;
using test_support::CapturedEvent;

// The parameters every installer event carries; the first case checks there are nineteen. An
// event's expected key set is this set plus the event's own keys.
const std::set<std::string> kInstallerKeys = {
    "appid",         "pkgname",       "apptype",          "channel_id",         "build_id",
    "installer_version", "ad_recommend_id", "from_source", "new_install",    "exp_id",
    "sdk_product",   "engine_type",   "brand_code",       "disk_strategy",      "is_relate_engine",
    "is_request_envtest", "is_show_progress", "from",     "is_update"};

// Builds an event's expected key set from the installer keys and its own keys. Because it is a
// set, an own key that is also an installer key adds nothing: With({"disk_type"}) has 20 keys, and
// With({"pkgname"}) would still have 19.
std::set<std::string> With(std::initializer_list<const char*> own) {
  std::set<std::string> keys = kInstallerKeys;
  for (const char* key : own) keys.insert(key);
  return keys;
}

// Each case starts from known configuration values, so parameters derived from them (appid,
// disk_strategy, from, engine_type, error_code) can be compared as fixed strings.
class Catalogue : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    g_global_config->source.app_id = "com.example.game";
    g_global_config->source.channel_id = 1234;
    g_global_config->disk_strategy = 3;
    // The install-params case expects is_relate_engine "1" and is_request_envtest "0" with only
    // this flag set.
    g_global_config->ctrl_flags = kCtrlInstallProductEngine;
    // A negative value checks that signed settings pass through unchanged, as "-7".
    g_global_config->from = -7;
    g_global_config->engine_type = 2;
    g_global_config->exit_code = 0;
    // The zero time point counts as "task not started": a quit confirm then reports a duration of
    // "0".
    g_global_config->start_time.store(std::chrono::steady_clock::time_point{});
    // Started last, so nothing reported while the configuration was being filled counts toward the
    // case.
    capture_.Start();
  }

  std::vector<CapturedEvent> Events() { return capture_.Events(); }

  // Stops the reporter before the members are destroyed, so no reporting is left running into the
  // next case.
  void TearDown() override { kivoral_report::Reporter::GetInstance().Shutdown(); }

  // What SetUp sets in the configuration ends with the case; it outlives the
  // capture, whose end still hands the reporter's last events over.
  test_support::ScopedGlobalConfig config_;
  test_support::CatalogueCapture capture_;
};

// ReportDiskConfirm writes the installer parameters into the caller's map, so the caller's
// "pkgname" and "disk_strategy" are overwritten with the configured values. "disk_type", which is
// no installer key, stays as an own key.
TEST_F(Catalogue, InstallerParamsAreNineteenAndReplaceOwnKeys) {
  ReportParams params{{"pkgname", "other"}, {"disk_strategy", "99"}, {"disk_type", "1"}};
  kivoral_report::ReportDiskConfirm(params);
  EXPECT_EQ(params.at("pkgname"), "com.example.game");  // the caller's map keeps them
  kivoral_report::ReportDownloadStart();
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "installer_disk_confirm");
  EXPECT_EQ(events[0].Keys(), With({"disk_type"}));
  const auto& p = events[0].params;
  EXPECT_EQ(kInstallerKeys.size(), 19u);
  EXPECT_EQ(p.at("appid"), "com.example.game");
  EXPECT_EQ(p.at("pkgname"), "com.example.game");
  // The registry's channel id (none stored: 719) replaces the install
  // source's.
  EXPECT_EQ(p.at("channel_id"), "719");
  // The configured 3 wins over the caller's "99".
  EXPECT_EQ(p.at("disk_strategy"), "3");
  EXPECT_EQ(p.at("brand_code"), "0");
  EXPECT_EQ(p.at("is_relate_engine"), "1");
  EXPECT_EQ(p.at("is_request_envtest"), "0");
  EXPECT_EQ(p.at("is_show_progress"), "0");
  EXPECT_EQ(p.at("from"), "-7");
  EXPECT_EQ(p.at("engine_type"), "2");
  EXPECT_EQ(p.at("new_install"), "1");
  // Compared with whatever GetExpId returns, not with a fixed value.
  EXPECT_EQ(p.at("exp_id"), GetExpId());
  EXPECT_EQ(events[1].name, "installer_download_start");
  EXPECT_EQ(events[1].Keys(), kInstallerKeys);
}

// The result follows the error code: 0 gives "0", 102 gives "2", and any other code (1, 107, -1)
// gives "-1". Each call reports exactly one event with the code echoed as error_code.
TEST_F(Catalogue, CompletionResultFollowsTheCode) {
  const std::pair<int, const char*> table[] = {{0, "0"}, {102, "2"}, {1, "-1"}, {107, "-1"}, {-1, "-1"}};
  for (const auto& [code, result] : table) kivoral_report::ReportInstallComplete(code, 25, "");
  kivoral_report::ReportDownloadComplete(102, 7, "user_cancel");
  const auto events = Events();
  ASSERT_EQ(events.size(), std::size(table) + 1);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(events[i].name, "installer_install_complete");
    EXPECT_EQ(events[i].params.at("result"), table[i].second);
    EXPECT_EQ(events[i].params.at("error_code"), std::to_string(table[i].first));
    EXPECT_EQ(events[i].params.at("error_message"), "");
    // An empty error message is still sent as a key with an empty value.
    EXPECT_EQ(events[i].Keys(), With({"error_code", "result", "duration_time", "error_message"}));
  }
  // The download completion uses the same rule: 102 gives result "2", and the duration passed (7)
  // appears unchanged.
  EXPECT_EQ(events.back().name, "installer_download_complete");
  EXPECT_EQ(events.back().params.at("result"), "2");
  EXPECT_EQ(events.back().params.at("duration_time"), "7");
}

TEST_F(Catalogue, FlowEventsCarryTheirOwnKeys) {
  // Reporting a launch that did not succeed gives result, cost and error_code all "0".
  kivoral_report::ReportLaunchStore(false, "kivoral://client/windowActive");
  // 18446744073709551615 is 2^64−1, which read as a signed 64-bit value is −1.
  kivoral_report::ReportComponentDownloadEnd("engine", 1, 18446744073709551615ull, -1, 2, "teemo=1", 40);
  kivoral_report::ReportComponentInstallEnd("engine", 1, -1, 5, "install_error=5", 9);
  // A stage report with begin false is written as begin "0".
  kivoral_report::ReportInstallerStage(4, false, 0, 1200, 0);
  // The package name passed here ("not.the.app") is replaced by the configured app id, as with
  // every installer parameter.
  kivoral_report::ReportInstallToDisk("D:/", true, false, true, "not.the.app", "512");
  // The update exception adds only its "type" key to the installer set.
  kivoral_report::ReportUpdateException(3);
  const auto events = Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].Keys(), With({"result", "protocol", "cost", "error_code"}));
  EXPECT_EQ(events[0].params.at("result"), "0");
  EXPECT_EQ(events[0].params.at("cost"), "0");
  EXPECT_EQ(events[0].params.at("error_code"), "0");
  EXPECT_EQ(events[1].Keys(), With({"component_name", "component_type", "cost_size", "result", "error_code",
                                    "error_message", "cost"}));
  // A size beyond the signed range is written as the signed value the
  // collector reads.
  EXPECT_EQ(events[1].params.at("cost_size"), "-1");
  // The wire escapes "=" in values.
  EXPECT_EQ(events[2].params.at("error_message"), "install_error%3D5");
  EXPECT_EQ(events[3].name, "installer_stage");
  EXPECT_EQ(events[3].Keys(), With({"state", "begin", "type", "duration", "error_code"}));
  EXPECT_EQ(events[3].params.at("begin"), "0");
  EXPECT_EQ(events[4].name, "install_to_disk_event");
  EXPECT_EQ(events[4].params.at("pkgname"), "com.example.game");
  EXPECT_EQ(events[4].params.at("is_recommended_drive_letter"), "1");
  EXPECT_EQ(events[4].params.at("is_current_disk_content_sufficient"), "0");
  EXPECT_EQ(events[5].Keys(), With({"type"}));
}

TEST_F(Catalogue, DialogExposureReportsThreeOrFiveElements) {
  // Exposure events take their error_code from the configured exit code, so every one of them must
  // read "2".
  g_global_config->exit_code = 2;
  kivoral_report::ReportDialogExposure(true, "install_feedback_tip_card", "installing_card");
  kivoral_report::ReportDialogExposure(false, "quit_install_card", "none_card");
  const auto events = Events();
  // An exposure with true yields three "ry_imp" events and one with false yields five "ry_imp_end"
  // events, one per dialog element: 3 + 5 = 8.
  ASSERT_EQ(events.size(), 8u);
  std::vector<std::string> elements;
  for (const auto& e : events) elements.push_back(e.params.at("element_id"));
  EXPECT_EQ(elements, (std::vector<std::string>{"close_btn", "joinpyxo_btn", "forum_btn", "close_btn",
                                                "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"}));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, i < 3 ? "ry_imp" : "ry_imp_end");
    EXPECT_EQ(events[i].Keys(), With({"page_id", "card_id", "element_id", "source_card_id", "error_code"}));
    EXPECT_EQ(events[i].params.at("error_code"), "2");
  }
  EXPECT_EQ(events[0].params.at("source_card_id"), "installing_card");
  EXPECT_EQ(events[0].params.at("page_id"), "popup_install");
}

// Confirm reports how long the task has run in milliseconds; cancel reports no duration at all.
TEST_F(Catalogue, QuitConfirmCarriesTheDurationAndZeroBeforeTheTaskStarted) {
  ReportParams confirm;
  kivoral_report::ReportDialogClick("quit_install_card", "installing_card", "confirm_btn", confirm);
  ReportParams cancel;
  kivoral_report::ReportDialogClick("quit_install_card", "installing_card", "cancel_btn", cancel);
  // Moving the start 5 s back makes the next confirm report at least 5000 ms. The upper bound only
  // leaves room for a slow run.
  g_global_config->start_time = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  ReportParams later;
  kivoral_report::ReportDialogClick("quit_install_card", "installing_card", "confirm_btn", later);
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].params.at("duration_time"), "0");
  EXPECT_EQ(events[1].params.count("duration_time"), 0u);
  EXPECT_GE(std::stoll(events[2].params.at("duration_time")), 5000);
  EXPECT_LT(std::stoll(events[2].params.at("duration_time")), 5000 + 600000);
}

// The custom install card gives five element events without "legacy" or "error_code". The
// installing card gives four, each with duration_time and error_code. Entering a page gives one
// "ry_pgin", for ten in all.
TEST_F(Catalogue, CardListsAndTheirEndOnEachPage) {
  kivoral_report::ReportCustomInstallCardExposure(false);
  kivoral_report::ReportInstallingCardExposure(false);
  kivoral_report::ReportPageIn("install_start_card");
  auto events = Events();
  ASSERT_EQ(events.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].params.count("legacy"), 0u);
    EXPECT_EQ(events[i].params.count("error_code"), 0u);
  }
  EXPECT_EQ(events[1].params.at("setup"), "enable");  // start_menu_option by default
  EXPECT_EQ(events[4].params.at("setup"), "disable");  // ai_launcher_option by default
  for (int i = 5; i < 9; ++i) {
    EXPECT_EQ(events[i].params.at("card_id"), "installing_card");
    EXPECT_EQ(events[i].params.count("duration_time"), 1u);
    EXPECT_EQ(events[i].params.count("error_code"), 1u);
  }
  EXPECT_EQ(events[9].name, "ry_pgin");
  EXPECT_EQ(events[9].Keys(), With({"card_id"}));

  // Restarting the capture keeps the ten events above out of the exposure-end checks.
  capture_.Start();
  // With this setting, the end events are expected on page "popup_sdk_install" and marked legacy
  // "1".
  g_global_config->install_ui = 1;
  // Together these two calls yield five element events, in the order checked below.
  kivoral_report::ReportCardExposureEnd({"install_start_card", true});
  kivoral_report::ReportCardExposureEnd({"custom_install_card", false});
  events = Events();
  std::vector<std::string> elements;
  for (const auto& e : events) {
    elements.push_back(e.params.at("element_id"));
    EXPECT_EQ(e.params.at("page_id"), "popup_sdk_install");
    EXPECT_EQ(e.params.at("legacy"), "1");
  }
  EXPECT_EQ(elements, (std::vector<std::string>{"install_btn", "cancel_btn", "authorize_option", "terms_label",
                                                "close_btn"}));
}

// For error 109, the message is read as a JSON list of device checks. Each known dimension gives
// an "env_check_" key: "1" only when "passed" is true, otherwise "0". A later failure of the same
// check gives "0". A known check with a non-boolean "passed" drops it and every result after it,
// but the results before it are kept.
TEST_F(Catalogue, RefusedDeviceCarriesTheCheckKeys) {
  struct Case {
    const char* detail;
    std::vector<std::pair<const char*, const char*>> keys;
  };
  const Case cases[] = {
      {R"([{"dimension":"system_version","passed":true},{"dimension":"memory","passed":false}])",
       {{"env_check_system_version", "1"}, {"env_check_memory", "0"}}},
      {R"([{"dimension":"memory","passed":false,"required_val":"8"}])", {{"env_check_memory", "0"}}},
      // A result that does not say it passed failed; the architecture counts
      // only under its check name.
      {R"([{"dimension":"architecture","passed":true},{"dimension":"cpu_core"}])",
       {{"env_check_cpu_core", "0"}}},
      {R"([{"dimension":"architecture_check","passed":true},{"dimension":"disk_type","passed":3},{"dimension":"memory","passed":false}])",
       {{"env_check_architecture", "1"}}},
      // "passed" is read only where the dimension has a key: an unknown
      // check's odd value stops nothing.
      {R"([{"dimension":"gpu","passed":1},{"dimension":"memory","passed":true}])", {{"env_check_memory", "1"}}},
      {R"([{"dimension":"memory","passed":true},{"dimension":"memory","passed":false}])", {{"env_check_memory", "0"}}},
      {R"([{"dimension":"cpu_core","passed":true},{"dimension":7}])", {{"env_check_cpu_core", "1"}}},
      {"not json", {}},
      {"", {}},
  };
  // Each case reports one event, including the unparseable ones, which carry only the error keys.
  for (const Case& c : cases) {
    kivoral_report::ErrorReportInfo info;
    info.error_code = 109;
    info.error_message = c.detail;
    kivoral_report::ReportError(info);
  }
  // Code 110 carries the same detail but gets no check keys, so only 109 parses the message. Its
  // four detail codes are written as signed numbers.
  kivoral_report::ErrorReportInfo other;
  other.error_code = 110;
  other.detail_code = {-5, 0, 0, 7};
  other.error_message = cases[0].detail;
  kivoral_report::ReportError(other);

  const auto events = Events();
  ASSERT_EQ(events.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].detail);
    // Every error event carries the error code, four detail codes and three message keys, whether
    // or not they were set.
    std::set<std::string> expected = With({"error_code", "detail_code_0", "detail_code_1", "detail_code_2",
                                           "detail_code_3", "error_message", "error_message_1", "error_message_2"});
    for (const auto& [key, value] : cases[i].keys) {
      expected.insert(key);
      EXPECT_EQ(events[i].params.at(key), value);
    }
    EXPECT_EQ(events[i].name, "ry_error");
    EXPECT_EQ(events[i].Keys(), expected);
    EXPECT_EQ(events[i].params.at("error_message"), cases[i].detail);
  }
  const auto& last = events.back().params;
  EXPECT_EQ(last.count("env_check_system_version"), 0u);
  EXPECT_EQ(last.at("detail_code_0"), "-5");
  EXPECT_EQ(last.at("detail_code_3"), "7");
}

TEST_F(Catalogue, LowerLayerEventsGetTheInstallerParamsUnlessBare) {
  // Bridges base::ReportEvent to the reporter, so lower-layer events get the same parameter
  // handling as the installer's own events.
  kivoral_report::InstallEventSink();
  base::ReportEvent("installer_component_install_start", {{"component_name", "a"}, {"component_type", "3"}});
  base::ReportEvent("installer_crash", {{"crash_code", "11"}});
  base::ReportEvent("ry_error", {{"error_code", "109"}, {"error_message", R"([{"dimension":"memory"}])"}});
  // Clears the sink installed above so it does not stay set for later cases in this process.
  base::SetEventSink({});
  const auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Keys(), With({"component_name", "component_type"}));
  // Only the channel id every event carries; no installer parameters.
  EXPECT_EQ(events[1].Keys(), (std::set<std::string>{"channel_id", "crash_code"}));
  // The memory check says nothing about passing, so it counts as failed.
  EXPECT_EQ(events[2].params.at("env_check_memory"), "0");  // not said to have passed
}

}  // namespace

namespace {

// A stored OAID that is no Base64 of the right length costs only its key's
// value; the event still goes out with every other parameter.
TEST(CatalogueParams, BadOaidGivesAnEmptyValueAndTheEventIsStillSent) {
  // The environment key path written below is read from MultiInst, so it must be initialised
  // first.
  MultiInst::Instance().Init(u"Pelrin");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetEnvKeyPath(), u"VWiDioa", u"@@not-base64"));
  test_support::CatalogueCapture capture;
  capture.Start();
  kivoral_report::ReportDownloadStart();
  const auto events = capture.Events();
  // This test has no fixture, so it stops the reporter itself after the events are read.
  kivoral_report::Reporter::GetInstance().Shutdown();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "installer_download_start");
  EXPECT_EQ(events[0].params.at("win_oaid"), "");
  // With no channel stored in the registry, both channel keys fall back to 719.
  EXPECT_EQ(events[0].params.at("channel_id"), "719");
  EXPECT_EQ(events[0].params.at("media_channel"), "719");
  EXPECT_EQ(events[0].params.at("guid"), events[0].params.at("A3"));
}

}  // namespace
