// The installer's main job end to end: the real program as a child process
// installs from the standalone test backend (which builds real 7z archives
// with a recording Setup.exe), each test in a fresh environment root. The
// checks are what a user or peer sees: exit code, folders, the registry as
// the reg tool exports it, the install-state rows as sqlite3 reads them, and
// the statuses the headless host logged. One run shows the installer window
// on a virtual display of the test's own (Xvfb) and checks what was drawn
// there. The flows a desktop user meets (an install, the window, a sibling's
// control) run as root, as the suite does, and as an ordinary user
// (InstallRunAs): root passes every permission check, so a fault of owners
// or modes shows only there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/named_object.h"
#include "platform/settings.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "platform/window_table.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/sanitizer_logs.h"
#include "support/scoped_setting.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "support/unprivileged_user.h"
#include "support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using test_support::SanitizerLogs;
using test_support::SanitizerReports;

// A backend with many archives is made by 7zz before it serves.
constexpr std::chrono::milliseconds kBackendReadyMs{120000};
// One run of a sanitized build while the machine runs twice its cores' worth
// of other work (its start-up alone may take a minute there); only a hang
// comes near it.
constexpr std::chrono::milliseconds kRunMs{180000};
// A run while another process keeps the window table's lock waits the
// program's bound at each step of its windows that reads the table: a
// windowed run of a sanitized build on a loaded machine takes minutes.
constexpr std::chrono::milliseconds kAttackedRunMs{480000};

constexpr char kComponentFolder[] = "drive_c/Program Files/Velmora/PelrinData/Component";
// The product's Setup records its version and makes its versioned folder,
// where the installer then writes MAIN_VERSION (the reg tool is named by
// TEST_REG_TOOL, which the test sets).
constexpr char kProductSetupScript[] =
    "\"$TEST_REG_TOOL\" --root \"$PELRIN_WINROOT\" add 'HKLM\\SOFTWARE\\Velmora\\Pelrin\\Pelrin' /v Version "
    "/d 5.2.0.1001 /f >/dev/null\n"
    "mkdir -p \"$PELRIN_WINROOT/drive_c/Program Files/Velmora/Pelrin/Application/5.2.0.1001\"";

json ProductComponent() {
  return {{"name", "pelrin_main"},
          {"type", 1},
          {"version", "5.2.0.1001"},
          {"files",
           {{"PelrinLauncher.exe", "#!/bin/sh\n"}, {"Uninstall.exe", "#!/bin/sh\n"}, {"resources/icon/apk.ico", "i"}}},
          {"setup_script", kProductSetupScript}};
}

// The product component of the demo: the test product goes in as Pelrin.exe
// and its Setup puts it in the versioned folder, where the hand-over starts
// it.
json ProductWithProgram() {
  json product = ProductComponent();
  product["files"]["Pelrin.exe"] = {{"from", PELRIN_TEST_PRODUCT}};
  product["setup_script"] = std::string(kProductSetupScript) +
                            "\ncp \"$(dirname \"$0\")/Pelrin.exe\" \"$PELRIN_WINROOT/drive_c/Program Files/Velmora/"
                            "Pelrin/Application/5.2.0.1001/Pelrin.exe\"";
  return product;
}

json Component(const std::string& name, int type, uint64_t payload_bytes = 0) {
  json c = {{"name", name}, {"type", type}, {"version", "3.1.0.88"}, {"files", {{name + ".txt", name}}}};
  if (payload_bytes > 0) c["payload_bytes"] = payload_bytes;
  return c;
}

json Manifest(const std::vector<json>& components) {
  json list = json::object();
  list["version"] = "5.2.0.1001";
  list["exp_id"] = "e2e";
  list["components"] = json(components);
  return list;
}

// One status the headless host logged.
struct HostStatus {
  int state = 0;
  std::optional<double> percent;
  pid_t pid = 0;
};

class InstallRun : public testing::Test {
 protected:
  void SetUp() override {
    root_ = Scratch() / "winroot";
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    // A backend without a component list must not hold a run for 30 s.
    setenv("PELRIN_TESTING_UPDATE_RETRY_MS", "50", 1);
    setenv("TEST_REG_TOOL", REG_TOOL, 1);
    // Headless unless a test gives the run a display of its own: a desktop
    // session's window would wait for its user.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    if (backend_) backend_->Signal(SIGTERM), (void)backend_->Wait();
  }

  // Starts the standalone backend with `manifest`; false when it did not
  // get ready.
  // `installer`: a program the installer-policy request offers as the
  // newer installer.
  bool StartBackend(const json& manifest, uint64_t rate = 0, bool with_collector = false,
                    const std::string& installer = std::string()) {
    state_ = Scratch() / ("backend" + std::to_string(++backend_runs_));
    const fs::path file = Scratch() / "manifest.json";
    test_support::WriteFile(file, manifest.dump());
    std::vector<std::string> args{"--state-dir", state_.string(), "--manifest", file.string()};
    if (rate != 0) args.insert(args.end(), {"--rate", std::to_string(rate)});
    if (!installer.empty()) args.insert(args.end(), {"--installer", installer});
    if (with_collector) {
      args.insert(args.end(),
                  {"--collector-key", std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem"});
    }
    backend_ = std::make_unique<ChildProcess>(PELRIN_TEST_BACKEND, args, ChildProcess::Output::kCapture);
    // A backend that gave up (a bad manifest) ends the wait at once.
    if (!test_support::WaitFor([&] { return fs::exists(state_ / "ready") || backend_->Wait(std::chrono::milliseconds(0)) != -1; },
                               kBackendReadyMs) ||
        !fs::exists(state_ / "ready")) {
      return false;
    }
    std::string port = test_support::ReadFile(state_ / "port");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    setenv("PELRIN_BACKEND_URL", ("https://127.0.0.1:" + port).c_str(), 1);
    setenv("PELRIN_CA_FILE", (state_ / "ca.pem").c_str(), 1);
    listed_ = json::parse(test_support::ReadFile(state_ / "listed_manifest.json"));
    if (with_collector) {
      std::string collector_port = test_support::ReadFile(state_ / "collector_port");
      setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + collector_port).c_str(), 1);
      // The tests read the shut-down's last events at the collector: a
      // loaded machine must not push them past the program's own 2-s limit
      // into the next run.
      setenv("PELRIN_TESTING_REPORT_WAIT_MS", "30000", 1);
    }
    return true;
  }

  void StopBackend() {
    backend_->Signal(SIGTERM);
    (void)backend_->Wait();
    backend_.reset();
  }

  static std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--force-channel", "123", "--from", "2", "--full-install", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts `program` as the user the test runs it as, or, `elevated`, as
  // root for that user (as sudo starts it: the environment stays the
  // user's); as root itself when the test runs it as root.
  ChildProcess StartFor(bool elevated, const fs::path& program, const std::vector<std::string>& args) const {
    if (!elevated || !run_as_) return ChildProcess(program.string(), args, ChildProcess::Output::kInherit, run_as_);
    const test_support::ScopedSetting uid("SUDO_UID", std::to_string(run_as_->uid));
    const test_support::ScopedSetting gid("SUDO_GID", std::to_string(run_as_->gid));
    const test_support::ScopedSetting name("SUDO_USER", run_as_->name);
    return ChildProcess(program.string(), args, ChildProcess::Output::kInherit);
  }

  // Starts the installer, as the user the test runs it as.
  ChildProcess StartInstaller(const std::vector<std::string>& args) const {
    return StartFor(installer_elevated_, program_, args);
  }

  // Runs the installer to its end; its exit status.
  int RunInstaller(const std::vector<std::string>& args) {
    ChildProcess run = StartInstaller(args);
    return run.Wait(kRunMs);
  }

