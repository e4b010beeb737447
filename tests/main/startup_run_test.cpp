// The program from start-up to exit code, as a child process in an
// environment root of its own against the in-process test backend and
// analytics collector, without a display (headless): the device-condition
// verdict and its three outcomes, the device condition recorded in the
// registry, the process stage reported at both ends, a second installer
// refused while the first runs, and the crash filter.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/sanitizer_logs.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/backend_api.h"
#include "test_backend/collector.h"
#include "test_backend/endless_head_server.h"
#include "test_backend/loopback_listener.h"
#include "test_backend/test_backend.h"
#include "test_backend/tls_hang_up_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

// One run of a sanitized build while the machine runs twice its cores' worth
// of other work; only a hang comes near it.
constexpr std::chrono::milliseconds kRunMs{180000};

// Ends the run by a stop signal; its exit code (-1 when it did not end
// within `bound`: it is killed then). The time from the signal to the end is
// printed for the record: a stop the way out cannot reach shows as its last
// resort's log line instead of the exit code's, or as no end at all.
int SignalAndRecordTheEnd(ChildProcess& run, std::chrono::milliseconds bound = kRunMs) {
  const auto signalled = std::chrono::steady_clock::now();
  const int exit_code = run.Signal(SIGTERM) ? run.Wait(bound) : -1;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::printf("signal to exit: %lld ms\n", static_cast<long long>(took.count()));
  if (exit_code == -1) {
    std::printf("no end within %lld ms of the signal: killed\n", static_cast<long long>(bound.count()));
    run.Kill();
  }
  return exit_code;
}

std::string DeviceConditionBody(int satisfied, const std::string& check_result) {
  return R"({"satisfied":)" + std::to_string(satisfied) + R"(,"check_result":)" + check_result + "}";
}

const char kMemoryFailed[] = R"([{"dimension":"memory","passed":false,"required_val":"4096GB"},)"
                             R"({"dimension":"cpu_core","passed":true,"required_val":"2"}])";
const char kMemoryFailedNumeric[] = R"([{"dimension":"memory","passed":false,"required_val":16}])";

using Params = std::map<std::string, std::string>;

class StartupRun : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "winroot";
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    setenv("PELRIN_TESTING_UPDATE_RETRY_MS", "10", 1);
    // Headless: no desktop to show windows or cards on.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PELRIN_TESTING_CRASH");
    // The tests read the last events of a run (a crash's, the shut-down's):
    // a loaded machine must not push them past the program's own 2-s
    // limits into the next run.
    setenv("PELRIN_TESTING_REPORT_WAIT_MS", "30000", 1);
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
    setenv("PELRIN_BACKEND_URL", backend_.BaseUrl().c_str(), 1);
    ASSERT_TRUE(collector_.Start());
    setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector_.port())).c_str(), 1);
  }

  // The backend's answers may still read the collector (a hook waiting for
  // events): they end before the collector goes.
  void TearDown() override {
    tearing_down_ = true;
    backend_.Stop();
  }

  static std::string PrivateKey() {
    return test_support::ReadFile(fs::path(PELRIN_SOURCE_DIR) / "tools/test_backend/keys/analytics_rsa_private.pem");
  }

  static std::vector<std::string> Args() { return {"--force-channel", "123", "--from", "2"}; }

  int Run(const std::vector<std::string>& args = Args()) {
    ChildProcess run(PELRIN_INSTALL, args);
    return run.Wait(kRunMs);
  }

  // The program on `display`, its device condition allowing the task, held
  // at `point`, a pause of start-up on a display (PELRIN_TESTING_PAUSE_AT):
  // "font_load", its font loader at its first font (the display open, no
  // window made yet) until a stop signal or the pause's end, or
  // "display_connection", its first connection to the display (accepted, no
  // request sent) until the server's end shows there; `paused` exists once
  // it is held there. Its sanitizer reports go to `reports`.
  ChildProcess StartHeldOnTheDisplayAt(const char* point, const test_support::PrivateDisplay& display,
                                       const fs::path& paused, const fs::path& reports) {
    test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
    fs::create_directories(reports);
    test_support::ScopedSetting on_display("DISPLAY", display.name());
    test_support::ScopedSetting no_bus("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus());
    test_support::ScopedSetting pause_at("PELRIN_TESTING_PAUSE_AT", point);
    test_support::ScopedSetting pause_file("PELRIN_TESTING_PAUSE_FILE", paused.string());
    test_support::SanitizerLogs sanitizer_logs(reports);
    return ChildProcess(PELRIN_INSTALL, Args());
  }

  // Whether `run` got to its pause (`paused` made) before it ended.
  bool HeldAtItsPause(ChildProcess& run, const fs::path& paused) {
    (void)test_support::WaitFor([&] { return fs::exists(paused) || run.Wait(std::chrono::milliseconds(0)) != -1; },
                                kRunMs);
    return fs::exists(paused);
  }

  std::string Log() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->path().filename() == "pelrin_install.log") return test_support::ReadFile(it->path());
    }
    return {};
  }

  // Font folders the program left in the environment (it removes its own at
  // shut-down).
  std::vector<fs::path> FontFolders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->path().filename().string().starts_with("PelrinInstallerFonts_")) out.push_back(it->path());
    }
    return out;
  }

  static std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  std::string Export(const std::string& key) const {
    std::string out;
    test_support::RunCommand(std::string("'") + REG_TOOL + "' --root '" + root_.string() + "' export '" + key + "'",
                             &out);
    return out;
  }

  // Every event the collector decoded, in arrival order, with its parameters.
  std::vector<std::pair<std::string, Params>> Events() const {
    std::vector<std::pair<std::string, Params>> out;
    for (const auto& request : collector_.Requests()) {
      for (const auto& event : request.events) {
        out.emplace_back(event.event_code, Params(event.params.begin(), event.params.end()));
      }
    }
    return out;
  }

  std::vector<Params> EventsNamed(const std::string& name) const {
    std::vector<Params> out;
    for (const auto& [code, params] : Events()) {
      if (code == name) out.push_back(params);
    }
    return out;
  }

  // The process stage's begin and end (state 0), in that order. Ordered by
  // the time each was made: the reporter's uploads run on several threads,
  // so two events may reach the collector in either order.
  void ExpectProcessStageAtBothEnds() const {
    std::vector<std::pair<std::int64_t, std::string>> stage;
    for (const auto& request : collector_.Requests()) {
      for (const auto& event : request.events) {
        const Params p(event.params.begin(), event.params.end());
        if (event.event_code == "installer_stage" && p.count("state") != 0 && p.at("state") == "0") {
          stage.emplace_back(event.event_time, p.at("begin"));
        }
      }
    }
    std::stable_sort(stage.begin(), stage.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> begins;
    for (const auto& [time, begin] : stage) begins.push_back(begin);
    EXPECT_EQ(begins, (std::vector<std::string>{"1", "0"}));
  }

  // The lines `pid` logged, in order.
  std::string LinesOf(pid_t pid) const {
    const std::string tag = "." + std::to_string(pid) + "]";
    const std::string log = Log();
    std::string lines;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find(tag) != std::string::npos) lines += line + "\n";
      at = end + 1;
    }
    return lines;
  }

  // The time of day (ms) of the first of `lines` that holds `part`, read
  // from its "[MM-DD hh:mm:ss.mmm]" opening; none without such a line.
  static std::optional<std::int64_t> LoggedAtMs(const std::string& lines, const std::string& part) {
    static const std::regex opening(R"(^\[\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d\d\d)\])");
    for (std::size_t at = 0; at < lines.size();) {
      std::size_t end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      const std::string line = lines.substr(at, end - at);
      std::smatch m;
      if (line.find(part) != std::string::npos && std::regex_search(line, m, opening)) {
        return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
      }
      at = end + 1;
    }
    return std::nullopt;
  }

  // Runs the program with the crash setting `kind`; the shell's status (128
  // plus the signal it died of).
  int Crash(const std::string& kind) const {
    return test_support::RunCommand("PELRIN_TESTING_CRASH=" + kind + " '" + std::string(PELRIN_INSTALL) + "' " +
                                    "--force-channel 123 --from 2 >/dev/null 2>&1");
  }

  // The parameter `key` of each `event_code` event in the analytics store,
  // one a line, in order ("" for none).
  std::string StoredEventParams(const std::string& event_code, const std::string& key) const {
    fs::path store;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("vr_") && name.ends_with("_0e.db")) store = it->path();
    }
    if (store.empty()) return "no store";
    std::string stored;
    test_support::RunCommand("sqlite3 -cmd '.timeout 10000' '" + store.string() +
                                 "' \"SELECT json_extract(CAST(event_content AS TEXT), '$." + key +
                                 "') FROM virelo_events WHERE event_code = '" + event_code + "' ORDER BY 1\"",
                             &stored);
    return stored;
  }

  // The "type" of each "installer_crash" event in the analytics store, one a
  // line, in order ("" for none).
  std::string StoredCrashTypes() const { return StoredEventParams("installer_crash", "type"); }

  // The "type" of each "installer_crash" event the collector got, in order.
  std::vector<std::string> CrashTypesArrived() const {
    std::vector<std::string> types;
    for (const Params& p : EventsNamed("installer_crash")) types.push_back(p.at("type"));
    std::sort(types.begin(), types.end());
    return types;
  }

  // The runs' collector is a loopback port that refuses every connection
  // for the rest of the test (nothing else can take it meanwhile).
  bool PointAtADownCollector() {
    int port = 0;
    down_collector_.fd = test_backend::RefusingLoopbackPort(&port);
    if (down_collector_.fd < 0) return false;
    setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    return true;
  }

  // A run after a crash that waits for its verdict until the crash's two
  // events arrived (the run sends what it finds in the store), then ends as
  // a network error.
  void RunUntilTheCrashEventsArrived() {
    backend_.AddHookedRoute("POST", test_backend::kDeviceConditionPath,
                            test_backend::CannedAnswer(200, DeviceConditionBody(-1, "[]")), [this](const auto&) {
                              (void)test_support::WaitFor(
                                  [this] { return tearing_down_ || EventsNamed("installer_crash").size() >= 2; },
                                  std::chrono::seconds(60));
                            });
    EXPECT_EQ(Run(), 110) << Log();
  }

  // Every setting the fixture or a test changes, put back after the test.
  test_support::KeptRunSettings kept_run_settings_;
  test_support::ScopedSetting kept_settings_[4]{
      test_support::ScopedSetting{"PELRIN_TESTING_CRASH"},
      test_support::ScopedSetting{"PELRIN_TESTING_PAUSE_AT"},
      test_support::ScopedSetting{"PELRIN_TESTING_PAUSE_FILE"},
      test_support::ScopedSetting{"PELRIN_TESTING_STOP_LIMIT_MS"},
  };
  test_support::TempDir scratch_{"startup-run"};
  fs::path root_;
  test_backend::Collector collector_{PrivateKey()};
  struct RefusingPort {
    int fd = -1;
    ~RefusingPort() {
      if (fd >= 0) ::close(fd);
    }
  } down_collector_;
  std::atomic<bool> tearing_down_{false};
};

struct RefusalCase {
  const char* name;
  int satisfied;
  const char* check_result;
  int exit_code;
  const char* log_line;
  const char* card_line;
  // Keys of the "ry_error" the refusal reports beside error_code.
  std::map<std::string, std::string> error_keys;
};

// CTest names the cases by what these print.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public StartupRun, public testing::WithParamInterface<RefusalCase> {};

// A refused device ends with the refusal's code, reports it, shows nothing
// when there is no display, and never starts an install.
TEST_P(Refusal, EndsWithItsCodeAndReportsIt) {
  const RefusalCase& c = GetParam();
  test_backend::AddDeviceConditionRoute(backend_,
                                        test_backend::CannedAnswer(200, DeviceConditionBody(c.satisfied, c.check_result)));
  EXPECT_EQ(Run(), c.exit_code) << Log();

  const std::string log = Log();
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  EXPECT_NE(log.find(c.card_line), std::string::npos) << log;
  EXPECT_EQ(log.find("NotifyStart"), std::string::npos) << "an install started";
  const std::vector<Params> errors = EventsNamed("ry_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("error_code"), std::to_string(c.exit_code));
  for (const auto& [key, value] : c.error_keys) EXPECT_EQ(errors[0].at(key), value) << key;
  ExpectProcessStageAtBothEnds();
  // Nothing is recorded for a window that never ran.
  EXPECT_EQ(Export("HKCU\\Software\\Velmora\\Pelrin\\Settings").find("DeviceCondition"), std::string::npos);
  // The device id is recorded as "svid" in both hives (an install that
  // fails takes the product's keys back, so a run without one shows it).
  const std::string machine_env = Export("HKLM\\SOFTWARE\\Velmora\\Pelrin\\Env");
  const std::string user_env = Export("HKCU\\SOFTWARE\\Velmora\\Pelrin\\Env");
  const auto svid = machine_env.find("\"svid\"=\"");
  ASSERT_NE(svid, std::string::npos) << machine_env;
  const std::string line = machine_env.substr(svid, machine_env.find('\n', svid) - svid);
  EXPECT_EQ(line.size(), std::string("\"svid\"=\"\"").size() + 32) << line;
  EXPECT_NE(user_env.find(line), std::string::npos) << user_env;
}


INSTANTIATE_TEST_SUITE_P(
    Verdicts, Refusal,
    testing::Values(
        RefusalCase{"NetworkError", -1, "[]", 110, "pelrin env detect network error before event loop",
                    "no display, card pelrin_network_error_card not shown: 网络异常，请检查网络后重试",
                    {{"error_message", ""}}},
        RefusalCase{"NotAllowed", 0, kMemoryFailed, 109, "pelrin env detect not allowed before event loop",
                    "no display, card pelrin_not_allow_card not shown: 内存：≥4096GB  <c #95614E>本机 ",
                    {{"error_message", kMemoryFailed}, {"env_check_memory", "0"}, {"env_check_cpu_core", "1"}}},
        // The check sends the memory requirement as a number.
        RefusalCase{"NotAllowedNumericRequirement", 0, kMemoryFailedNumeric, 109,
                    "pelrin env detect not allowed before event loop",
                    "no display, card pelrin_not_allow_card not shown: 内存：≥16  <c #95614E>本机 ",
                    {{"error_message", kMemoryFailedNumeric}, {"env_check_memory", "0"}}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// With a display the refusal shows its card and waits for the user; closing
// it ends the run with the refusal's code.
TEST_F(StartupRun, NotAllowedCardIsShownOnADisplayUntilClosed) {
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(0, kMemoryFailed)));
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
  ChildProcess run(PELRIN_INSTALL, Args());
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  platform::HWND card = nullptr;
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return (card = platform::FindWindowW(u"pelrin_simple_messagebox", nullptr)) != nullptr; }, kRunMs))
      << Log();
  // Still waiting for the user.
  EXPECT_EQ(run.Wait(std::chrono::milliseconds(0)), -1);
  EXPECT_TRUE(EventsNamed("ry_error").empty());
  constexpr platform::UINT kClose = 0x0010;  // WM_CLOSE with the confirm's result
  ASSERT_TRUE(platform::PostMessageW(card, kClose, 1, 0));
  EXPECT_EQ(run.Wait(kRunMs), 109) << Log();
  ASSERT_EQ(EventsNamed("ry_error").size(), 1u);
  const std::string log = Log();
  EXPECT_EQ(log.find("card pelrin_not_allow_card not shown"), std::string::npos);
  // The card's text was drawn with the embedded fonts, taken back at the end.
  EXPECT_EQ(CountOf(log, "embedded_font: AddFontResourceExW ok"), 3u) << log;
  EXPECT_EQ(FontFolders(), std::vector<fs::path>{});
}