  // Runs the program under test, and the sibling that stands for the
  // product's other processes, as an ordinary user (see
  // support/unprivileged_user.h) in an environment root of that user's:
  // root's test folders are closed to it, so the test's scratch folder, the
  // programs it runs and a home and temporary folder of the user's own are
  // in a folder the user may enter. The test backend stays root's; what it
  // serves and writes is open to all. Skips where the test cannot switch.
  void RunAsUnprivilegedUser() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test switches to an unprivileged user";
    const auto user = test_support::FindUnprivilegedUser();
    if (!user) GTEST_SKIP() << "no unprivileged user \"nobody\" on this machine";
    shared_ = std::make_unique<test_support::SharedFolder>();
    const fs::path shared = shared_->path();
    ASSERT_FALSE(shared.empty());
    fs::create_directory(shared / "home");
    fs::create_directory(shared / "tmp");
    ASSERT_TRUE(test_support::GiveTree(shared, *user));
    program_ = test_support::ProgramOpenToAll(PELRIN_INSTALL, shared / "bin");
    sibling_program_ = test_support::ProgramOpenToAll(PELRIN_IPC_TEST_PEER, shared / "bin");
    const fs::path reg_tool = test_support::ProgramOpenToAll(REG_TOOL, shared / "bin");
    ASSERT_FALSE(program_.empty() || sibling_program_.empty() || reg_tool.empty());
    root_ = shared / "winroot";
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    setenv("TEST_REG_TOOL", reg_tool.c_str(), 1);
    setenv("HOME", (shared / "home").c_str(), 1);
    setenv("TMPDIR", (shared / "tmp").c_str(), 1);
    run_as_ = *user;
  }

  // The folder of the test's own files: the product's record, the backend's
  // state. Open to the user the program runs as.
  fs::path Scratch() const { return shared_ ? shared_->path() : scratch_.path(); }

  // Runs the messaging layer's test peer (tests/ipc/ipc_test_peer.cpp) as a
  // sibling of the installer, as the user the installer runs as; its exit
  // status.
  int RunSibling(const std::vector<std::string>& args) const {
    ChildProcess sibling = StartFor(sibling_elevated_, sibling_program_, args);
    return sibling.Wait(kRunMs);
  }

  fs::path ComponentDir() const { return root_ / kComponentFolder; }
  fs::path Archive(const std::string& name) const { return ComponentDir() / (name + ".7z"); }
  fs::path BuiltArchive(const std::string& name) const { return state_ / "components" / (name + ".7z"); }

  // The first file named `name` below `root`; empty when there is none.
  static fs::path FindFileIn(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
      if (it->path().filename() == name) return it->path();
    }
    return {};
  }
  fs::path FindFile(const std::string& name) const { return FindFileIn(root_, name); }

  std::string Log() const { return test_support::ReadFile(FindFile("pelrin_install.log")); }

  // The statuses the headless host logged, in order.
  std::vector<HostStatus> HostStatuses() const {
    static const std::regex line(R"(\[\d+\.(\d+)\]\[OnInstallCtrl\]: install status: state=(\d+), component_type=[^,]*, )"
                                 R"(percent=([-0-9.e+]+),)");
    std::vector<HostStatus> out;
    std::istringstream in(Log());
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      HostStatus s;
      s.pid = std::stoi(m[1]);
      s.state = std::stoi(m[2]);
      if (m[3] != "-") s.percent = std::stod(m[3]);
      out.push_back(s);
    }
    return out;
  }

  std::vector<int> States() const {
    std::vector<int> out;
    for (const HostStatus& s : HostStatuses()) out.push_back(s.state);
    return out;
  }

  std::string Export(const std::string& key) const {
    std::string out;
    test_support::RunCommand(std::string("'") + REG_TOOL + "' --root '" + root_.string() + "' export '" + key + "'",
                             &out);
    return out;
  }

  // What sqlite3 prints for `query` on the store at `db`.
  static std::string Sqlite(const fs::path& db, const std::string& query) {
    std::string out;
    if (test_support::RunCommand("sqlite3 '" + db.string() + "' \"" + query + "\"", &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string StoreStatus() const {
    return Sqlite(FindFile("install_states.db"), "SELECT json_extract(install_state,'$.status') FROM install_states");
  }

  // The first start the test product recorded in `record`, waited for;
  // that product is ended, since it was started for this test. Null when
  // none came.
  static json FirstProductStart(const fs::path& record) {
    if (!test_support::WaitFor([&] { return !test_support::ReadFile(record).empty(); })) return nullptr;
    std::istringstream lines(test_support::ReadFile(record));
    std::string first;
    std::getline(lines, first);
    json start = json::parse(first);
    kill(start.at("pid").get<pid_t>(), SIGTERM);
    return start;
  }

  bool ProductKeyExists() const { return Export("HKLM\\SOFTWARE\\Velmora").find("Velmora\\Pelrin]") != std::string::npos; }

  // Another process of the user keeps the window table's lock, or writes
  // junk over it, while the installer runs (on `display` when given, else
  // headless): the installer ends its own windows without the table and
  // ends as usual.
  void EndsWhileTheTableLockIsAttacked(const test_support::PrivateDisplay* display);

  // Every setting the fixture or a test changes, put back after the test (a
  // collector or its long report wait left behind would hold up the runs of
  // the next test).
  test_support::KeptRunSettings kept_run_settings_;
  test_support::ScopedSetting kept_settings_[3]{
      test_support::ScopedSetting{"PELRIN_TESTING_STUB_RECORD"},
      test_support::ScopedSetting{"PELRIN_TESTING_STUB_MODE"},
      test_support::ScopedSetting{"TEST_REG_TOOL"},
  };
  test_support::ScopedSetting kept_user_settings_[2]{
      test_support::ScopedSetting{"HOME"},
      test_support::ScopedSetting{"TMPDIR"},
  };
  test_support::TempDir scratch_{"install-run"};
  // Set by RunAsUnprivilegedUser: the user, and the folder of the user's run.
  std::optional<test_support::UnprivilegedUser> run_as_;
  // With run_as_: the installer, or the sibling, starts as root for that
  // user instead.
  bool installer_elevated_ = false;
  bool sibling_elevated_ = false;
  std::unique_ptr<test_support::SharedFolder> shared_;
  fs::path program_ = PELRIN_INSTALL;
  fs::path sibling_program_ = PELRIN_IPC_TEST_PEER;
  fs::path root_;
  fs::path state_;
  json listed_;
  int backend_runs_ = 0;
  std::unique_ptr<ChildProcess> backend_;
};

// Who runs the program under test.
enum class RunAs { kRoot, kUnprivilegedUser };
const char* NameOf(RunAs who) { return who == RunAs::kRoot ? "Root" : "UnprivilegedUser"; }
void PrintTo(RunAs who, std::ostream* out) { *out << NameOf(who); }

// The flows a desktop user meets, run both as root and as an ordinary user.
class InstallRunAs : public InstallRun, public testing::WithParamInterface<RunAs> {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    if (GetParam() == RunAs::kUnprivilegedUser) RunAsUnprivilegedUser();
  }
  void TearDown() override {
    // What the program made is the user's: it did run as that user.
    struct stat made {};
    if (run_as_ && lstat((root_ / "drive_c").c_str(), &made) == 0) {
      EXPECT_EQ(made.st_uid, run_as_->uid);
    }
    InstallRun::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(, InstallRunAs, testing::Values(RunAs::kRoot, RunAs::kUnprivilegedUser),
                         [](const testing::TestParamInfo<RunAs>& info) { return std::string(NameOf(info.param)); });

// Who runs the installer and who the sibling that steers it. Root and root
// is root's own run; otherwise the run is the user's, and a side that runs
// as root is started as root for the user, as sudo starts it (the installer
// then gives up root but stays elevated).
struct SiblingPairing {
  RunAs installer;
  RunAs sibling;
};
void PrintTo(const SiblingPairing& p, std::ostream* out) {
  *out << NameOf(p.installer) << "Installer" << NameOf(p.sibling) << "Sibling";
}

constexpr SiblingPairing kSiblingPairings[] = {
    {RunAs::kRoot, RunAs::kRoot},
    {RunAs::kUnprivilegedUser, RunAs::kUnprivilegedUser},
    {RunAs::kRoot, RunAs::kUnprivilegedUser},
    {RunAs::kUnprivilegedUser, RunAs::kRoot},
};

// A sibling's control of the installer, in every pairing of the two
// elevations: the installer receives in the global scope however it runs,
// so elevated and unelevated siblings meet on its channel.
class InstallRunWithSibling : public InstallRun, public testing::WithParamInterface<SiblingPairing> {
 protected:
  void SetUp() override {
    InstallRun::SetUp();
    const SiblingPairing p = GetParam();
    if (p.installer == RunAs::kRoot && p.sibling == RunAs::kRoot) return;
    RunAsUnprivilegedUser();
    installer_elevated_ = p.installer == RunAs::kRoot;
    sibling_elevated_ = p.sibling == RunAs::kRoot;
  }
  void TearDown() override {
    // What the program made is the user's also when it started as root for
    // the user: it gave up root first.
    struct stat made {};
    if (run_as_ && lstat((root_ / "drive_c").c_str(), &made) == 0) {
      EXPECT_EQ(made.st_uid, run_as_->uid);
    }
    InstallRun::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(, InstallRunWithSibling, testing::ValuesIn(kSiblingPairings),
                         [](const testing::TestParamInfo<SiblingPairing>& info) {
                           return std::string(NameOf(info.param.installer)) + "Installer" +
                                  NameOf(info.param.sibling) + "Sibling";
                         });

std::string ReadGolden(const std::string& name) { return test_support::ReadFile(fs::path(GOLDEN_DIR) / name); }

// The device id start-up records as "svid" differs between machines; the
// golden files name it "<device id>".
std::string WithoutDeviceId(const std::string& exported) {
  return std::regex_replace(exported, std::regex(R"("svid"="[0-9a-f]{32}")"), R"("svid"="<device id>")");
}

TEST_P(InstallRunAs, FreshInstallOfThreeComponents) {
  // A payload big enough for progress to be shown while it downloads.
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent(), Component("kivoral_engine", 14, 3 << 20),
                                     Component("kivoral_image", 16)}),
                           2 << 20));
  ASSERT_EQ(RunInstaller(Args()), 0) << Log();

  for (const char* name : {"pelrin_main", "kivoral_engine", "kivoral_image"}) {
    SCOPED_TRACE(name);
    const fs::path folder = ComponentDir() / name;
    EXPECT_TRUE(fs::exists(folder / "Setup.exe"));
    EXPECT_EQ(test_support::ReadFile(folder / "setup_args.txt"),
              "--install\n1\n--no-create-desktop-link\n1\n--no-create-start-menu-link\n1\n");
  }
  EXPECT_TRUE(fs::exists(ComponentDir() / "kivoral_engine" / "payload.bin"));
  EXPECT_EQ(test_support::ReadFile(root_ / "drive_c/Program Files/Velmora/Pelrin/Application/5.2.0.1001/MAIN_VERSION"),
            "5.2.0.1001");

  // 1, then 3 while downloading, 5 when the install phase opens, 6 as
  // components are installed, 7 and 8 at the end; the bar never goes back.
  const std::vector<HostStatus> statuses = HostStatuses();
  const std::vector<int> states = States();
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(states.front(), 1);
  EXPECT_EQ(std::vector<int>(states.end() - 2, states.end()), (std::vector<int>{7, 8}));
  EXPECT_NE(std::find(states.begin(), states.end(), 3), states.end()) << testing::PrintToString(states);
  EXPECT_NE(std::find(states.begin(), states.end(), 6), states.end());
  const auto first_five = std::find(states.begin(), states.end(), 5);
  ASSERT_NE(first_five, states.end());
  EXPECT_EQ(std::find(states.begin(), first_five, 6), first_five);
  double shown = 0;
  for (const HostStatus& s : statuses) {
    if (!s.percent) continue;
    EXPECT_GE(*s.percent + 1e-9, shown) << testing::PrintToString(states);
    shown = *s.percent;
  }
  EXPECT_DOUBLE_EQ(shown, 100.0);

  EXPECT_EQ(WithoutDeviceId(Export("HKLM\\SOFTWARE\\Velmora")), ReadGolden("fresh_install_hklm.reg"));
  EXPECT_EQ(WithoutDeviceId(Export("HKCU\\Software\\Velmora")), ReadGolden("fresh_install_hkcu.reg"));
  EXPECT_EQ(Export("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelrin"),
            ReadGolden("fresh_install_uninstall.reg"));
  EXPECT_EQ(StoreStatus(), "Installed");
}

// The events the backend's collector decoded (written when it stops), in
// the order the installer made them: names and parameters.
std::vector<std::pair<std::string, json>> CollectedEventsWithParams(const fs::path& state) {
  std::vector<std::pair<std::string, json>> events;
  std::istringstream lines(test_support::ReadFile(state / "collected_events"));
  long long seq = 0;
  std::string code;
  std::string params;
  long long expected_seq = 0;
  while (lines >> seq >> code && std::getline(lines, params)) {
    EXPECT_EQ(seq, expected_seq++) << "an event is missing before " << code;
    events.emplace_back(code, json::parse(params));
  }
  return events;
}

std::vector<std::string> CollectedEvents(const fs::path& state) {
  std::vector<std::string> names;
  for (const auto& [code, params] : CollectedEventsWithParams(state)) names.push_back(code);
  return names;
}

TEST_F(InstallRun, FreshInstallDeliversItsEventsToTheCollectorInOrder) {
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent(), Component("kivoral_engine", 14)}), 0, true));
  ASSERT_EQ(RunInstaller(Args()), 0) << Log();
  const fs::path state = state_;
  StopBackend();
  const std::vector<std::string> all = CollectedEvents(state);
  // The process stage (state 0) frames the run; the flow lies between.
  std::vector<std::string> flow;
  std::vector<std::string> process_stage;
  for (const auto& [code, params] : CollectedEventsWithParams(state)) {
    if (code == "installer_stage" && params.value("state", "") == "0") {
      process_stage.push_back(params.value("begin", ""));
      continue;
    }
    if (code.rfind("installer_", 0) == 0 || code == "ry_error") flow.push_back(code);
  }
  EXPECT_EQ(process_stage, (std::vector<std::string>{"1", "0"}));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "installer_stage");
  EXPECT_EQ(all.back(), "installer_stage");
  // The component downloads one after the other between the download
  // stage's start and end; the install stage ends the run.
  const auto position = [&](const std::string& code, std::size_t from = 0) {
    const auto it = std::find(flow.begin() + static_cast<std::ptrdiff_t>(from), flow.end(), code);
    return static_cast<std::size_t>(it - flow.begin());
  };
  const std::size_t download_start = position("installer_download_start");
  ASSERT_LT(download_start, flow.size()) << testing::PrintToString(all);
  std::size_t at = download_start;
  for (int component = 0; component < 2; ++component) {
    SCOPED_TRACE(component);
    const std::size_t start = position("installer_component_download_start", at);
    const std::size_t end = position("installer_component_download_end", at);
    ASSERT_LT(start, end) << testing::PrintToString(flow);
    ASSERT_LT(end, flow.size()) << testing::PrintToString(flow);
    at = end + 1;
  }
  EXPECT_EQ(position("installer_component_download_start", at), flow.size());
  EXPECT_LT(at, position("installer_download_complete")) << testing::PrintToString(flow);
  EXPECT_LT(position("installer_download_complete"), flow.size());
  EXPECT_EQ(flow.back(), "installer_install_complete") << testing::PrintToString(flow);
  EXPECT_EQ(std::count(flow.begin(), flow.end(), "ry_error"), 0);
  // Started with --from 2 and --force-channel 123, whose channel start-up
  // stored: every event says so, with the installer parameters.
  for (const auto& [code, params] : CollectedEventsWithParams(state)) {
    SCOPED_TRACE(code);
    if (code == "env_status") continue;  // the machine's facts only
    EXPECT_EQ(params.value("call_type", ""), "4");
    EXPECT_EQ(params.value("channel_id", ""), "123");
    EXPECT_EQ(params.value("from", ""), "2");
    EXPECT_EQ(params.value("new_install", ""), "1");
    EXPECT_EQ(params.value("brand_code", ""), "0");
  }
}

TEST_F(InstallRun, DownloadOnlyThenInstallOnlyFromTheOemCache) {
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent(), Component("kivoral_engine", 14)})));
  const std::vector<std::string> sdk{"--sdk-product", "qiv"};
  std::vector<std::string> download = Args(sdk);
  download.insert(download.end(), {"--install-action", "1"});
  ASSERT_EQ(RunInstaller(download), 0) << Log();
  EXPECT_TRUE(fs::exists(Archive("pelrin_main")));
  EXPECT_TRUE(fs::exists(Archive("kivoral_engine")));
  EXPECT_FALSE(fs::exists(ComponentDir() / "pelrin_main"));
  // The window hears of the start, download progress and the end only.
  const std::vector<int> states = States();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), 1);
  EXPECT_EQ(states.back(), 8);
  for (int state : states) EXPECT_TRUE(state == 1 || state == 3 || state == 8) << state;
  const fs::path oem_db = FindFile("OTable.db");
  ASSERT_FALSE(oem_db.empty());
  EXPECT_EQ(Sqlite(oem_db, "SELECT count(*) FROM configs WHERE key='oem.channel.client_update_info.123'"), "1");

  // The install-only run never asks the backend: it takes the cached list.
  // It installs nothing from an archive that does not match the list.
  StopBackend();
  std::vector<std::string> install = Args(sdk);
  install.insert(install.end(), {"--install-action", "2"});
  test_support::WriteFile(Archive("kivoral_engine"), "tampered");
  ASSERT_EQ(RunInstaller(install), 7) << Log();
  EXPECT_FALSE(fs::exists(ComponentDir() / "pelrin_main"));
  fs::copy_file(BuiltArchive("kivoral_engine"), Archive("kivoral_engine"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(RunInstaller(install), 0) << Log();
  EXPECT_TRUE(fs::exists(ComponentDir() / "pelrin_main" / "setup_args.txt"));
  EXPECT_TRUE(fs::exists(ComponentDir() / "kivoral_engine" / "setup_args.txt"));
  EXPECT_NE(Export("HKLM\\SOFTWARE\\Velmora\\Pelrin").find("\"Version\"=\"5.2.0.1001\""), std::string::npos);
  // The main-version file goes where the product's Setup put its program,
  // as in a run that downloads and installs.
  const fs::path application = root_ / "drive_c/Program Files/Velmora/Pelrin/Application";
  EXPECT_EQ(test_support::ReadFile(application / "5.2.0.1001" / "MAIN_VERSION"), "5.2.0.1001");
  EXPECT_FALSE(fs::exists(application / "MAIN_VERSION"));
  // Used once: the cached list is gone.
  EXPECT_EQ(Sqlite(oem_db, "SELECT count(*) FROM configs WHERE key='oem.channel.client_update_info.123'"), "0");
}

TEST_F(InstallRun, EveryArchiveCachedDownloadsNothingAndStartsAtEighty) {
  const std::vector<json> components = {ProductComponent(), Component("kivoral_engine", 14),
                                        Component("kivoral_image", 16)};
  ASSERT_TRUE(StartBackend(Manifest(components)));
  fs::create_directories(ComponentDir());
  for (const json& c : components) {
    const std::string name = c.at("name");
    fs::copy_file(BuiltArchive(name), Archive(name));
    // The backend cannot serve it any more: a download would fail the run.
    fs::remove(BuiltArchive(name));
  }

  ASSERT_EQ(RunInstaller(Args()), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("start download"), std::string::npos);
  EXPECT_NE(log.find("pelrin_main.7z already download md5"), std::string::npos);
  const std::vector<HostStatus> statuses = HostStatuses();
  std::optional<double> first_progress;
  for (const HostStatus& s : statuses) {
    EXPECT_NE(s.state, 3);
    if (!first_progress && s.percent) first_progress = s.percent;
  }
  ASSERT_TRUE(first_progress);
  EXPECT_GE(*first_progress, 80.0);
  EXPECT_TRUE(fs::exists(ComponentDir() / "kivoral_image" / "setup_args.txt"));
}

TEST_F(InstallRun, WrongAndMissingCachedArchivesAreDownloadedAgain) {
  const std::vector<json> components = {ProductComponent(), Component("kivoral_engine", 14),
                                        Component("kivoral_image", 16)};
  ASSERT_TRUE(StartBackend(Manifest(components)));
  fs::create_directories(ComponentDir());
  fs::copy_file(BuiltArchive("pelrin_main"), Archive("pelrin_main"));
  test_support::WriteFile(Archive("kivoral_engine"), "not the archive");
  test_support::WriteFile(Archive("kivoral_image"), "");  // empty: never hashed

  ASSERT_EQ(RunInstaller(Args()), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("cached file valid, skip download: pelrin_main"), std::string::npos);
  EXPECT_NE(log.find("[parallel] download success kivoral_engine"), std::string::npos);
  EXPECT_NE(log.find("[parallel] download success kivoral_image"), std::string::npos);
  EXPECT_EQ(log.find("download success pelrin_main"), std::string::npos);
  EXPECT_EQ(test_support::ReadFile(ComponentDir() / "kivoral_engine" / "kivoral_engine.txt"), "kivoral_engine");
}

TEST_F(InstallRun, SetupOfTheSecondFailsWhileTheThirdDownloads) {
  json failing = Component("c2_failing", 14, 1024);
  failing["setup_exit_code"] = 5;
  // Sorted by size: c1, c2, then c3 takes seconds at the bounded rate, so
  // the failure of c2's Setup arrives while it downloads; c4 comes last.
  ASSERT_TRUE(StartBackend(Manifest({Component("c1_small", 14), failing, Component("c3_slow", 16, 3 << 20),
                                     Component("c4_last", 16, 4 << 20)}),
                           1 << 20));
  EXPECT_EQ(RunInstaller(Args()), 3) << Log();
  EXPECT_TRUE(fs::exists(ComponentDir() / "c1_small" / "setup_args.txt"));
  EXPECT_TRUE(fs::exists(ComponentDir() / "c2_failing" / "setup_args.txt"));
  // The third finishes its download but is never installed; the fourth is
  // never fetched.
  EXPECT_TRUE(fs::exists(Archive("c3_slow")));
  EXPECT_FALSE(fs::exists(ComponentDir() / "c3_slow"));
  EXPECT_FALSE(fs::exists(Archive("c4_last")));
  EXPECT_FALSE(ProductKeyExists());  // rolled back
  EXPECT_EQ(States().back(), 100);
  EXPECT_EQ(StoreStatus(), "paused");  // how the store keeps "error"
}

// The archive fits on the component disk, its files do not: the install
// ends with the extraction error, and the disk is not filled trying.
TEST_F(InstallRun, ComponentThatDoesNotFitEndsWithFive) {
  test_support::SmallTmpfs disk(20u << 20, ComponentDir());
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 12u << 20)})));
  EXPECT_EQ(RunInstaller(Args()), 5) << Log();
  EXPECT_NE(Log().find("extract file fail"), std::string::npos);
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine" / "setup_args.txt"));
  EXPECT_EQ(States().back(), 100);
}