// A device that may run the product gets the install (here without a
// component list, so it ends with 1), and the condition is recorded.
TEST_F(StartupRun, AllowedDeviceRunsTheInstallAndRecordsTheCondition) {
  const std::string detail = R"([{"dimension":"memory","passed":false,"required_val":"16GB"}])";
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(2, detail)));
  EXPECT_EQ(Run(), 1) << Log();

  const std::string log = Log();
  EXPECT_NE(log.find("not install pelrin"), std::string::npos);
  EXPECT_NE(log.find("NotifyStart"), std::string::npos);
  EXPECT_NE(log.find("saved device condition to registry: 2 (original: 2)"), std::string::npos) << log;
  // Nothing is drawn without a display: no fonts written or registered.
  EXPECT_NE(log.find("no desktop display; embedded fonts not loaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("embedded_font:"), std::string::npos) << log;
  const std::string settings = Export("HKCU\\Software\\Velmora\\Pelrin\\Settings");
  EXPECT_NE(settings.find("\"DeviceCondition\"=dword:00000002"), std::string::npos) << settings;
  EXPECT_NE(settings.find(R"("DeviceConditionCheckResult"="[{\"dimension\":\"memory\",\"passed\":false,)"
                          R"(\"required_val\":\"16GB\"}]")"),
            std::string::npos)
      << settings;
  ExpectProcessStageAtBothEnds();
  const std::vector<Params> env_status = EventsNamed("env_status");
  ASSERT_EQ(env_status.size(), 1u);
  EXPECT_EQ(env_status[0].at("source"), "PelrinInstaller.exe");
  for (const char* key : {"hyperv_state", "vt_state", "vt_support", "ept_state", "base_board_vendor"}) {
    EXPECT_EQ(env_status[0].count(key), 1u) << key;
  }
  // The program's firewall rule is gone with it.
  std::string rules;
  test_support::RunCommand("sqlite3 -cmd '.timeout 10000' '" + (root_ / "firewall/rules.db").string() + "' 'SELECT count(*) FROM rules'",
                           &rules);
  EXPECT_EQ(rules, "0\n");
}

// The firewall rules the environment still holds, one name a line.
std::string FirewallRules(const fs::path& root) {
  std::string rules;
  test_support::RunCommand("sqlite3 -cmd '.timeout 10000' '" + (root / "firewall/rules.db").string() +
                               "' 'SELECT name FROM rules'",
                           &rules);
  return rules;
}

// On a display a stop while the embedded fonts load gives their loading up:
// the font the loader's worker is busy with (here a pause that lasts until
// the stop) is not waited for beyond its own end, no further font is
// loaded, and the run ends as cancelled through its shut-down, which takes
// back what was written.
TEST_F(StartupRun, StopWhileTheFontsLoadLeavesThemOut) {
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  const fs::path paused = scratch_.path() / "paused";
  const fs::path reports = scratch_.path() / "sanitizer";
  ChildProcess run = StartHeldOnTheDisplayAt("font_load", display, paused, reports);
  ASSERT_TRUE(HeldAtItsPause(run, paused)) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_EQ(test_support::SanitizerReports(reports), "");

  const std::string log = Log();
  const std::size_t stopped = log.find("embedded_font: stopped while the fonts load");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_NE(log.find("stop signal before the task: not started", stopped), std::string::npos) << log;
  EXPECT_NE(log.find("log end", stopped), std::string::npos) << log;
  EXPECT_EQ(log.find("embedded_font: AddFontResourceExW"), std::string::npos) << log;
  EXPECT_EQ(FontFolders(), std::vector<fs::path>{});
  EXPECT_EQ(FirewallRules(root_), "");
}

// The X server ends while the window is made: the font loader is held at
// its first font (the display open, the window not made yet), the server
// killed there, and the window then made on a display that is gone. No
// connection of the program ends the process from inside Xlib: the window
// runs headless, is told of the loss as any window is, and the run ends as
// cancelled before its task, through its shut-down, with its exit code
// logged and the background work waited for.
TEST_F(StartupRun, DisplayGoneWhileTheWindowIsMadeEndsAsCancelled) {
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  const fs::path paused = scratch_.path() / "paused";
  const fs::path reports = scratch_.path() / "sanitizer";
  ChildProcess run = StartHeldOnTheDisplayAt("font_load", display, paused, reports);
  ASSERT_TRUE(HeldAtItsPause(run, paused)) << Log();
  display.Kill();
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_EQ(test_support::SanitizerReports(reports), "");

  const std::string log = Log();
  const std::size_t lost = log.find("ui: the connection to the display was lost");
  ASSERT_NE(lost, std::string::npos) << log;
  EXPECT_NE(log.find("exit code 102", lost), std::string::npos) << log;
  EXPECT_NE(log.find("log end", lost), std::string::npos) << log;
  EXPECT_EQ(FontFolders(), std::vector<fs::path>{});
  EXPECT_EQ(FirewallRules(root_), "");
}

// A stop signal while the window is made on a display whose server was
// stopped (a frozen session): the font loader is held at its first font
// (the display open, the window not made yet), the server stopped there,
// and the stop then lets the run go on to make its window, where every
// request waits for the stopped server. The way out takes the server that
// does not answer as gone: the run ends as cancelled before its task,
// within its own bounds, through its shut-down, with its exit code logged.
TEST_F(StartupRun, StopWhileTheWindowIsMadeOnAStoppedDisplayEndsAsCancelled) {
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  const fs::path paused = scratch_.path() / "paused";
  const fs::path reports = scratch_.path() / "sanitizer";
  ChildProcess run = StartHeldOnTheDisplayAt("font_load", display, paused, reports);
  ASSERT_TRUE(HeldAtItsPause(run, paused)) << Log();
  ASSERT_TRUE(display.Stop());
  EXPECT_EQ(SignalAndRecordTheEnd(run, test_support::kStopWithTheServerStoppedMs), 102) << Log();
  EXPECT_EQ(test_support::SanitizerReports(reports), "");

  const std::string log = Log();
  const std::size_t signalled = log.find("signal 15:");
  ASSERT_NE(signalled, std::string::npos) << log;
  EXPECT_NE(log.find("exit code 102", signalled), std::string::npos) << log;
  EXPECT_NE(log.find("log end", signalled), std::string::npos) << log;
  EXPECT_EQ(log.find("the shut-down did not begin"), std::string::npos) << log;
  EXPECT_EQ(FontFolders(), std::vector<fs::path>{});
  EXPECT_EQ(FirewallRules(root_), "");
}

// The X server ends while the program opens its first connection to it
// (at start-up, before the log exists: the server has accepted the
// connection, and the program is held before its first request). No
// connection of the program ends the process from inside an X library: a
// display whose server ends while it opens is one that cannot be opened, for
// the rest of the run (its number may soon be another server's), so the
// run goes on headless to its task's own end (here without a component
// list: 1), through its shut-down, with its exit code logged.
TEST_F(StartupRun, DisplayGoneWhileItsFirstConnectionOpensRunsHeadless) {
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  const fs::path paused = scratch_.path() / "paused";
  const fs::path reports = scratch_.path() / "sanitizer";
  ChildProcess run = StartHeldOnTheDisplayAt("display_connection", display, paused, reports);
  ASSERT_TRUE(HeldAtItsPause(run, paused)) << Log();
  display.Kill();
  EXPECT_EQ(run.Wait(kRunMs), 1) << Log();
  EXPECT_EQ(test_support::SanitizerReports(reports), "");

  const std::string log = Log();
  const std::size_t headless =
      log.find("ui: the display " + display.name() + " cannot be opened; windows run headless");
  ASSERT_NE(headless, std::string::npos) << log;
  EXPECT_NE(log.find("NotifyStart", headless), std::string::npos) << log;
  EXPECT_NE(log.find("exit code 1", headless), std::string::npos) << log;
  EXPECT_NE(log.find("log end", headless), std::string::npos) << log;
  EXPECT_EQ(log.find("embedded_font:"), std::string::npos) << log;
  EXPECT_EQ(FontFolders(), std::vector<fs::path>{});
  EXPECT_EQ(FirewallRules(root_), "");
}

struct StopCase {
  const char* point;  // where the run pauses for the signal (PELRIN_TESTING_PAUSE_AT)
  int exit_code;
  const char* signalled;  // the log line that shows the signal was taken
  // Whether the device condition came before the stop (and is recorded).
  bool verdict_came;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.point; }

class StopSignal : public StartupRun, public testing::WithParamInterface<StopCase> {};

// A stop signal at any point of the way out, from the program's start
// (before its stop handling is set up: the signal waits for it) through the
// moment the device condition allowed the task to the start of shut-down,
// never ends the process from the signal: the run leaves through its shut-down, with the
// task's result (cancelled when no task ran yet), the exit code and the
// log's end written, the device condition recorded when it came before the
// stop (a stop at the start ends its request: no verdict, and no network
// failure shown for it) and the program's firewall rule removed.
TEST_P(StopSignal, EndsThroughTheShutDown) {
  const StopCase& stop = GetParam();
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const fs::path paused = scratch_.path() / "paused";
  setenv("PELRIN_TESTING_PAUSE_AT", stop.point, 1);
  setenv("PELRIN_TESTING_PAUSE_FILE", paused.c_str(), 1);
  ChildProcess run(PELRIN_INSTALL, Args());
  unsetenv("PELRIN_TESTING_PAUSE_AT");
  unsetenv("PELRIN_TESTING_PAUSE_FILE");
  ASSERT_TRUE(HeldAtItsPause(run, paused)) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kRunMs), stop.exit_code) << Log();

  const std::string log = Log();
  const std::size_t signalled = log.find(stop.signalled);
  ASSERT_NE(signalled, std::string::npos) << log;
  EXPECT_NE(log.find("exit code " + std::to_string(stop.exit_code)), std::string::npos) << log;
  EXPECT_NE(log.find("log end", signalled), std::string::npos) << log;
  const std::string settings = Export("HKCU\\Software\\Velmora\\Pelrin\\Settings");
  if (stop.verdict_came) {
    EXPECT_NE(settings.find("\"DeviceCondition\"=dword:00000001"), std::string::npos) << settings;
  } else {
    EXPECT_EQ(settings.find("\"DeviceCondition\""), std::string::npos) << settings;
    EXPECT_NE(log.find("device condition request stopped: no verdict"), std::string::npos) << log;
    EXPECT_EQ(log.find("network error"), std::string::npos) << log;
  }
  EXPECT_EQ(FirewallRules(root_), "");
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPointOfTheWayOut, StopSignal,
    testing::Values(
        // Taken before the log began, the signal shows as the task not started.
        StopCase{"program_start", 102, "stop signal before the task: not started", false},
        StopCase{"before_task", 102, "signal 15:", true},  // the task never starts: cancelled
        StopCase{"task_over", 1, "signal 15:", true},      // the task's own result (no component list here)
        StopCase{"shut_down", 1, "signal 15:", true}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.point); });