TEST_F(InstallRun, WrongMd5EndsWithSevenAndKeepsTheArchive) {
  json wrong = Component("kivoral_engine", 14);
  wrong["md5"] = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(StartBackend(Manifest({wrong})));
  EXPECT_EQ(RunInstaller(Args()), 7) << Log();
  EXPECT_TRUE(fs::exists(Archive("kivoral_engine")));
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine"));
  EXPECT_NE(Log().find("compare md5 fail"), std::string::npos);
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_EQ(States().back(), 100);
}

TEST_F(InstallRun, CancelMidDownloadEndsCancelledAndRollsBack) {
  // 8 MiB at 256 KiB/s: half a minute, far longer than the test waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  ChildProcess run(PELRIN_INSTALL, Args());
  // The cancel comes once the download has reached the store: its progress
  // ("active", kept as "paused") is recorded only from the second update
  // on, half a second after the first. The log is no cue for this: it is
  // written in batches, so a line shows up early or late depending on what
  // else was logged before it.
  ASSERT_TRUE(test_support::WaitFor([&] { return StoreStatus() == "paused"; }, kRunMs)) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine"));
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_EQ(States().back(), 101);
  // "removed" is not kept: the row stays at the interrupted download.
  EXPECT_EQ(StoreStatus(), "paused");
}

// Bytes the kit's resume index of `archive` marks as written; 0 without one.
uint64_t IndexedBytes(const fs::path& archive) {
  std::istringstream in(test_support::ReadFile(fs::path(archive.string() + ".efdindex")));
  std::string line;
  for (int header = 0; header < 3 && std::getline(in, line); ++header) {
  }
  uint64_t done = 0;
  for (uint64_t begin = 0, end = 0, written = 0, synced = 0; in >> begin >> end >> written >> synced;) done += written;
  return done;
}

// The Range headers of the requests for `url_path` in the backend's request
// log, from line `from` on.
std::vector<std::string> RangesRequested(const fs::path& log, const std::string& url_path, size_t from) {
  std::istringstream in(test_support::ReadFile(log));
  std::vector<std::string> ranges;
  size_t number = 0;
  for (std::string line; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string method, path, range;
    fields >> method >> path;
    std::getline(fields >> std::ws, range);
    if (number >= from && path == url_path) ranges.push_back(range);
  }
  return ranges;
}

size_t LineCount(const fs::path& file) {
  const std::string text = test_support::ReadFile(file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A sibling of the installer (the store, client type 10020) steers a
// running install with message 50002: pause, resume, stop; each reaches the
// install task. The run then ends cancelled.
TEST_P(InstallRunWithSibling, ASiblingPausesResumesAndStopsTheRun) {
  // 8 MiB at 256 KiB/s: half a minute, far longer than the test waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  ChildProcess run = StartInstaller(Args());
  ASSERT_TRUE(test_support::WaitFor([&] { return StoreStatus() == "paused"; }, kRunMs)) << Log();
  const struct {
    int code;
    const char* logged;
  } controls[] = {{1, "[user-ctrl] pause"}, {0, "[user-ctrl] resume"}, {2, "[user-ctrl] stop"}};
  for (const auto& control : controls) {
    SCOPED_TRACE(control.logged);
    ASSERT_EQ(RunSibling({"send", "10020", "10008", "50002", json{{"code", control.code}}.dump()}), 0);
    // The log is written in batches: the line comes, late or early.
    EXPECT_TRUE(test_support::WaitFor([&] { return Log().find(control.logged) != std::string::npos; }, kRunMs))
        << Log();
  }
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine"));
}

// The sibling's stop-download query (50001) for the channel of a running
// download-only installer (client type 10011) is answered and stops that
// run.
TEST_P(InstallRunWithSibling, ASiblingsStopDownloadQueryStopsADownloadOnlyRun) {
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  ChildProcess run = StartInstaller(Args({"--install-action", "1"}));
  ASSERT_TRUE(test_support::WaitFor([&] { return IndexedBytes(Archive("kivoral_engine")) > 0; }, kRunMs)) << Log();
  const fs::path answer = Scratch() / "tmp" / "answer";
  fs::create_directories(answer.parent_path());
  ASSERT_EQ(RunSibling({"query", "10020", "10011", "50001", R"({"channel_id":123})", "30000", answer.string()}), 0);
  EXPECT_EQ(test_support::ReadFile(answer), "null") << Log();
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos) << Log();
}

// A run killed in the middle of a download leaves the archive with the
// kit's resume state; the next run hands it back to the kit, which fetches
// only the rest, and the install ends installed.
TEST_F(InstallRun, KilledMidDownloadResumesOnTheNextRun) {
  // 32 MiB at 4 MiB/s: the kill comes long before the download ends.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 32 << 20)}), 4 << 20));
  const uint64_t size = listed_["components"][0]["size"].get<uint64_t>();
  const fs::path archive = Archive("kivoral_engine");
  {
    ChildProcess run(PELRIN_INSTALL, Args());
    ASSERT_TRUE(test_support::WaitFor([&] { return IndexedBytes(archive) >= size / 4; }, kRunMs)) << Log();
    ASSERT_TRUE(run.Signal(SIGKILL));
    (void)run.Wait(kRunMs);
  }
  const uint64_t kept = IndexedBytes(archive);
  ASSERT_LT(kept, size) << "the first run finished before the kill";
  const fs::path request_log = state_ / "requests.log";
  const size_t first_run_lines = LineCount(request_log);

  EXPECT_EQ(RunInstaller(Args()), 0) << Log();
  EXPECT_TRUE(fs::exists(ComponentDir() / "kivoral_engine" / "payload.bin"));
  // The second run's requests for the archive: the kit's size probe, then
  // ranges that together ask for no more than the bytes still missing.
  const std::vector<std::string> ranges =
      RangesRequested(request_log, "/components/kivoral_engine.7z", first_run_lines);
  ASSERT_FALSE(ranges.empty());
  uint64_t asked = 0;
  for (const std::string& range : ranges) {
    uint64_t first = 0, last = 0;
    ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last), 2) << "a request without Range: " << range;
    if (range != "bytes=0-0") asked += last - first + 1;
  }
  EXPECT_LE(asked, size - kept) << testing::PrintToString(ranges);
}

// Another program planted a FIFO where the download kit keeps its resume
// state beside the archive, or at the archive itself: the run neither waits
// on it nor trusts it, downloads afresh and installs.
TEST_F(InstallRun, FifoPlantedAtTheArchiveOrItsResumeFilesMeansAFreshDownload) {
  for (const std::string suffix : {".teemo", ".efdindex", ""}) {
    SCOPED_TRACE("fifo at the archive's path + '" + suffix + "'");
    root_ = Scratch() / ("fifo-root" + suffix);
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14)})));
    fs::create_directories(ComponentDir());
    ASSERT_EQ(mkfifo((Archive("kivoral_engine").string() + suffix).c_str(), 0600), 0);
    ChildProcess run(PELRIN_INSTALL, Args());
    const int status = run.Wait(kRunMs);
    if (status == -1) run.Kill();
    EXPECT_EQ(status, 0) << Log();
    EXPECT_EQ(test_support::ReadFile(ComponentDir() / "kivoral_engine" / "kivoral_engine.txt"), "kivoral_engine");
    StopBackend();
  }
}

// With a FIFO planted at a resume file, the download goes on past it, so a
// stop signal in the middle of it ends the run cancelled, as without one.
TEST_F(InstallRun, StopSignalEndsARunThatFoundAFifoAtItsResumeFile) {
  // 8 MiB at 256 KiB/s: half a minute, far longer than the test waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  fs::create_directories(ComponentDir());
  ASSERT_EQ(mkfifo((Archive("kivoral_engine").string() + ".teemo").c_str(), 0600), 0);
  ChildProcess run(PELRIN_INSTALL, Args());
  // The download has reached the store (see CancelMidDownloadEndsCancelledAndRollsBack).
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return StoreStatus() == "paused" || run.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs))
      << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  const int status = run.Wait(kRunMs);
  if (status == -1) run.Kill();
  EXPECT_EQ(status, 102) << Log();
  EXPECT_NE(Log().find("exit code 102"), std::string::npos) << Log();
}

TEST_F(InstallRun, CancelDuringTheLastSetupEndsCancelledNotInstalled) {
  // Every download is done when the cancel comes: the cancel must still win.
  json held = Component("kivoral_engine", 14);
  held["setup_script"] = "touch \"$PELRIN_WINROOT/setup_running\"\nsleep 60";
  ASSERT_TRUE(StartBackend(Manifest({held}), 0, true));
  ChildProcess run(PELRIN_INSTALL, Args());
  ASSERT_TRUE(test_support::WaitForFile(root_ / "setup_running", kRunMs)) << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_EQ(States().back(), 101);
  EXPECT_EQ(Log().find("set post registery"), std::string::npos);
  // The cancel is no error: the collector hears of none.
  const fs::path state = state_;
  StopBackend();
  const std::vector<std::string> events = CollectedEvents(state);
  EXPECT_NE(std::find(events.begin(), events.end(), "installer_install_complete"), events.end())
      << testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "ry_error"), 0) << testing::PrintToString(events);
}

TEST_F(InstallRun, PreInstallRegistryFailureReportsItsOwnCode) {
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14)}), 0, true));
  // A per-user registry that cannot be opened: the pre-install values fail.
  fs::create_directories(root_ / "registry" / "hkcu.db");
  EXPECT_EQ(RunInstaller(Args()), 4) << Log();
  EXPECT_NE(Log().find("set pre registery fail"), std::string::npos);
  const fs::path state = state_;
  StopBackend();
  const std::string events = test_support::ReadFile(state / "collected_events");
  EXPECT_TRUE(std::regex_search(events, std::regex(R"(installer_download_complete \{[^\n]*"duration_time":)"))) << events;
  EXPECT_TRUE(std::regex_search(events, std::regex(R"(installer_download_complete \{[^\n]*"error_code":"4")"))) << events;
  EXPECT_TRUE(std::regex_search(events, std::regex(R"(installer_download_complete \{[^\n]*"result":"-1")"))) << events;
  EXPECT_FALSE(fs::exists(Archive("kivoral_engine")));
}

// A second full install is refused at start-up while the first runs (the
// program tests show that); download-only runs of other channels pass
// start-up, and their tasks wait for the running install.
TEST_F(InstallRun, SecondRunWaitsForTheFirst) {
  // The first run's Setup holds on until the test lets it go.
  json held = ProductComponent();
  held["setup_script"] = std::string(kProductSetupScript) +
                         "\nwhile [ ! -e \"$PELRIN_WINROOT/release\" ]; do sleep 0.05; done";
  ASSERT_TRUE(StartBackend(Manifest({held})));
  ChildProcess first(PELRIN_INSTALL, Args());
  ASSERT_TRUE(test_support::WaitFor([&] { return Log().find("[parallel] start install") != std::string::npos; },
                                    kRunMs));
  const auto download_only = [](const std::string& channel) {
    return std::vector<std::string>{"--force-channel", channel, "--from", "2", "--full-install", "1",
                                    "--install-action", "1"};
  };
  ChildProcess second(PELRIN_INSTALL, download_only("124"));
  const std::string tag = "." + std::to_string(second.pid()) + "][";
  const bool waited = test_support::WaitFor(
      [&] { return Log().find(tag + "TakeInstallingMutex]: another install is running") != std::string::npos; },
      kRunMs);
  // A cancel ends a wait too.
  ChildProcess third(PELRIN_INSTALL, download_only("125"));
  const std::string third_tag = "." + std::to_string(third.pid()) + "][";
  EXPECT_TRUE(test_support::WaitFor(
      [&] { return Log().find(third_tag + "TakeInstallingMutex]: another install is running") != std::string::npos; },
      kRunMs));
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(kRunMs), 102);
  test_support::WriteFile(root_ / "release", "");
  ASSERT_TRUE(waited) << Log();
  EXPECT_EQ(first.Wait(kRunMs), 0);
  EXPECT_EQ(second.Wait(kRunMs), 0);
  const std::string log = Log();
  // The second starts its task only once the first completed.
  const size_t first_done = log.find("." + std::to_string(first.pid()) + "][NotifyComplete]");
  const size_t second_start = log.find(tag + "NotifyStart]");
  ASSERT_NE(first_done, std::string::npos);
  ASSERT_NE(second_start, std::string::npos);
  EXPECT_LT(first_done, second_start);
}

TEST_F(InstallRun, AFinishedInstallHandsOverToTheProduct) {
  const fs::path record = Scratch() / "product.jsonl";
  setenv("PELRIN_TEST_PRODUCT_RECORD", record.c_str(), 1);
  setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "60000", 1);
  ASSERT_TRUE(StartBackend(Manifest({ProductWithProgram()})));

  ASSERT_EQ(RunInstaller(Args()), 0) << Log();
  const json start = FirstProductStart(record);
  ASSERT_FALSE(start.is_null()) << Log();
  EXPECT_EQ(start.at("event"), "start");
  EXPECT_EQ(start.at("cwd"), (root_ / "drive_c/Program Files/Velmora/Pelrin/Application/5.2.0.1001").string());
  const std::vector<std::string> argv = start.at("argv");
  ASSERT_EQ(argv.size(), 5u) << start.dump();
  EXPECT_EQ(argv[0], "C:\\Program Files\\Velmora\\Pelrin\\Application\\5.2.0.1001\\Pelrin.exe");
  EXPECT_EQ(argv[1], "--from");
  EXPECT_EQ(argv[2], "1002");
  EXPECT_EQ(argv[3], "--pseudo-protocol");
  EXPECT_TRUE(argv[4].starts_with("kivoral://client/windowActive?qiv_downloader_channel_id=123&report_info=%7B"))
      << argv[4];
  EXPECT_TRUE(argv[4].ends_with("&silent=0&client_type=-1&tray=1&check_ai_starter=0")) << argv[4];
}

// A relative root names a folder below the current one. The Setups run in
// their own folders and the product in its versioned one, and every path the
// installer hands them (its root included) still leads into that root.
TEST_F(InstallRun, ARelativeRootEndsInstalledAndHandsOver) {
  const fs::path record = Scratch() / "product.jsonl";
  setenv("PELRIN_TEST_PRODUCT_RECORD", record.c_str(), 1);
  setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "60000", 1);
  ASSERT_TRUE(StartBackend(Manifest({ProductWithProgram(), Component("kivoral_engine", 14)})));
  root_ = Scratch() / "rel" / "root";
  setenv("PELRIN_WINROOT", "rel/root", 1);
  std::string command = "cd '" + Scratch().string() + "' && exec '" PELRIN_INSTALL "'";
  for (const std::string& arg : Args()) command += " '" + arg + "'";
  ChildProcess run("/bin/sh", {"-c", command});
  const int status = run.Wait(kRunMs);
  setenv("PELRIN_WINROOT", root_.c_str(), 1);
  ASSERT_EQ(status, 0) << Log();

  for (const char* name : {"pelrin_main", "kivoral_engine"}) {
    EXPECT_TRUE(fs::exists(ComponentDir() / name / "setup_args.txt")) << name;
  }
  const fs::path versioned = root_ / "drive_c/Program Files/Velmora/Pelrin/Application/5.2.0.1001";
  EXPECT_EQ(test_support::ReadFile(versioned / "MAIN_VERSION"), "5.2.0.1001");
  EXPECT_NE(Export("HKLM\\SOFTWARE\\Velmora\\Pelrin\\Pelrin").find("\"Version\"=\"5.2.0.1001\""), std::string::npos);
  EXPECT_EQ(StoreStatus(), "Installed");
  // Nothing landed beside the root, relative to a folder a child ran in.
  EXPECT_FALSE(fs::exists(ComponentDir() / "pelrin_main" / "rel"));

  const json start = FirstProductStart(record);
  ASSERT_FALSE(start.is_null()) << Log();
  EXPECT_EQ(start.at("cwd"), versioned.string());
}

// How many colours the display's screen shows (xwd's picture of the root
// window, which holds what the windows on it look like, as netpbm's binary
// PPM); 0 when it could not be taken. The screen of a fresh virtual display
// is one colour.
std::size_t ColoursOnScreen(const test_support::PrivateDisplay& display) {
  const std::string ppm = display.Query("xwd -silent -root 2>/dev/null | xwdtopnm 2>/dev/null");
  std::istringstream in(ppm);
  std::string magic;
  int width = 0;
  int height = 0;
  int max = 0;
  if (!(in >> magic >> width >> height >> max) || magic != "P6" || max <= 0 || max > 65535) return 0;
  const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;  // one blank after the header
  // Samples above 255 take two bytes, the high one first (xwdtopnm writes
  // 16 bits of a 24-bit screen).
  const std::size_t sample_bytes = max > 255 ? 2 : 1;
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 3 * sample_bytes;
  if (width <= 0 || height <= 0 || ppm.size() < start + bytes) return 0;
  const auto sample = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(ppm[at])); };
  std::set<std::uint32_t> colours;
  for (std::size_t at = start; at < start + bytes; at += 3 * sample_bytes) {
    colours.insert(sample(at) << 16 | sample(at + sample_bytes) << 8 | sample(at + 2 * sample_bytes));
  }
  return colours.size();
}