// A stop while the device-condition request's second back end waits for a
// head that trickles in (the first back end refused: its connection closed
// unanswered) ends that request at once: the run leaves through its
// shut-down long before the request's own limits (a low-speed window per
// attempt, three attempts) would have ended it.
TEST_F(StartupRun, StopEndsADeviceConditionRequestThatMeetsATrickledHead) {
  // Far less than the request's own limits, far more than a shut-down takes.
  constexpr std::chrono::seconds kStopLimit{60};
  test_backend::EndlessHeadServer server;
  server.set_byte_interval(std::chrono::milliseconds(200));
  server.set_close_signed(true);
  ASSERT_TRUE(server.Start());
  setenv("PELRIN_BACKEND_URL", server.BaseUrl().c_str(), 1);
  ChildProcess run(PELRIN_INSTALL, Args());
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return server.answers() > 0 || run.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs));
  ASSERT_GT(server.answers(), 0) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kStopLimit), 102) << Log();  // cancelled before the task
  const std::string log = Log();
  const std::size_t signalled = log.find("signal 15: stopping the run");
  ASSERT_NE(signalled, std::string::npos) << log;
  EXPECT_NE(log.find("exit code 102", signalled), std::string::npos) << log;
  EXPECT_NE(log.find("log end", signalled), std::string::npos) << log;
  EXPECT_EQ(FirewallRules(root_), "");
}

// A second installer started while the first runs is refused: it reports
// 101, asks the first's window to come forward and ends with 0, and leaves
// the first's firewall rule and resources alone.
TEST_F(StartupRun, SecondInstallerIsRefusedWhileTheFirstRuns) {
  // The first waits for its verdict until the test lets the answer go (the
  // second's request, which its exit waits for, is answered at once).
  std::atomic<bool> answer{false};
  std::atomic<int> requests{0};
  backend_.AddHookedRoute("POST", test_backend::kDeviceConditionPath,
                          test_backend::CannedAnswer(200, DeviceConditionBody(-1, "[]")),
                          [&answer, &requests](const auto&) {
                            if (requests++ != 0) return;
                            (void)test_support::WaitFor([&answer] { return answer.load(); }, kRunMs);
                          });
  ChildProcess first(PELRIN_INSTALL, Args());
  // Its window exists once start-up is over and the verdict is awaited.
  ASSERT_TRUE(test_support::WaitFor(
      [] { return platform::FindWindowW(u"pelrin_install", nullptr) != nullptr; }, kRunMs))
      << Log();
  std::error_code ec;
  fs::path kept;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it); it.increment(ec)) {
    if (it->path().filename() == "Pelrin" && it->path().parent_path().filename() == "Velmora" &&
        it->path().string().find("Temp") != std::string::npos) {
      kept = it->path() / "install-resources" / "carousel.png";
      break;
    }
  }
  ASSERT_FALSE(kept.empty());
  fs::create_directories(kept.parent_path());
  test_support::WriteFile(kept, "in use");

  ChildProcess second(PELRIN_INSTALL, Args());
  EXPECT_EQ(second.Wait(kRunMs), 0) << Log();
  const std::string tag = "." + std::to_string(first.pid()) + "][";
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return Log().find(tag + "ServeWindow]: installer window asked to show") != std::string::npos; }, kRunMs))
      << Log();
  std::string rules;
  test_support::RunCommand(
      "sqlite3 -cmd '.timeout 10000' '" + (root_ / "firewall/rules.db").string() + "' \"SELECT name FROM rules\"", &rules);
  EXPECT_EQ(rules, "Pelrin Installer\n");
  EXPECT_EQ(test_support::ReadFile(kept), "in use");

  answer = true;
  EXPECT_EQ(first.Wait(kRunMs), 110) << Log();
  std::vector<std::string> codes;
  for (const Params& p : EventsNamed("ry_error")) codes.push_back(p.at("error_code"));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"101", "110"}));
  EXPECT_NE(Log().find("no display, card existing_install_card not shown"), std::string::npos);
}

// Refused second installers, one after the other, beside a first paused
// before its task, with the collector down: the receiver of each second
// sleeps on the same channel as the first's, and the stop of the second's
// messaging layer wakes the first's as well. The first's may not take the
// second's wake-up: then the second's shut-down would sit out the rest of
// its receive slice, here a minute (on the product's own slice such a run
// took 2 s instead of a few hundred milliseconds). So each second goes from
// its refusal to its log's end in far less than the slice, as long as a
// shut-down takes on a loaded machine.
TEST_F(StartupRun, RefusedSecondsBesideAPausedFirstNeverSitOutTheirReceiveSlice) {
  constexpr std::int64_t kSliceMs = 60000;
  constexpr std::int64_t kLimitMs = 20000;
  const test_support::ScopedSetting slice("PELRIN_TESTING_IPC_RECEIVE_SLICE_MS", std::to_string(kSliceMs));
  constexpr int kSeconds = 8;
  // Seconds start only this long into the first's pause (which lasts at
  // most 60 s): each one is over well before the pause is.
  constexpr auto kStartSecondsFor = std::chrono::seconds(30);
  ASSERT_TRUE(PointAtADownCollector());
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const fs::path paused = scratch_.path() / "paused";
  setenv("PELRIN_TESTING_PAUSE_AT", "before_task", 1);
  setenv("PELRIN_TESTING_PAUSE_FILE", paused.c_str(), 1);
  ChildProcess first(PELRIN_INSTALL, Args());
  unsetenv("PELRIN_TESTING_PAUSE_AT");
  unsetenv("PELRIN_TESTING_PAUSE_FILE");
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return fs::exists(paused) || first.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs));
  ASSERT_TRUE(fs::exists(paused)) << Log();
  const auto paused_at = std::chrono::steady_clock::now();
  std::vector<std::int64_t> took;
  for (int i = 0; i < kSeconds && std::chrono::steady_clock::now() - paused_at < kStartSecondsFor; ++i) {
    SCOPED_TRACE("second " + std::to_string(i));
    ChildProcess second(PELRIN_INSTALL, Args());
    ASSERT_EQ(second.Wait(kRunMs), 0) << Log();
    const std::string lines = LinesOf(second.pid());
    const auto refused = LoggedAtMs(lines, "another installer is running");
    const auto log_end = LoggedAtMs(lines, "log end");
    ASSERT_TRUE(refused && log_end) << lines;
    // Also over midnight.
    const std::int64_t took_ms = (*log_end - *refused + 86400000) % 86400000;
    took.push_back(took_ms);
    EXPECT_LT(took_ms, kLimitMs) << lines;
  }
  std::string taken;
  for (const std::int64_t ms : took) taken += std::to_string(ms) + " ms ";
  std::cout << "refused seconds, refusal to log end: " << taken << "\n";
  // Still paused: every second met it there.
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(0)), -1) << Log();
  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_NE(first.Wait(kRunMs), -1) << Log();
}

// The crash filter is in place once start-up is over: a crash is reported
// as "installer_crash" (seen in the reporter's debug trace on standard
// error, which the product's debug switch turns on; the process dies before
// its events could be uploaded) and the process still dies of its signal.
TEST_F(StartupRun, CrashAfterStartUpIsReported) {
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  ASSERT_EQ(test_support::RunCommand(std::string("'") + REG_TOOL + "' --root '" + root_.string() +
                                     "' add 'HKLM\\SOFTWARE\\Velmora\\Pelrin' /v DEV_enable_virelo_debug "
                                     "/t REG_QWORD /d 1 /f >/dev/null"),
            0);
  const fs::path trace = scratch_.path() / "stderr.txt";
  const int status = test_support::RunCommand("PELRIN_TESTING_CRASH=abort '" + std::string(PELRIN_INSTALL) + "' " +
                                              "--force-channel 123 --from 2 2>'" + trace.string() + "' >/dev/null");
  EXPECT_EQ(status, 128 + SIGABRT) << Log();
  const std::string events = test_support::ReadFile(trace);
  EXPECT_NE(events.find("[VireloReportLog][Event]installer_crash, [Param]{"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("code":"1073741845")"), std::string::npos) << events;  // 0x40000015, the abort
}

// A crash with the collector down leaves its two "installer_crash" events
// in the analytics store (the sqlite3 tool sees them), and the next run on
// the same environment delivers them, each exactly once.
TEST_F(StartupRun, CrashEventsOutliveTheProcessAndArriveOnce) {
  ASSERT_TRUE(PointAtADownCollector());
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  EXPECT_EQ(Crash("abort"), 128 + SIGABRT) << Log();
  EXPECT_EQ(StoredCrashTypes(), "0\n1\n") << Log();

  setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector_.port())).c_str(), 1);
  RunUntilTheCrashEventsArrived();
  EXPECT_EQ(CrashTypesArrived(), (std::vector<std::string>{"0", "1"}));
}

// A crash on the main thread with the collector down while the reporter's
// worker still hands over start-up's events (held here until the stop
// signal, as a loaded machine holds it): before the handler's wait is over,
// the crash is in the log and its two events are in the analytics store,
// whatever that queue does; the run still dies of its signal, and the next
// run delivers both events, each exactly once.
TEST_F(StartupRun, CrashIsLoggedAndStoredAheadOfTheReportQueue) {
  ASSERT_TRUE(PointAtADownCollector());
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const fs::path paused = scratch_.path() / "report-queue-paused";
  setenv("PELRIN_TESTING_CRASH", "abort", 1);
  setenv("PELRIN_TESTING_PAUSE_AT", "report_queue", 1);
  setenv("PELRIN_TESTING_PAUSE_FILE", paused.c_str(), 1);
  ChildProcess crashing(PELRIN_INSTALL, Args());
  const auto logged_and_stored = [this] {
    return Log().find("Crash detected! Code: 0x40000015") != std::string::npos && StoredCrashTypes() == "0\n1\n";
  };
  // Either comes true, or the run ends without them (the handler's wait ran
  // out while the queue was held).
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return logged_and_stored() || crashing.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs));
  EXPECT_TRUE(fs::exists(paused)) << "the queue was not held";
  EXPECT_TRUE(logged_and_stored()) << StoredCrashTypes() << Log();
  // The stop ends the hold; the crash takes its course.
  (void)crashing.Signal(SIGTERM);
  const int status = crashing.Wait(kRunMs);
  if (status == -1) crashing.Kill();
  EXPECT_EQ(status, 128 + SIGABRT) << Log();

  unsetenv("PELRIN_TESTING_CRASH");
  unsetenv("PELRIN_TESTING_PAUSE_AT");
  setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector_.port())).c_str(), 1);
  RunUntilTheCrashEventsArrived();
  EXPECT_EQ(CrashTypesArrived(), (std::vector<std::string>{"0", "1"}));
}

// A hostile network ends a request, never the program: a peer that goes
// away while the second HTTP back end writes to it makes the write fail
// (EPIPE), and the run leaves through its shut-down, with its exit code and
// the log's end written and the program's firewall rule removed.
class HostilePeerRun : public StartupRun {
 protected:
  void ExpectEndedThroughTheShutDown(int status, int exit_code) const {
    EXPECT_EQ(status, exit_code) << "128 + " << SIGPIPE << " is a death by SIGPIPE\n" << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("exit code " + std::to_string(exit_code)), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
    EXPECT_EQ(FirewallRules(root_), "");
  }
};

// The backend completes each TLS handshake and hangs up: every request the
// configuration pass and the device condition send fails through libcurl,
// and their fallback POSTs write into a connection whose peer is gone. The
// device condition falls back on the local check, the component list is
// missing (1).
TEST_F(HostilePeerRun, APeerThatHangsUpAfterTheHandshakeFailsEachRequest) {
  test_backend::TlsHangUpServer hang_up;
  ASSERT_TRUE(hang_up.Start(scratch_.path() / "hang-up"));
  setenv("PELRIN_BACKEND_URL", hang_up.BaseUrl().c_str(), 1);
  setenv("PELRIN_CA_FILE", hang_up.ca_file().c_str(), 1);
  ExpectEndedThroughTheShutDown(Run(), 1);
  const std::string log = Log();
  // Whether the peer's close meets the fallback's write or its read is the
  // network's timing: either way the request fails with the connection
  // error, and with no status, which reads 404 as for any unanswered request.
  EXPECT_NE(log.find("winhttp post error, httpcode 404, errorcode 12030, using local fallback"), std::string::npos)
      << log;
  // libcurl's attempt and the fallback's.
  EXPECT_GE(hang_up.hang_ups(), 2);
}

// A stop signal while a component downloads on the fallback client over
// https: the cancel shuts the connection down under the TLS stack, whose
// close alert then meets a closed socket.
TEST_F(HostilePeerRun, StopSignalDuringAFallbackDownloadEndsCancelled) {
  constexpr char kArchivePath[] = "/components/kivoral_engine.7z";
  // Far more than the test waits for at this rate.
  constexpr uint64_t kArchiveBytes = 64 << 20;
  constexpr uint64_t kBytesPerSecond = 64 << 10;
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const nlohmann::json list = {
      {"version", "5.2.0.1001"},
      {"exp_id", "hostile"},
      {"components",
       {{{"name", "kivoral_engine"},
         {"type", 14},
         {"version", "3.1.0.88"},
         {"md5", "0123456789abcdef0123456789abcdef"},
         {"url", backend_.BaseUrl() + kArchivePath},
         {"size", kArchiveBytes}}}}};
  test_backend::AddComponentListRoute(backend_, test_backend::ComponentListAnswer(list));
  backend_.AddGeneratedFile(kArchivePath, kArchiveBytes);
  backend_.SetFileRateLimit(kBytesPerSecond);
  // Two empty answers make the download kit give up; the third request is
  // the fallback's.
  backend_.SetFault(kArchivePath, test_backend::Fault{test_backend::Fault::Kind::kEmpty200, 0, 2});
  const fs::path archive = root_ / "drive_c/Program Files/Velmora/PelrinData/Component/kivoral_engine.7z";
  ChildProcess run(PELRIN_INSTALL, Args());
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        std::error_code ec;
        return (backend_.RequestsTo(kArchivePath).size() >= 3 && fs::file_size(archive, ec) > 0 && !ec) ||
               run.Wait(std::chrono::milliseconds(0)) != -1;
      },
      kRunMs))
      << Log();
  ASSERT_TRUE(run.Signal(SIGTERM)) << Log();
  const int status = run.Wait(kRunMs);
  if (status == -1) run.Kill();
  ExpectEndedThroughTheShutDown(status, 102);
}

struct CrashCase {
  const char* kind;  // the crash setting's value
  int signal;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.kind; }

class CrashWithCollectorUp : public StartupRun, public testing::WithParamInterface<CrashCase> {};