// The installer as a user meets it on a desktop: its window on a display
// (here a virtual one of the test's own), install mode 1 starting the
// install at once, through to the hand-over to the product. The product's
// Setup holds on until the test has seen the window drawn on the display,
// so the window cannot come and go unseen.
TEST_P(InstallRunAs, WindowOnADisplayInstallsInModeOneAndHandsOver) {
  // A picture of text, images and a progress bar has hundreds of colours; an
  // unpainted or single-colour window a handful.
  constexpr std::size_t kDrawnColours = 64;
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  const fs::path record = Scratch() / "product.jsonl";
  setenv("PELRIN_TEST_PRODUCT_RECORD", record.c_str(), 1);
  setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "60000", 1);
  json held = ProductWithProgram();
  held["setup_script"] = held["setup_script"].get<std::string>() +
                         "\nwhile [ ! -e \"$PELRIN_WINROOT/release\" ]; do sleep 0.05; done";
  ASSERT_TRUE(StartBackend(Manifest({held}), 0, true));

  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
  ChildProcess run = StartInstaller(Args({"--from-source", R"({"install_mode":1})"}));
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::string window;
  std::size_t colours = 0;
  const bool drawn = test_support::WaitFor(
      [&] {
        window = display.ShownInstallerWindow(run.pid());
        colours = window.empty() ? 0 : ColoursOnScreen(display);
        return colours >= kDrawnColours || run.Wait(std::chrono::milliseconds(0)) != -1;
      },
      kRunMs);
  EXPECT_TRUE(drawn && colours >= kDrawnColours) << "window '" << window << "', " << colours << " colours\n"
                                                 << display.Query("xwininfo -root -tree") << Log();
  test_support::WriteFile(root_ / "release", "");
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();
  EXPECT_EQ(display.ShownInstallerWindow(run.pid()), "");

  // Installed, and the product started by the hand-over.
  EXPECT_EQ(StoreStatus(), "Installed");
  EXPECT_NE(Export("HKLM\\SOFTWARE\\Velmora\\Pelrin").find("\"Version\"=\"5.2.0.1001\""), std::string::npos);
  const json start = FirstProductStart(record);
  ASSERT_FALSE(start.is_null()) << Log();
  EXPECT_EQ(start.at("event"), "start");
  EXPECT_EQ(start.at("argv").at(0), "C:\\Program Files\\Velmora\\Pelrin\\Application\\5.2.0.1001\\Pelrin.exe");

  // The window's pages were reported, the launch of the store too, and
  // nothing failed.
  const fs::path state = state_;
  StopBackend();
  const std::vector<std::string> events = CollectedEvents(state);
  for (const char* code : {"ry_pgin", "ry_imp", "ry_imp_end", "installer_launch_store", "installer_install_complete"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), code), events.end()) << code << testing::PrintToString(events);
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), "ry_error"), 0) << testing::PrintToString(events);
}

// The backend offers a newer installer (a stub standing for it) to the
// installer running with its window: the child either tells the window it is
// ready or runs on without a word. Either way the task ends with 106, the
// window closes right after it without waiting out its 120 s exit limit, and
// no 103 (task stuck) is reported.
TEST_F(InstallRun, WindowHandsOverToANewerInstallerWithoutWaitingOutItsExitLimit) {
  // From the child's start to the run's end: the task ends within the
  // child-ready wait (5 s) of the start, so this stays below the window's
  // exit limit, which a window that missed the task's end would wait out
  // after it. The run's start-up and the task before the child get kRunMs
  // of their own: on a loaded machine they take what the machine gives them.
  constexpr std::chrono::milliseconds kHandOverRunMs{100000};
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  for (const char* mode : {"ready", "stay"}) {
    SCOPED_TRACE(mode);
    root_ = Scratch() / (std::string(mode) + "-root");
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    const fs::path record = Scratch() / (std::string(mode) + "-child-args.txt");
    setenv("PELRIN_TESTING_STUB_RECORD", record.c_str(), 1);
    setenv("PELRIN_TESTING_STUB_MODE", mode, 1);
    ASSERT_TRUE(StartBackend(Manifest({ProductComponent()}), 0, true, CHILD_INSTALLER_STUB));

    setenv("DISPLAY", display.name().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
    ChildProcess run(PELRIN_INSTALL, Args({"--from-source", R"({"install_mode":1})"}));
    unsetenv("DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The record is written before the child does anything else.
    EXPECT_TRUE(test_support::WaitFor(
        [&] { return fs::exists(record) || run.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs))
        << Log();
    const int status = run.Wait(kHandOverRunMs);
    if (status == -1) run.Kill();
    EXPECT_EQ(status, 106) << Log();

    // The child was started as the newer installer (a staying one ends
    // once its record is gone), and the window waited for the task's end,
    // which came.
    EXPECT_NE(test_support::ReadFile(record).find("--disable-self-update\n1\n"), std::string::npos);
    fs::remove(record);
    const std::string log = Log();
    EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
    EXPECT_EQ(log.find("install_task exit stuck"), std::string::npos) << log;
    const fs::path state = state_;
    StopBackend();
    const auto events = CollectedEventsWithParams(state);
    bool update_began = false;
    for (const auto& [code, params] : events) {
      update_began = update_began || code == "installer_update_begin";
      if (code == "ry_error") {
        EXPECT_NE(params.value("error_code", ""), "103") << params.dump();
      }
    }
    EXPECT_TRUE(update_began);
  }
}

// The installer with its window on a display of the test's own (Xvfb);
// `args` as given. The display and session bus are the child's only.
ChildProcess StartOnDisplay(const test_support::PrivateDisplay& display, const std::vector<std::string>& args) {
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", display.UnreachableSessionBus().c_str(), 1);
  ChildProcess run(PELRIN_INSTALL, args);
  unsetenv("DISPLAY");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return run;
}

// A stop signal while the window waits at its start page: the window's
// thread ends the page's exposure before reporting shuts down, so every
// element's "ry_imp_end" reaches the collector.
TEST_F(InstallRun, StopSignalAtTheStartPageDeliversItsPageEnd) {
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent()}), 0, true));
  ChildProcess run = StartOnDisplay(display, Args());
  // The start page is set up before the window shows.
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return !display.ShownInstallerWindow(run.pid()).empty() || run.Wait(std::chrono::milliseconds(0)) != -1; },
      kRunMs))
      << Log();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_NE(run.Wait(kRunMs), -1) << Log();

  const fs::path state = state_;
  StopBackend();
  std::multiset<std::string> ended;
  for (const auto& [code, params] : CollectedEventsWithParams(state)) {
    if (code == "ry_imp_end" && params.value("card_id", "") == "install_start_card") {
      ended.insert(params.value("element_id", ""));
    }
  }
  EXPECT_EQ(ended, (std::multiset<std::string>{"authorize_option", "close_btn", "expand_btn", "install_btn",
                                               "mini_btn", "terms_label"}))
      << Log();
}

// The X server ends (a logout, a crashed session) while the window's task
// downloads: the installer ends as on a stop signal, with the task
// cancelled and rolled back and its shut-down run, never from inside Xlib.
TEST_F(InstallRun, DisplayGoneDuringADownloadCancelsAndRollsBack) {
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  // 8 MiB at 256 KiB/s: half a minute, far longer than the test waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  const fs::path reports = Scratch() / "sanitizer";
  fs::create_directories(reports);
  std::optional<SanitizerLogs> sanitizer_logs(reports);
  ChildProcess run = StartOnDisplay(display, Args({"--from-source", R"({"install_mode":1})"}));
  sanitizer_logs.reset();
  // The download has reached the store (see CancelMidDownloadEndsCancelledAndRollsBack).
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return StoreStatus() == "paused" || run.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs))
      << Log();
  ASSERT_FALSE(display.ShownInstallerWindow(run.pid()).empty()) << Log();
  display.Kill();
  EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine"));
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_EQ(StoreStatus(), "paused");
  EXPECT_EQ(SanitizerReports(reports), "");
  // The shut-down ran to its end: the logger's last lines are there.
  EXPECT_NE(Log().find("exit code 102"), std::string::npos) << Log();
}