// A crash while the collector is up, on the main thread or a worker, by an
// abort or a bad write, still dies of its signal, and each of its two
// "installer_crash" events reaches the collector once, counting the next
// run: an event the crashing run delivered must not be left in the store for
// the next run to send again.
TEST_P(CrashWithCollectorUp, EachEventArrivesOnce) {
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  EXPECT_EQ(Crash(GetParam().kind), 128 + GetParam().signal) << Log();
  RunUntilTheCrashEventsArrived();
  EXPECT_EQ(CrashTypesArrived(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(StoredCrashTypes(), "") << Log();
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashWithCollectorUp,
                         testing::Values(CrashCase{"abort", SIGABRT}, CrashCase{"null_write", SIGSEGV},
                                         CrashCase{"worker_abort", SIGABRT},
                                         CrashCase{"worker_null_write", SIGSEGV}),
                         [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.kind); });

// The card a start-up ends with stays up until the user closes it, but a
// stop signal closes it at once, and so does the end of the display's
// server: either way the run ends through its shut-down as cancelled,
// whatever card was shown, still reporting the card's "ry_error", with the
// program's firewall rule removed (the existing-install card's run leaves
// the running installer's rule alone). On the window's start page (the
// install not clicked yet) either ends the run as closing the window there
// does: no task ran, so the exit code stays 0.
enum class RunEnd {
  kStopSignal,     // SIGTERM to the installer
  kDisplayKilled,  // the X server killed, as a crashed session's server ends
};

struct CardStopCase {
  std::string name;
  RunEnd end;
  int satisfied;     // the device condition's verdict
  bool other_first;  // another installer runs, so the existing-install card shows
  const char16_t* card_class;
  // The log line that tells the window is up where a window of the class
  // exists before it shows; null when its existence tells.
  const char* shown_line;
  int exit_code;
  const char* stopped_line;  // the log line that shows how the end was taken
  // The "error_code" of the "ry_error" the run reports; null for none.
  const char* ry_error;
  // The display's server is stopped (a frozen session) once the card is up,
  // and the signal comes this long after (ms): nothing the run asks of the
  // server then is answered. -1: the server is not stopped.
  int signal_after_freeze_ms = -1;
};

constexpr char kCancelledAtStart[] = "stop signal before the task: the run ends as cancelled";
constexpr char kDisplayGoneAtStart[] = "the display went away before the task: the run ends as cancelled";

void PrintTo(const CardStopCase& c, std::ostream* out) { *out << c.name; }

class StopOnACard : public StartupRun, public testing::WithParamInterface<CardStopCase> {
 protected:
  // The "error_code" of every "ry_error" the runs reported: delivered, or
  // kept in the analytics store (a stop keeps the shut-down from waiting
  // for the collector); each code once.
  std::set<std::string> ReportedErrorCodes() const {
    std::set<std::string> codes;
    for (const Params& p : EventsNamed("ry_error")) codes.insert(p.at("error_code"));
    std::istringstream stored(StoredEventParams("ry_error", "error_code"));
    for (std::string line; std::getline(stored, line);) {
      if (!line.empty() && line != "no store") codes.insert(line);
    }
    return codes;
  }
};

TEST_P(StopOnACard, EndsTheRunThroughItsShutDown) {
  const CardStopCase& c = GetParam();
  // Shared with the backend's answers, which may outlive a failed test body.
  struct Held {
    std::atomic<bool> answer{false};
    std::atomic<int> requests{0};
  };
  const auto held = std::make_shared<Held>();
  // The first installer (when there is one) waits for its verdict until the
  // test lets it go, on both back ends: on a loaded machine its first
  // request may reach its own limit before the card is up, and an answered
  // second one would end that run early. The stopped run's request ends
  // with its stop.
  backend_.AddHookedRoute("POST", test_backend::kDeviceConditionPath,
                          test_backend::CannedAnswer(200, DeviceConditionBody(c.satisfied, kMemoryFailed)),
                          [held, this, other_first = c.other_first](const auto&) {
                            ++held->requests;
                            if (!other_first) return;
                            (void)test_support::WaitFor([&] { return held->answer.load() || tearing_down_.load(); },
                                                        kRunMs);
                          });
  std::atomic<bool>& answer = held->answer;
  std::atomic<int>& requests = held->requests;
  std::optional<ChildProcess> first;
  if (c.other_first) {
    first.emplace(PELRIN_INSTALL, Args());
    ASSERT_TRUE(test_support::WaitFor([&] { return requests.load() > 0; }, kRunMs)) << Log();
  }
  test_support::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty());
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
  ChildProcess run(PELRIN_INSTALL, Args());
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        return platform::FindWindowW(c.card_class, nullptr) != nullptr &&
               (c.shown_line == nullptr || Log().find(c.shown_line) != std::string::npos);
      },
      kRunMs))
      << Log();
  int exit_code = -1;
  const bool display_stopped = c.signal_after_freeze_ms >= 0;
  if (c.end == RunEnd::kStopSignal) {
    if (display_stopped) {
      // The card is up on the server before the server stops, as a user
      // sees it: its close then has SDL withdraw a window the server shows.
      ASSERT_TRUE(test_support::WaitFor([&] { return !display.ShownInstallerWindow(run.pid()).empty(); }, kRunMs))
          << Log();
      ASSERT_TRUE(display.Stop());
      std::this_thread::sleep_for(std::chrono::milliseconds(c.signal_after_freeze_ms));
      exit_code = SignalAndRecordTheEnd(run, test_support::kStopWithTheServerStoppedMs);
    } else {
      exit_code = SignalAndRecordTheEnd(run);
    }
  } else {
    display.Kill();
    exit_code = run.Wait(kRunMs);
  }
  EXPECT_EQ(exit_code, c.exit_code) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find(c.stopped_line), std::string::npos) << log;
  EXPECT_NE(log.find("exit code " + std::to_string(c.exit_code)), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  if (display_stopped) {
    EXPECT_NE(log.find("did not answer within"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("the shut-down did not begin"), std::string::npos) << log;
  // The first installer, held before its verdict, has reported nothing yet.
  EXPECT_EQ(ReportedErrorCodes(), c.ry_error == nullptr ? std::set<std::string>{} : std::set<std::string>{c.ry_error})
      << log;
  if (c.other_first) {
    EXPECT_EQ(FirewallRules(root_), "Pelrin Installer\n");
    answer = true;
    EXPECT_NE(first->Wait(kRunMs), -1);
  } else {
    EXPECT_EQ(FirewallRules(root_), "");
  }
}

// The stops with the display's server stopped first (a frozen session), for
// every card and the start page: the signal at once, and 1 s and 3 s after
// the freeze, when the card's close may meet a wait for the server that
// began before the way out took the server as gone. Each ends within its
// bound, as the card's stop on an answering display does.
std::vector<CardStopCase> StopsOnAStoppedDisplay() {
  struct Moment {
    const char* suffix;
    int signal_after_freeze_ms;
  };
  constexpr Moment kMoments[] = {{"", 0}, {"SignalAfter1s", 1000}, {"SignalAfter3s", 3000}};
  const CardStopCase kCards[] = {
      {"NotAllowed", RunEnd::kStopSignal, 0, false, u"pelrin_simple_messagebox", nullptr, 102, kCancelledAtStart,
       "109"},
      {"NetworkError", RunEnd::kStopSignal, -1, false, u"pelrin_install_messagebox", nullptr, 102, kCancelledAtStart,
       "110"},
      {"ExistingInstall", RunEnd::kStopSignal, -1, true, u"pelrin_install_messagebox", nullptr, 102,
       kCancelledAtStart, "101"},
      {"StartPage", RunEnd::kStopSignal, 1, false, u"pelrin_install", "show start ui", 0,
       "signal 15: cancelling the install task", nullptr},
  };
  std::vector<CardStopCase> cases;
  for (const CardStopCase& card : kCards) {
    for (const Moment& m : kMoments) {
      CardStopCase stopped = card;
      stopped.name = card.name + "OnAStoppedDisplay" + m.suffix;
      stopped.signal_after_freeze_ms = m.signal_after_freeze_ms;
      cases.push_back(stopped);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(StoppedDisplay, StopOnACard, testing::ValuesIn(StopsOnAStoppedDisplay()),
                         [](const testing::TestParamInfo<CardStopCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    StartUpCards, StopOnACard,
    testing::Values(
        CardStopCase{"NotAllowed", RunEnd::kStopSignal, 0, false, u"pelrin_simple_messagebox", nullptr, 102,
                     kCancelledAtStart, "109"},
        CardStopCase{"NetworkError", RunEnd::kStopSignal, -1, false, u"pelrin_install_messagebox", nullptr, 102,
                     kCancelledAtStart, "110"},
        CardStopCase{"ExistingInstall", RunEnd::kStopSignal, -1, true, u"pelrin_install_messagebox", nullptr, 102,
                     kCancelledAtStart, "101"},
        // The window exists before the verdict; it shows its start page once
        // the verdict allowed the install.
        CardStopCase{"StartPage", RunEnd::kStopSignal, 1, false, u"pelrin_install", "show start ui", 0,
                     "signal 15: cancelling the install task", nullptr},
        CardStopCase{"NotAllowedDisplayKilled", RunEnd::kDisplayKilled, 0, false, u"pelrin_simple_messagebox",
                     nullptr, 102, kDisplayGoneAtStart, "109"},
        CardStopCase{"NetworkErrorDisplayKilled", RunEnd::kDisplayKilled, -1, false, u"pelrin_install_messagebox",
                     nullptr, 102, kDisplayGoneAtStart, "110"},
        CardStopCase{"ExistingInstallDisplayKilled", RunEnd::kDisplayKilled, -1, true, u"pelrin_install_messagebox",
                     nullptr, 102, kDisplayGoneAtStart, "101"},
        CardStopCase{"StartPageDisplayKilled", RunEnd::kDisplayKilled, 1, false, u"pelrin_install", "show start ui",
                     0, "ui: the connection to the display was lost", nullptr}),
    [](const testing::TestParamInfo<CardStopCase>& info) { return info.param.name; });

// The X windows the window manager manages on `display`, bottom first
// (_NET_CLIENT_LIST_STACKING), as "0x..." ids.
std::vector<std::string> StackedWindows(const test_support::PrivateDisplay& display) {
  static const std::regex id("0x[0-9a-f]+");
  const std::string listed = display.Query("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back(it->str());
  }
  return ids;
}

// The managed windows of the process `pid`, bottom first.
std::vector<std::string> StackedWindowsOf(const test_support::PrivateDisplay& display, pid_t pid) {
  std::vector<std::string> own;
  for (const std::string& id : StackedWindows(display)) {
    if (display.Query("xprop -id " + id + " _NET_WM_PID 2>/dev/null") ==
        "_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n") {
      own.push_back(id);
    }
  }
  return own;
}

// The window that has the focus, as the window manager names it
// (_NET_ACTIVE_WINDOW), as a "0x..." id; empty when none.
std::string ActiveWindow(const test_support::PrivateDisplay& display) {
  static const std::regex id("0x[0-9a-f]+");
  const std::string active = display.Query("xprop -root _NET_ACTIVE_WINDOW 2>/dev/null");
  std::smatch found;
  return std::regex_search(active, found, id) ? found.str() : std::string();
}

// The screen's managed windows, bottom first, with their process, type and
// owner, and the focused one: what a failure's message shows.
std::string DescribeStacking(const test_support::PrivateDisplay& display) {
  std::string out = "active " + ActiveWindow(display) + "; bottom first:\n";
  for (const std::string& id : StackedWindows(display)) {
    out += id + ": " +
           display.Query("xprop -id " + id + " _NET_WM_PID _NET_WM_WINDOW_TYPE WM_TRANSIENT_FOR 2>/dev/null | tr '\\n' ' '") +
           "\n";
  }
  return out;
}

// Whether a control of the X window `window` is drawn: the screen shows
// the exact colour `rgb` at (`x`, `y`) of the window and a dark pixel (as
// the skin's icons are drawn) within a few pixels of (`dark_x`, `dark_y`),
// its icon. A window mapped but not yet drawn shows black there, as the
// desktop here is.
bool ShowsDrawnControl(const test_support::PrivateDisplay& display, const std::string& window, int x, int y,
                       std::uint32_t rgb, int dark_x, int dark_y) {
  constexpr int kReachPx = 8;
  constexpr std::uint32_t kDarkChannel = 0x80;
  const auto [left, top] = display.WindowPosition(std::stoul(window, nullptr, 16));
  const test_support::PrivateDisplay::Picture picture = display.TakePicture();
  if (!picture.Contains(left + x, top + y) || picture.At(left + x, top + y) != rgb) return false;
  for (int dy = -kReachPx; dy <= kReachPx; ++dy) {
    for (int dx = -kReachPx; dx <= kReachPx; ++dx) {
      if (!picture.Contains(left + dark_x + dx, top + dark_y + dy)) continue;
      const std::uint32_t pixel = picture.At(left + dark_x + dx, top + dark_y + dy);
      if ((pixel >> 16 & 0xff) < kDarkChannel && (pixel >> 8 & 0xff) < kDarkChannel && (pixel & 0xff) < kDarkChannel) {
        return true;
      }
    }
  }
  return false;
}

struct SecondCardCase {
  const char* name;
  bool composited;   // a compositing manager runs
  bool dialog_over;  // the first's window shows its quit card, asked for by a close
  // The dialog program (its name on the search path) whose folder chooser
  // the first's window shows, opened from its custom page's folder button;
  // null for none.
  const char* chooser = nullptr;
  // The chooser comes up only once the second's card shows (a dialog
  // program slow to start on a loaded desktop).
  bool chooser_late = false;
};


void PrintTo(const SecondCardCase& c, std::ostream* out) { *out << c.name; }

class SecondInstallersCard : public StartupRun, public testing::WithParamInterface<SecondCardCase> {};

// A second installer started on a desktop (openbox, with or without a
// compositing manager) while the first shows its window, alone or with a
// dialog of its own over it: the second's existing-install card is a new
// window the user must answer, so it comes up above every window on the
// screen, with the focus, and stays above them when the first's folder
// chooser comes up only after it (its program slow to start on a loaded
// desktop) and takes the focus. A stop then ends each run: the card's as
// cancelled, the first's (on its start page) as its close there does.
TEST_P(SecondInstallersCard, ComesUpAboveTheFirstsWindows) {
  const SecondCardCase& c = GetParam();
  const std::string chooser = c.chooser == nullptr ? std::string() : test_support::InstalledProgram(c.chooser);
  if (c.chooser != nullptr && chooser.empty()) {
    GTEST_SKIP() << c.chooser << " is not installed (scripts/packages/desktop.txt)";
  }
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  ASSERT_TRUE(display.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  if (c.composited) {
    ASSERT_TRUE(display.StartCompositor()) << "xcompmgr (scripts/packages/test_tools.txt)";
  }
  const auto start_on_display = [&display](std::optional<ChildProcess>& run) {
    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
    run.emplace(PELRIN_INSTALL, Args());
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  };
  std::optional<ChildProcess> first;
  // The first finds the one dialog program on its search path (the session
  // bus fails, so no portal answers); the folder lives as long as the run.
  test_support::TempDir bin("chooser-bin");
  // A late chooser's program waits (within a limit) for the file `go`
  // before it becomes the dialog program; `started` says it was started.
  const fs::path started = bin.path() / "started";
  const fs::path go = bin.path() / "go";
  if (c.chooser_late) {
    const std::string pause = test_support::InstalledProgram("sleep");
    ASSERT_FALSE(pause.empty());
    test_support::WriteFile(bin.path() / c.chooser,
                            "#!/bin/sh\n"
                            ": > '" + started.string() + "'\n"
                            "waited=0\n"
                            "while [ ! -e '" + go.string() + "' ] && [ $waited -lt 1200 ]; do\n"
                            "  '" + pause + "' 0.05; waited=$((waited + 1))\n"
                            "done\n"
                            "exec '" + chooser + "' \"$@\"\n");
    fs::permissions(bin.path() / c.chooser, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  } else if (!chooser.empty()) {
    std::filesystem::create_symlink(chooser, bin.path() / c.chooser);
  }
  if (!chooser.empty()) {
    const test_support::ScopedSetting path("PATH", bin.path().string());
    start_on_display(first);
  } else {
    start_on_display(first);
  }
  const auto ended = [](ChildProcess& run) { return run.Wait(std::chrono::milliseconds(0)) != -1; };
  // The first's start page, then (when asked for) its quit card or its
  // folder chooser over it, on top.
  std::vector<std::string> firsts;
  std::string window;
  std::string over;  // what the first shows over its window
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        firsts = StackedWindowsOf(display, first->pid());
        window = firsts.empty() ? std::string() : firsts.front();
        return (!window.empty() && Log().find("show start ui") != std::string::npos) || ended(*first);
      },
      kRunMs))
      << Log();
  ASSERT_FALSE(ended(*first)) << Log();
  if (c.dialog_over) {
    ASSERT_TRUE(display.AskToClose(std::stoul(window, nullptr, 16)));
  } else if (c.chooser != nullptr) {
    // The user opens the custom page (its expander, at the start card's
    // right end), then the folder button in the path's box (where the
    // skin puts them, in the window's own pixels: its card lies inside a
    // clear margin). Each click counts once its control is drawn: a window
    // mapped but not yet drawn loses a click. The expander's dark chevron
    // below the card's white, then the folder button's dark icon beside the
    // path box's grey (the newly grown part of the window is black until it
    // is drawn).
    constexpr std::uint32_t kCardWhite = 0xffffff;
    constexpr std::uint32_t kPathBoxGrey = 0xf5f5f5;
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return ShowsDrawnControl(display, window, 612, 420, kCardWhite, 612, 444) || ended(*first); }, kRunMs))
        << Log();
    (void)display.Query("xdotool mousemove --window " + window + " 612 444 click 1");
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return display.WindowSize(std::stoul(window, nullptr, 16)).second > 506 || ended(*first); }, kRunMs))
        << Log();
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return ShowsDrawnControl(display, window, 570, 490, kPathBoxGrey, 592, 503) || ended(*first); }, kRunMs))
        << Log();
    (void)display.Query("xdotool mousemove --window " + window + " 592 503 click 1");
  }
  const std::size_t first_windows = c.dialog_over ? 2 : 1;
  const auto first_shows = [&] {
    const std::vector<std::string> stacked = StackedWindows(display);
    firsts = StackedWindowsOf(display, first->pid());
    if (c.chooser == nullptr) {
      over = firsts.back();
      return (firsts.size() == first_windows && stacked.back() == over && ActiveWindow(display) == over) ||
             ended(*first);
    }
    // The chooser: the dialog program's window, the newest on top; a late
    // one's program started.
    if (c.chooser_late) return fs::exists(started) || ended(*first);
    over = stacked.empty() || std::find(firsts.begin(), firsts.end(), stacked.back()) != firsts.end()
               ? std::string()
               : stacked.back();
    return (!over.empty() && ActiveWindow(display) == over) || ended(*first);
  };
  ASSERT_TRUE(test_support::WaitFor(first_shows, kRunMs) && !ended(*first)) << DescribeStacking(display) << Log();

  std::optional<ChildProcess> second;
  start_on_display(second);
  std::string card;
  const auto card_on_top = [&] {
    const std::vector<std::string> seconds = StackedWindowsOf(display, second->pid());
    card = seconds.size() == 1 ? seconds.front() : std::string();
    return !card.empty() && StackedWindows(display).back() == card && ActiveWindow(display) == card;
  };
  const bool came_up = test_support::WaitFor([&] { return card_on_top() || ended(*second); }, kRunMs);
  EXPECT_TRUE(came_up && !ended(*second)) << DescribeStacking(display) << Log();
  // A later raise by the first (its chooser brought forward on the card's
  // focus) would push the card down again: the card still holds the top
  // once the first's windows were read once more.
  (void)StackedWindowsOf(display, first->pid());
  EXPECT_TRUE(card_on_top()) << DescribeStacking(display) << Log();
  if (c.chooser_late) {
    // The chooser comes up now and takes the focus (a modal one brings its
    // owner, the first's window, up with it); the card stays above both.
    test_support::WriteFile(go, "");
    std::string chooser_window;
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          const std::string active = ActiveWindow(display);
          const std::vector<std::string> stacked = StackedWindows(display);
          const std::vector<std::string> firsts_now = StackedWindowsOf(display, first->pid());
          const bool others = !active.empty() && std::find(stacked.begin(), stacked.end(), active) != stacked.end() &&
                              active != card &&
                              std::find(firsts_now.begin(), firsts_now.end(), active) == firsts_now.end();
          if (others) chooser_window = active;
          return others || ended(*first) || ended(*second);
        },
        kRunMs))
        << DescribeStacking(display) << Log();
    ASSERT_FALSE(chooser_window.empty()) << DescribeStacking(display) << Log();
    EXPECT_EQ(StackedWindows(display).back(), card) << DescribeStacking(display) << Log();
  }
  ASSERT_TRUE(second->Signal(SIGTERM));
  EXPECT_EQ(second->Wait(kRunMs), 102) << Log();
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_EQ(first->Wait(kRunMs), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    OnADesktop, SecondInstallersCard,
    testing::Values(SecondCardCase{"OverTheWindow", false, false}, SecondCardCase{"OverItsDialog", false, true},
                    SecondCardCase{"OverItsDialogComposited", true, true},
                    SecondCardCase{"OverItsZenityChooser", false, false, "zenity"},
                    SecondCardCase{"OverItsZenityChooserComposited", true, false, "zenity"},
                    SecondCardCase{"OverItsKdialogChooser", false, false, "kdialog"},
                    SecondCardCase{"OverItsKdialogChooserComposited", true, false, "kdialog"},
                    SecondCardCase{"OverAZenityChooserThatComesUpLate", false, false, "zenity", true},
                    SecondCardCase{"OverAKdialogChooserThatComesUpLateComposited", true, false, "kdialog", true}),
    [](const testing::TestParamInfo<SecondCardCase>& info) { return std::string(info.param.name); });

// A stop that cannot reach the shut-down (the configuration pass waits for an
// install source the backend holds back, a request that takes no stop and
// ends only by its own time limits) ends the process after the stop's limit,
// logged, as cancelled.
TEST_F(StartupRun, StopThatCannotReachTheShutDownEndsTheProcessAfterItsLimit) {
  // Shared with the backend's answer, which may outlive a failed test body.
  struct Held {
    std::atomic<bool> answer{false};
    std::atomic<int> requests{0};
  };
  const auto held = std::make_shared<Held>();
  backend_.AddHookedRoute("POST", "/v3/pelrin_get_install_source",
                          test_backend::CannedAnswer(404, R"({"code":404})"), [held, this](const auto&) {
                            ++held->requests;
                            (void)test_support::WaitFor([&] { return held->answer.load() || tearing_down_.load(); },
                                                        kRunMs);
                          });
  std::atomic<int>& requests = held->requests;
  setenv("PELRIN_TESTING_STOP_LIMIT_MS", "2000", 1);
  ChildProcess run(PELRIN_INSTALL, Args());
  unsetenv("PELRIN_TESTING_STOP_LIMIT_MS");
  ASSERT_TRUE(test_support::WaitFor([&] { return requests.load() > 0; }, kRunMs)) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  const int code = run.Wait(kRunMs);
  held->answer = true;
  EXPECT_EQ(code, 102) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("stop signal: the shut-down did not begin within 2000 ms; ending the process with 102"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("exit code 102"), std::string::npos) << log;
}