// The X server is stopped (a frozen session, a stalled remote display)
// while the window's task downloads, and a stop signal comes: the window's
// thread, held in Xlib's wait for the stopped server, does not keep the way
// out past its bounds. The server that does not answer is taken as gone,
// and the run ends as on a stop, the task cancelled and rolled back, with
// its exit code logged and its shut-down run.
TEST_F(InstallRun, StopDuringADownloadOnAStoppedDisplayCancelsAndRollsBack) {
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  // 8 MiB at 256 KiB/s: half a minute, far longer than the test waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  const fs::path reports = Scratch() / "sanitizer";
  fs::create_directories(reports);
  std::optional<SanitizerLogs> sanitizer_logs(reports);
  ChildProcess run = StartOnDisplay(display, Args({"--from-source", R"({"install_mode":1})"}));
  sanitizer_logs.reset();
  ASSERT_TRUE(test_support::WaitFor(
      [&] { return StoreStatus() == "paused" || run.Wait(std::chrono::milliseconds(0)) != -1; }, kRunMs))
      << Log();
  ASSERT_FALSE(display.ShownInstallerWindow(run.pid()).empty()) << Log();
  ASSERT_TRUE(display.Stop());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Signal(SIGTERM));
  const int status = run.Wait(test_support::kStopWithTheServerStoppedMs);
  if (status == -1) run.Kill();
  EXPECT_EQ(status, 102) << Log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::printf("signal to exit: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(fs::exists(ComponentDir() / "kivoral_engine"));
  EXPECT_FALSE(ProductKeyExists());
  EXPECT_EQ(StoreStatus(), "paused");
  EXPECT_EQ(SanitizerReports(reports), "");
  const std::string log = Log();
  EXPECT_NE(log.find("exit code 102"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_EQ(log.find("the shut-down did not begin"), std::string::npos) << log;
}

// The stop cancels the task at once, whatever the window's thread does: the
// X server is stopped while the window's task runs a Setup, a stop signal
// comes, and the Setup is let go only once the log says the task is being
// cancelled. The window's thread is held in Xlib until the way out gives the
// server up (seconds later); a task left to run meanwhile would complete the
// install the stop was meant to cancel. The run ends cancelled, the task
// rolled back, with its exit line.
TEST_F(InstallRun, StopOnAStoppedDisplayCancelsTheTaskBeforeTheWindowIsFree) {
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  json held = Component("kivoral_engine", 14);
  held["setup_script"] = "touch \"$PELRIN_WINROOT/setup_running\"\n"
                         "while [ ! -e \"$PELRIN_WINROOT/release\" ]; do sleep 0.05; done";
  ASSERT_TRUE(StartBackend(Manifest({held})));
  ChildProcess run = StartOnDisplay(display, Args({"--from-source", R"({"install_mode":1})"}));
  ASSERT_TRUE(test_support::WaitForFile(root_ / "setup_running", kRunMs)) << Log();
  ASSERT_FALSE(display.ShownInstallerWindow(run.pid()).empty()) << Log();
  ASSERT_TRUE(display.Stop());
  ASSERT_TRUE(run.Signal(SIGTERM));
  const bool cancelling = test_support::WaitFor(
      [&] { return Log().find("signal 15: cancelling the install task") != std::string::npos; }, kRunMs);
  test_support::WriteFile(root_ / "release", "");
  ASSERT_TRUE(cancelling) << Log();
  const int status = run.Wait(test_support::kStopWithTheServerStoppedMs);
  if (status == -1) run.Kill();
  EXPECT_EQ(status, 102) << Log();
  EXPECT_FALSE(ProductKeyExists());
  const std::string log = Log();
  EXPECT_EQ(log.find("set post registery"), std::string::npos) << log;
  EXPECT_NE(log.find("exit code 102"), std::string::npos) << log;
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  EXPECT_EQ(log.find("the shut-down did not begin"), std::string::npos) << log;
}

// A moment of a windowed start: once the log has `after` (the program's
// display is open from the first font line on; the device condition comes
// right before the window is made), and `delay_ms` later.
struct DisplayLossMoment {
  const char* name;
  const char* after;
  int delay_ms;
};

// The X server ends at a moment of the first second of a windowed start
// whose task starts at once: while start-up goes on with its display open,
// as the window is made, or as its task begins. Whichever it is, no
// connection of the program ends the process from inside Xlib: the run ends
// cancelled, through its shut-down, its exit code logged. The moments only
// spread the end over the start; each one has the same outcome.
TEST_F(InstallRun, DisplayGoneDuringAWindowedStartEndsCancelled) {
  constexpr DisplayLossMoment kMoments[] = {
      {"display open", "embedded_font: AddFontResourceExW ok", 0},
      {"display open, 300 ms later", "embedded_font: AddFontResourceExW ok", 300},
      {"display open, 700 ms later", "embedded_font: AddFontResourceExW ok", 700},
      {"window about to be made", "device condition: ", 0},
  };
  // 8 MiB at 256 KiB/s: half a minute, far longer than a round waits.
  ASSERT_TRUE(StartBackend(Manifest({Component("kivoral_engine", 14, 8 << 20)}), 256 << 10));
  int round = 0;
  for (const DisplayLossMoment& moment : kMoments) {
    SCOPED_TRACE(moment.name);
    root_ = Scratch() / ("root" + std::to_string(round));
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    test_support::PrivateDisplay display("-screen 0 1280x800x24");
    ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
    const fs::path reports = Scratch() / ("sanitizer" + std::to_string(round++));
    fs::create_directories(reports);
    std::optional<SanitizerLogs> sanitizer_logs(reports);
    ChildProcess run = StartOnDisplay(display, Args({"--from-source", R"({"install_mode":1})"}));
    sanitizer_logs.reset();
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return Log().find(moment.after) != std::string::npos || run.Wait(std::chrono::milliseconds(0)) != -1; },
        kRunMs))
        << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment.delay_ms));
    display.Kill();
    EXPECT_EQ(run.Wait(kRunMs), 102) << Log();
    EXPECT_EQ(SanitizerReports(reports), "");
    const std::string log = Log();
    EXPECT_NE(log.find("ui: the connection to the display was lost"), std::string::npos) << log;
    EXPECT_NE(log.find("exit code 102"), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
  }
}

enum class TableLockAttack { kHeldForever, kWrittenOver };

// Another process of the user that waits until the installer's window is in
// the environment's window table, then keeps the table's lock, or writes
// junk over it, until it is killed. `marker` appears once it did.
ChildProcess AttackTableLockOnceTheInstallerWindowExists(TableLockAttack attack, const fs::path& marker) {
  return ChildProcess::Fork([attack, marker] {
    // Ends with the test, even one that ended without ending this process.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 3;
    if (!test_support::WaitFor([] { return platform::FindWindowW(u"pelrin_install", nullptr) != nullptr; }, kRunMs)) {
      return 1;
    }
    std::shared_ptr<platform::NamedObject> lock_object;
    if (attack == TableLockAttack::kHeldForever) {
      platform::KernelHandle lock = platform::CreateMutexW(nullptr, false, platform::window_table::kTableLockName);
      if (lock == nullptr || platform::WaitForSingleObject(lock, platform::INFINITE) != platform::WAIT_OBJECT_0) {
        return 2;
      }
    } else {
      platform::DWORD error = 0;
      lock_object = platform::NamedObject::OpenExisting(platform::ObjectKind::kMutex,
                                                        platform::window_table::kTableLockName, &error);
      if (!lock_object) return 2;
      std::memset(lock_object->memory(), 0xA5, lock_object->size());
    }
    test_support::WriteFile(marker, "");
    pause();
    return 0;
  });
}

void InstallRun::EndsWhileTheTableLockIsAttacked(const test_support::PrivateDisplay* display) {
  setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "60000", 1);
  for (const TableLockAttack attack : {TableLockAttack::kHeldForever, TableLockAttack::kWrittenOver}) {
    const std::string name = std::string(display != nullptr ? "windowed" : "headless") +
                             (attack == TableLockAttack::kHeldForever ? "-held" : "-written-over");
    SCOPED_TRACE(name);
    root_ = Scratch() / (name + "-root");
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    const fs::path record = Scratch() / (name + "-product.jsonl");
    setenv("PELRIN_TEST_PRODUCT_RECORD", record.c_str(), 1);
    // The product's Setup holds on until the attack is made.
    json held = ProductWithProgram();
    held["setup_script"] = held["setup_script"].get<std::string>() +
                           "\nwhile [ ! -e \"$PELRIN_WINROOT/release\" ]; do sleep 0.05; done";
    ASSERT_TRUE(StartBackend(Manifest({held})));
    ChildProcess run = display != nullptr ? StartOnDisplay(*display, Args({"--from-source", R"({"install_mode":1})"}))
                                          : ChildProcess(PELRIN_INSTALL, Args());
    ChildProcess attacker = AttackTableLockOnceTheInstallerWindowExists(attack, root_ / "release");
    const int status = run.Wait(kAttackedRunMs);
    if (status == -1) run.Kill();
    EXPECT_EQ(status, 0) << Log();
    EXPECT_NE(Log().find("exit code 0"), std::string::npos) << Log();
    EXPECT_EQ(attacker.Wait(std::chrono::milliseconds(0)), -1) << "the attack did not last to the end";
    EXPECT_EQ(StoreStatus(), "Installed");
    if (fs::exists(record)) (void)FirstProductStart(record);
    StopBackend();
  }
}

TEST_F(InstallRun, HeadlessInstallerEndsWhileAnotherProcessHoldsOrWritesOverTheTableLock) {
  EndsWhileTheTableLockIsAttacked(nullptr);
}

TEST_F(InstallRun, WindowedInstallerEndsWhileAnotherProcessHoldsOrWritesOverTheTableLock) {
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  EndsWhileTheTableLockIsAttacked(&display);
}

// A count a tests-only setting raises for a full run; `suite_count`, which
// the suite can afford on every run, when it is not set.
int CountSetting(const char* name, int suite_count) {
  const std::optional<std::string> setting = platform::GetSetting(name);
  if (!setting || setting->empty()) return suite_count;
  return std::max(1, std::atoi(setting->c_str()));
}

// How many installers the start-up stress test starts at once.
int StartupStressStarts() { return CountSetting("PELRIN_TESTING_STARTUP_STRESS_STARTS", 16); }