// Named objects that cannot be made (the lock that orders their opens held
// by another program for ever, or a FIFO planted in its place) are no other
// installer: the run ends with its own code and log line, reports no
// refusal and installs nothing.
TEST_F(StartupRun, NamedObjectsThatCannotBeMadeEndTheRunWithTheirOwnCode) {
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const fs::path objects = root_ / "objects";
  fs::create_directories(objects);
  fs::permissions(objects, fs::perms::owner_all);
  const fs::path guard = objects / "guard.lock";
  struct Case {
    const char* name;
    bool fifo;
  };
  for (const Case c : {Case{"guard held", false}, Case{"FIFO planted", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(guard, ec);
    std::optional<ChildProcess> holder;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(guard.c_str(), 0600), 0);
    } else {
      holder.emplace("/usr/bin/flock",
                     std::vector<std::string>{"--no-fork", "--exclusive", guard.string(), "sh", "-c",
                                              "echo locked; exec sleep 1000"},
                     ChildProcess::Output::kCapture);
      ASSERT_EQ(holder->ReadLine(), "locked");
    }
    const std::size_t earlier = Log().size();  // the log of the case before
    EXPECT_EQ(Run(), 111) << Log();
    const std::string log = Log().substr(earlier);
    EXPECT_NE(log.find("the single-instance mutex cannot be made"), std::string::npos) << log;
    EXPECT_EQ(log.find("another installer is running"), std::string::npos) << log;
    EXPECT_NE(log.find("exit code 111"), std::string::npos) << log;
    EXPECT_EQ(log.find("NotifyStart"), std::string::npos) << "an install started";
    for (const Params& error : EventsNamed("ry_error")) EXPECT_NE(error.at("error_code"), "101");
  }
}

// A run that ends early (a second installer refused, named objects that
// cannot be made) while its device-condition request is held mid-answer
// ends that request on its way out and waits for it: the request's end is
// logged before the logger stops (a thread still inside the network
// libraries when the process exits would have none), the exit code is the
// refusal's, and the sanitizers (leaks on) report nothing at the exit.
struct EarlyEndCase {
  const char* name;
  bool other_first;  // another installer runs: the refusal; else a FIFO in place of the lock: 111
  int exit_code;
};

void PrintTo(const EarlyEndCase& c, std::ostream* out) { *out << c.name; }

class EarlyEnd : public StartupRun, public testing::WithParamInterface<EarlyEndCase> {};

TEST_P(EarlyEnd, EndsItsHeldRequestBeforeTheProcessExits) {
  const EarlyEndCase& c = GetParam();
  // Every answer of the device condition sends half its body and holds the
  // rest for longer than any run.
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  backend_.SetFault(test_backend::kDeviceConditionPath,
                    test_backend::Fault{test_backend::Fault::Kind::kStallMidBody, static_cast<int>(kRunMs.count())});
  // A run's install source (asked for after its device condition began,
  // and before its refusal) is answered once that run's device condition is
  // held: the refusal then always meets a request mid-answer.
  const auto sources = std::make_shared<std::atomic<std::size_t>>(0);
  backend_.AddHookedRoute("POST", "/v3/pelrin_get_install_source", test_backend::CannedAnswer(404, R"({"code":404})"),
                          [this, sources](const auto&) {
                            const std::size_t run = ++*sources;
                            (void)test_support::WaitFor(
                                [&] {
                                  return tearing_down_.load() ||
                                         backend_.RequestsTo(test_backend::kDeviceConditionPath).size() >= run;
                                },
                                kRunMs);
                          });
  std::optional<ChildProcess> first;
  if (c.other_first) {
    first.emplace(PELRIN_INSTALL, Args());
    // Its window exists once start-up is over and the verdict is awaited.
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          return platform::FindWindowW(u"pelrin_install", nullptr) != nullptr ||
                 first->Wait(std::chrono::milliseconds(0)) != -1;
        },
        kRunMs))
        << Log();
    ASSERT_EQ(first->Wait(std::chrono::milliseconds(0)), -1) << Log();
  } else {
    const fs::path objects = root_ / "objects";
    fs::create_directories(objects);
    fs::permissions(objects, fs::perms::owner_all);
    ASSERT_EQ(::mkfifo((objects / "guard.lock").c_str(), 0600), 0);
  }
  const fs::path reports = scratch_.path() / "sanitizer";
  fs::create_directories(reports);
  std::optional<test_support::SanitizerLogs> sanitizer_logs(reports);
  ChildProcess run(PELRIN_INSTALL, Args());
  sanitizer_logs.reset();
  EXPECT_EQ(run.Wait(kRunMs), c.exit_code) << Log();
  EXPECT_EQ(test_support::SanitizerReports(reports), "");
  const std::string lines = LinesOf(run.pid());
  EXPECT_NE(lines.find("exit code " + std::to_string(c.exit_code)), std::string::npos) << lines;
  EXPECT_NE(lines.find("device condition request stopped: no verdict"), std::string::npos) << lines;
  EXPECT_NE(lines.find("log end"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("still running"), std::string::npos) << lines;
  if (first) {
    // The first, held as well, still waits for its verdict; a stop ends it.
    EXPECT_EQ(first->Wait(std::chrono::milliseconds(0)), -1);
    ASSERT_TRUE(first->Signal(SIGTERM));
    EXPECT_EQ(first->Wait(kRunMs), 102) << Log();
  }
}

INSTANTIATE_TEST_SUITE_P(WaysOut, EarlyEnd,
                         testing::Values(EarlyEndCase{"AnotherInstaller", true, 0},
                                         EarlyEndCase{"NamedObjectsFailed", false, 111}),
                         [](const testing::TestParamInfo<EarlyEndCase>& info) { return std::string(info.param.name); });

// Background work that does not end at its cancel (a pause that only a
// stop signal would end) holds the way out for its bound only: the run
// logs it, still shuts down (exit code, settings, log's end) and ends with
// its own exit code without the exit's destructors, which the work's thread
// could be inside of.
TEST_F(StartupRun, BackgroundWorkPastItsBoundEndsTheProcessAfterItsShutDown) {
  test_backend::AddDeviceConditionRoute(backend_, test_backend::CannedAnswer(200, DeviceConditionBody(1, "[]")));
  const fs::path paused = scratch_.path() / "paused";
  setenv("PELRIN_TESTING_PAUSE_AT", "background_work", 1);
  setenv("PELRIN_TESTING_PAUSE_FILE", paused.c_str(), 1);
  const fs::path reports = scratch_.path() / "sanitizer";
  fs::create_directories(reports);
  std::optional<test_support::SanitizerLogs> sanitizer_logs(reports);
  ChildProcess run(PELRIN_INSTALL, Args());
  sanitizer_logs.reset();
  unsetenv("PELRIN_TESTING_PAUSE_AT");
  unsetenv("PELRIN_TESTING_PAUSE_FILE");
  EXPECT_EQ(run.Wait(kRunMs), 1) << Log();  // no component list
  EXPECT_TRUE(fs::exists(paused));
  EXPECT_EQ(test_support::SanitizerReports(reports), "");
  const std::string log = Log();
  const std::size_t still = log.find("background work still running 10000 ms after its cancel");
  ASSERT_NE(still, std::string::npos) << log;
  EXPECT_LT(log.find("exit code 1"), still) << log;
  EXPECT_NE(log.find("log end", still), std::string::npos) << log;
  EXPECT_NE(Export("HKCU\\Software\\Velmora\\Pelrin\\Settings").find("\"DeviceCondition\"=dword:00000001"),
            std::string::npos);
  EXPECT_EQ(FirewallRules(root_), "");
}

}  // namespace