// Many installers start at once against one backend and collector, every
// other one with its window on one display (install mode 1), the rest
// headless, each in an environment root of its own: the start-up tasks,
// the display, the fonts and the analytics workers that read the screen's
// facts all run side by side in each, while the machine is busy with the
// others. Each is stopped (SIGTERM) at a random moment of its run (a random
// time after a random point of it shows in its log, so every phase is hit
// however loaded the machine is) or left to its end. Every one ends as the
// program documents it, with its "exit code" line when it ran a task, and
// no sanitizer report.
TEST_F(InstallRun, ManyStartsAtOnceEndCleanlyWhereverTheyAreStopped) {
  // The points of a run a stop follows; empty: its start.
  const std::vector<std::string> kStopPoints = {"",           "[cmd]: ",    "global config: ", "device condition: ",
                                                "NotifyStart", "exit code "};
  constexpr int kLatestStopAfterPointMs = 1000;
  constexpr int kRunsLeftToTheirEndOneIn = 4;
  // All of them at once take several times as long as one.
  constexpr std::chrono::milliseconds kAllRunMs = 2 * kRunMs;
  const int count = StartupStressStarts();
  test_support::PrivateDisplay display("-screen 0 1280x800x24");
  ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent()}), 0, true));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> stop_point(0, kStopPoints.size() - 1);
  std::uniform_int_distribution<int> stop_after_ms(0, kLatestStopAfterPointMs);
  std::uniform_int_distribution<int> left_to_end(1, kRunsLeftToTheirEndOneIn);

  struct Start {
    fs::path root;
    bool windowed = false;
    std::optional<std::string> stop_point;  // none: left to its end
    std::chrono::milliseconds stop_after{0};
    std::optional<std::chrono::steady_clock::time_point> stop_at;  // once the point showed
    std::optional<ChildProcess> run;
    bool stopped = false;
    bool ended = false;
    fs::path log;  // once it was found
    [[nodiscard]] std::string Log() {
      if (log.empty()) log = FindFileIn(root, "pelrin_install.log");
      return log.empty() ? std::string() : test_support::ReadFile(log);
    }
  };
  std::vector<Start> starts(count);
  const fs::path reports = Scratch() / "sanitizer";
  fs::create_directories(reports);
  {
    SanitizerLogs sanitizer_logs(reports);
    for (int i = 0; i < count; ++i) {
      Start& start = starts[i];
      start.root = Scratch() / ("start" + std::to_string(i));
      start.windowed = i % 2 == 0;
      if (left_to_end(random) != 1) {
        start.stop_point = kStopPoints[stop_point(random)];
        start.stop_after = std::chrono::milliseconds(stop_after_ms(random));
      }
      setenv("PELRIN_WINROOT", start.root.c_str(), 1);
      start.run.emplace(start.windowed ? StartOnDisplay(display, Args({"--from-source", R"({"install_mode":1})"}))
                                       : ChildProcess(PELRIN_INSTALL, Args()));
      ASSERT_TRUE(start.run->started());
    }
  }
  setenv("PELRIN_WINROOT", root_.c_str(), 1);

  // Each stop once its point showed and its time after it passed; a run
  // that ended first was left to its end.
  const bool all_stopped_or_ended = test_support::WaitFor(
      [&] {
        bool pending = false;
        for (Start& start : starts) {
          if (!start.stop_point || start.stopped || start.ended) continue;
          if (start.run->Wait(std::chrono::milliseconds(0)) != -1) {
            start.ended = true;
            continue;
          }
          const auto now = std::chrono::steady_clock::now();
          if (!start.stop_at && (start.stop_point->empty() || start.Log().find(*start.stop_point) != std::string::npos)) {
            start.stop_at = now + start.stop_after;
          }
          if (start.stop_at && now >= *start.stop_at) {
            start.stopped = start.run->Signal(SIGTERM);
          } else {
            pending = true;
          }
        }
        return !pending;
      },
      kAllRunMs);
  EXPECT_TRUE(all_stopped_or_ended);

  for (int i = 0; i < count; ++i) {
    Start& start = starts[i];
    SCOPED_TRACE("start " + std::to_string(i) + (start.windowed ? ", windowed" : ", headless") +
                 (start.stopped ? ", stopped " + std::to_string(start.stop_after.count()) + " ms after \"" +
                                      *start.stop_point + "\""
                                : ", left to its end"));
    const int status = start.run->Wait(kAllRunMs);
    if (status == -1) start.run->Kill();
    const std::string log = start.Log();
    // | how it ran        | exit status | when                                              |
    // | left to its end   | 0           | installed                                         |
    // | stopped           | 0           | installed before the signal                       |
    // | stopped           | 102         | the task cancelled, or never started              |
    // | stopped           | 128+SIGTERM | the signal came before the program's first code,  |
    // |                   |             | while the system was still loading it             |
    const bool documented = status == 0 || (start.stopped && status == 102) ||
                            (start.stopped && status == 128 + SIGTERM && log.empty());
    EXPECT_TRUE(documented) << "exit status " << status << "\n" << log;
    if (status == 0 || status == 102) {
      EXPECT_NE(log.find("exit code " + std::to_string(status)), std::string::npos) << log;
    }
  }
  EXPECT_EQ(SanitizerReports(reports), "");
}

// A stop signal at the start page, and the X server ends right after, while
// the analytics collector is unreachable (its uploads fail and are retried
// all along): whichever way the end comes first, the process leaves through
// its shut-down, with its exit code and the log's end written, and no thread
// reads what the exit already destroyed. The server ends at a different
// moment of the window's exit in each round.
TEST_F(InstallRun, StopSignalThenDisplayGoneWithAnUnreachableCollectorEndsCleanly) {
  const int kRounds = CountSetting("PELRIN_TESTING_DISPLAY_GONE_ROUNDS", 3);
  constexpr int kLongestKillDelayMs = 2000;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> kill_delay_ms(0, kLongestKillDelayMs);
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent()})));
  setenv("PELRIN_COLLECTOR", "127.0.0.1:9", 1);
  for (int round = 0; round < kRounds; ++round) {
    const int delay_ms = kill_delay_ms(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", server killed " + std::to_string(delay_ms) + " ms after");
    root_ = Scratch() / ("root" + std::to_string(round));
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    test_support::PrivateDisplay display("-screen 0 1280x800x24");
    ASSERT_FALSE(display.name().empty()) << "no virtual display: Xvfb is missing (scripts/packages/test_tools.txt)";
    const fs::path reports = Scratch() / ("sanitizer" + std::to_string(round));
    fs::create_directories(reports);
    std::optional<SanitizerLogs> sanitizer_logs(reports);
    ChildProcess run = StartOnDisplay(display, Args());
    sanitizer_logs.reset();
    ASSERT_TRUE(test_support::WaitFor(
        [&] { return !display.ShownInstallerWindow(run.pid()).empty() || run.Wait(std::chrono::milliseconds(0)) != -1; },
        kRunMs))
        << Log();
    ASSERT_TRUE(run.Signal(SIGTERM));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    display.Kill();
    EXPECT_EQ(run.Wait(kRunMs), 0) << Log();
    EXPECT_EQ(SanitizerReports(reports), "");
    const std::string log = Log();
    EXPECT_NE(log.find("exit code 0"), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
  }
}

// The installer started on a display whose server accepts the connection
// and never answers it (a hung session): start-up goes on without a display
// once the display's answer limit passed, says so in its log, and a stop
// signal ends the run, whether it came during the wait or after it.
TEST_F(InstallRun, ADisplayThatNeverAnswersLeavesTheRunHeadlessAndStoppable) {
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent()})));
  for (const bool stop_during_the_wait : {true, false}) {
    SCOPED_TRACE(stop_during_the_wait ? "stopped during the wait" : "stopped once headless");
    root_ = Scratch() / (stop_during_the_wait ? "during-root" : "after-root");
    setenv("PELRIN_WINROOT", root_.c_str(), 1);
    test_support::SilentDisplay silent;
    ASSERT_FALSE(silent.name().empty()) << "no free display number";
    setenv("DISPLAY", silent.name().c_str(), 1);
    ChildProcess run(PELRIN_INSTALL, Args());
    unsetenv("DISPLAY");
    if (stop_during_the_wait) {
      ASSERT_TRUE(test_support::WaitFor([&] { return silent.HasCaller(); }, kRunMs));
    } else {
      ASSERT_TRUE(test_support::WaitFor(
          [&] {
            return Log().find("no display: the install runs headless") != std::string::npos ||
                   run.Wait(std::chrono::milliseconds(0)) != -1;
          },
          kRunMs))
          << Log();
    }
    (void)run.Signal(SIGTERM);
    const int status = run.Wait(kRunMs);
    if (status == -1) run.Kill();
    EXPECT_NE(status, -1) << "the run did not end\n" << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("ui: the display " + silent.name() + " did not answer within"), std::string::npos) << log;
    EXPECT_NE(log.find("exit code "), std::string::npos) << log;
  }
}

TEST_F(InstallRun, FilteredOutListAndUnknownActionFail) {
  // Without the full-install option only kinds 13, 14, 16 and 100 stay.
  ASSERT_TRUE(StartBackend(Manifest({ProductComponent()})));
  EXPECT_EQ(RunInstaller({"--force-channel", "123", "--from", "2"}), 1) << Log();
  EXPECT_NE(Log().find("no component to install"), std::string::npos);
  EXPECT_FALSE(ProductKeyExists());

  EXPECT_EQ(RunInstaller(Args({"--install-action", "3"})), 10) << Log();
  EXPECT_NE(Log().find("unknown install action 3"), std::string::npos);
  EXPECT_FALSE(fs::exists(ComponentDir() / "pelrin_main"));
}

}  // namespace
