/*
 * Tests the configuration built at start-up: the source-id reader, ParseCmd, JSON merging,
 * directory normalizing and choice, disk ordering, and the queries over g_global_config. It also
 * covers reading the install source from a test backend, with fallback to a bundled resource, and
 * the continue-install task file with the events it records. Most cases build a GlobalConfig from
 * Args, which adds a program name in front. Cases that reach data paths or registry keys first
 * call MultiInst::Instance().Init. Unless a fixture serves the backend, they point it at a refused
 * port.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "boot/startup_lookups.h"
#include "global_config/global_config.h"
#include "platform/env_root.h"
#include "platform/paths.h"
#include "support/backend_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_drive.h"
#include "support/scoped_global_config.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "test_backend/test_backend.h"
#include "tool/continue_install_task.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<WString> Args(std::initializer_list<const char*> items) {
  std::vector<WString> args{u"setup.exe"};
  for (const char* item : items) args.push_back(platform::FromUtf8(item));
  return args;
}

class SourceIdTable : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(SourceIdTable, FromStem) {
  EXPECT_EQ(ExtractSourceId(platform::FromUtf8(GetParam().first)), platform::FromUtf8(GetParam().second));
}

// An id follows a known installer prefix, or is else a piece of only hex digits like the 16- and
// 17-digit ones here; a stem with neither comes back whole, and a prefix with nothing after it
// gives an empty id.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceIdTable,
    testing::Values(std::pair{"qivinstaller_ABC", "ABC"}, std::pair{"x_vavid_installer_ABC", "ABC"},
                    std::pair{"setup_0123456789abcdef_(1)", "0123456789abcdef"},
                    std::pair{"a_0123456789abcdefXYZ_0123456789abcdef0_b", "0123456789abcdef0"},
                    std::pair{"short_pieces_only", "short_pieces_only"}, std::pair{"PelrinInstaller", "PelrinInstaller"},
                    std::pair{"qivinstaller_", ""}, std::pair{"", ""}));

TEST(ParseCmd, InstallPathReplacesInstallDirectory) {
  GlobalConfig config(Args({"--install-directory", "D:\\Apps", "--install-path", "E:\\Tools"}));
  ParseCmd(config);
  // The --install-path value gets a trailing Pelrin folder and replaces --install-directory.
  EXPECT_EQ(config.cmd_install_directory, u"E:\\Tools\\Pelrin");
  EXPECT_TRUE(config.install_path_given);

  GlobalConfig empty(Args({"--install-directory", "D:\\Apps", "--install-path="}));
  ParseCmd(empty);
  // An empty --install-path leaves the directory as given and does not count as given.
  EXPECT_EQ(empty.cmd_install_directory, u"D:\\Apps");
  EXPECT_FALSE(empty.install_path_given);
}

TEST(ParseCmd, OptionsOverrideTheSource) {
  GlobalConfig config(Args({"--check-environment", "0", "--app-install-mode", "0", "--client-type", "abc",
                            "--mode=2", "--from", "x", "--window-top", "0", "--use-outer-resource", "2",
                            "--unknown", "v", "--install-product-type", "5"}));
  config.ctrl_flags = kCtrlCheckEnvironment | kCtrlShowAppInstallProgress;
  config.source.client_type = 7;
  // --client-type abc leaves the preset 7 and --from x leaves 0. --check-environment 0 clears its
  // flag while the progress flag set before stays, and --install-product-type 5 adds the
  // product-engine flag. --use-outer-resource 2 does not turn that option on.
  ParseCmd(config);
  EXPECT_EQ(config.ctrl_flags, kCtrlShowAppInstallProgress | kCtrlInstallProductEngine);
  EXPECT_EQ(config.source.client_type, 7);
  EXPECT_EQ(config.source.install_mode, 2);
  EXPECT_EQ(config.from, 0);
  EXPECT_EQ(config.window_top, 0);
  EXPECT_FALSE(config.window_left);
  EXPECT_FALSE(config.use_outer_resource);

  GlobalConfig negative(Args({"--client-type", "-1", "--from", "9"}));
  negative.source.client_type = 3;
  ParseCmd(negative);
  // A negative client type is taken as given.
  EXPECT_EQ(negative.source.client_type, -1);
  EXPECT_EQ(negative.from, 9);
}

TEST(ParseCmd, ForceChannelRewritesBothTexts) {
  GlobalConfig config(Args({"--force-channel", "123"}));
  config.install_source_json = R"({"a":1,"channel_id":5})";
  config.from_source = "";
  ParseCmd(config);
  EXPECT_EQ(config.source.channel_id, 123u);
  // The forced channel is written into install_source_json's channel_id, while an empty
  // from_source stays empty.
  EXPECT_EQ(config.install_source_json, R"({"a":1,"channel_id":123})");
  EXPECT_EQ(config.from_source, "");

  std::string broken = "{not json";
  SyncChannelIdToJson(9, broken);
  // Text that is not JSON is left as it was.
  EXPECT_EQ(broken, "{not json");
}

TEST(Merge, ObjectsMergeRecursivelyAndFailuresKeepWhatWasMerged) {
  json target = json::parse(R"({"report_info":{"b":2},"x":1})");
  MergeJson(target, json::parse(R"({"report_info":{"a":1},"y":{"z":1}})"));
  // Nested objects merge key by key, and keys found only in the target stay.
  EXPECT_EQ(target, json::parse(R"({"report_info":{"a":1,"b":2},"x":1,"y":{"z":1}})"));

  json scalar = json::parse(R"({"report_info":5})");
  EXPECT_THROW(MergeJson(scalar, json::parse(R"({"a":0,"report_info":{"a":1}})")), json::exception);
  // Merging an object into the scalar report_info throws, but "a", merged before it, stays.
  EXPECT_EQ(scalar, json::parse(R"({"a":0,"report_info":5})"));

  json null_value;
  MergeJson(null_value, json::parse(R"({"a":1})"));
  // A null target becomes the source object; an array target throws instead.
  EXPECT_EQ(null_value, json::parse(R"({"a":1})"));
  json array = json::array();
  EXPECT_THROW(MergeJson(array, json::object()), json::exception);
}

class NormalizeTable : public testing::TestWithParam<std::pair<const char16_t*, const char16_t*>> {};

TEST_P(NormalizeTable, Lexical) { EXPECT_EQ(NormalizeDirectory(GetParam().first), GetParam().second); }

// Forward slashes become backslashes, and a trailing separator is dropped except at a drive root,
// which a bare drive gains. . and .. are folded as text, with .. at the root staying at the root;
// a relative path keeps its form.
INSTANTIATE_TEST_SUITE_P(Table, NormalizeTable,
                         testing::Values(std::pair{u"d:/games/", u"d:\\games"}, std::pair{u"E:", u"E:\\"},
                                         std::pair{u"E:\\", u"E:\\"}, std::pair{u"C:\\a\\.\\b\\..\\c\\\\", u"C:\\a\\c"},
                                         std::pair{u"C:\\..\\x", u"C:\\x"}, std::pair{u"games\\pelrin", u"games\\pelrin"},
                                         std::pair{u"", u""}));

TEST(Directories, UsableFolders) {
  const test_support::ScopedDrive drive('e');
  EXPECT_TRUE(IsUsableDirectory(u"E:\\"));
  // A missing folder on an existing drive is created and counts as usable; a file, a relative
  // path, an empty path and an absent drive do not.
  EXPECT_TRUE(IsUsableDirectory(u"E:\\new\\deep"));
  EXPECT_TRUE(fs::is_directory(drive.folder() / "new" / "deep"));
  test_support::WriteFile(drive.folder() / "file", "x");
  EXPECT_FALSE(IsUsableDirectory(u"E:\\file"));
  EXPECT_FALSE(IsUsableDirectory(u"games\\pelrin"));
  EXPECT_FALSE(IsUsableDirectory(u""));
  EXPECT_FALSE(IsUsableDirectory(u"Q:\\nowhere"));
  // ChooseDirectory gives the normalized path when it is usable, and the fallback otherwise.
  EXPECT_EQ(ChooseDirectory(u"games\\pelrin", u"C:\\fallback"), u"C:\\fallback");
  EXPECT_EQ(ChooseDirectory(u"e:/games/", u"C:\\fallback"), u"e:\\games");
}

TEST(Directories, RequiredDiskSpace) {
  // The size is read from the JSON text held in the string ext_info, and 0 is kept as a real
  // value; anything unreadable gives kDefaultRequiredDiskBytes.
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":1073741824}"})"), 1073741824u);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":0}"})"), 0u);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"not json"})"), kDefaultRequiredDiskBytes);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"app_id":"x"})"), kDefaultRequiredDiskBytes);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":null}"})"), kDefaultRequiredDiskBytes);
  EXPECT_EQ(GetRequiredDiskSpace(""), kDefaultRequiredDiskBytes);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":5})"), kDefaultRequiredDiskBytes);
  // Numbers an unsigned 64-bit count cannot hold are of the wrong type.
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":1e300}"})"), kDefaultRequiredDiskBytes);
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":-1}"})"), kDefaultRequiredDiskBytes);
  // 2e9 is whole and in range, so this floating form is accepted as 2000000000.
  EXPECT_EQ(GetRequiredDiskSpace(R"({"ext_info":"{\"disk_space_required\":2e9}"})"), 2000000000u);
}

TEST(Directories, DiskOrder) {
  const auto disk = [](const char16_t* root, bool enough, bool ssd, bool usb, uint64_t free) {
    DiskInfo d;
    d.root = root;
    d.enough = enough;
    d.ssd = ssd;
    d.usb = usb;
    d.free = free;
    return d;
  };
  // Enough space outranks SSD, SSD outranks free space, a non-USB disk beats a USB one even with
  // less free space, and otherwise more free space wins; equal disks compare false.
  EXPECT_TRUE(CompareDiskInfo(disk(u"C:/", true, true, false, 10), disk(u"D:/", true, false, false, 99)));
  EXPECT_TRUE(CompareDiskInfo(disk(u"D:/", true, false, false, 10), disk(u"C:/", false, true, false, 99)));
  EXPECT_TRUE(CompareDiskInfo(disk(u"C:/", true, true, false, 10), disk(u"E:/", true, true, true, 99)));
  EXPECT_TRUE(CompareDiskInfo(disk(u"E:/", true, true, false, 99), disk(u"C:/", true, true, false, 10)));
  EXPECT_FALSE(CompareDiskInfo(disk(u"E:/", true, true, false, 10), disk(u"C:/", true, true, false, 10)));
  // Total prints 0 because the lambda leaves it unset, System is N for both, and entries are
  // joined with " | ".
  EXPECT_EQ(FormatDiskInfoList({disk(u"C:/", true, false, true, 5), disk(u"D:/", false, true, false, 6)}),
            "[Root:C:/][Total:0][Free:5][System:N][SSD:N][USB:Y][Enough:Y] | "
            "[Root:D:/][Total:0][Free:6][System:N][SSD:Y][USB:N][Enough:N]");
  EXPECT_EQ(FormatDiskInfoList({}), "");
}

// The queries read the process's configuration, which these tests change:
// each runs on a configuration of its own, as a run without options makes it.
class Queries : public testing::Test {
  test_support::ScopedGlobalConfig config_;
};

TEST_F(Queries, VerdictOfTheCheckStartUpSets) {
  EXPECT_EQ(AiStarterStatusResult{}.code, -1);  // no verdict
  StartupLookups lookups;
  lookups.fetch_ai_starter_status = [] { return AiStarterStatusResult{0, "[]"}; };
  // The verdict is held as a shared future, so GetDeviceCondition can take its code and the detail
  // can still be read afterwards.
  g_global_config->ai_starter_status = std::async(std::launch::async, lookups.fetch_ai_starter_status).share();
  EXPECT_EQ(GetDeviceCondition(), 0);
  EXPECT_EQ(g_global_config->ai_starter_status.get().detail, "[]");
}

TEST_F(Queries, WithoutVerdictOrProduct) {
  MultiInst::Instance().Init(u"Pelrin");
  // Without a verdict the condition is -1; device_condition_override then replaces it.
  EXPECT_EQ(GetDeviceCondition(), -1);
  EXPECT_FALSE(IsBaseComponentInstalled());
  EXPECT_FALSE(IsProductInstalled());
  EXPECT_FALSE(IsAppStoreFullyInstalled());
  EXPECT_FALSE(IsReinstall());
  g_global_config->device_condition_override = 2;
  EXPECT_EQ(GetDeviceCondition(), 2);
  g_global_config->source.app_id = "com.rizureve.install.x";
  // An app id of the com.rizureve.install. form is not installed, and app_pullup_type 2 stops an
  // ordinary app as well.
  EXPECT_FALSE(ShouldInstallApp());
  g_global_config->source.app_id = "com.game";
  EXPECT_TRUE(ShouldInstallApp());
  g_global_config->source.app_pullup_type = 2;
  EXPECT_FALSE(ShouldInstallApp());
}

// A backend on loopback that the program is pointed at.
using ConfigBackendTest = test_support::BackendFixture;

constexpr char kSourcePath[] = "/v3/pelrin_get_install_source";

// Only builds with PELRIN_TEST_HAS_SOURCE_RESOURCE call this.
[[maybe_unused]] std::string Resource109() {
  return test_support::ReadFile(fs::path(PELRIN_SOURCE_DIR) / "resources" / "install_source.json");
}

TEST_F(ConfigBackendTest, BackendAnswerComesFirst) {
  backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(200, R"({"source":"{\"channel_id\":42}"})"), true);
  GlobalConfig config(Args({}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  config.ReadInstallConfig();
  // The backend's source string becomes both install_source_json and from_source.
  EXPECT_EQ(config.install_source_json, R"({"channel_id":42})");
  EXPECT_EQ(config.from_source, config.install_source_json);
  const auto requests = backend_.RequestsTo(kSourcePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].signature_ok, true);
  // The request carries a string source_id and a signature the backend accepts.
  EXPECT_TRUE(json::parse(requests[0].body).at("source_id").is_string());
}

TEST_F(ConfigBackendTest, ErrorStatusWithASourceStillGivesTheSource) {
  // Only the body decides, not the status.
  backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(500, R"({"source":"{\"channel_id\":42}"})"));
  GlobalConfig config(Args({}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  config.ReadInstallConfig();
  EXPECT_EQ(config.install_source_json, R"({"channel_id":42})");
}

TEST_F(ConfigBackendTest, FailingBackendFallsBackToTheResource) {
  backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(500, "<html>internal error</html>"));
  GlobalConfig config(Args({}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  config.ReadInstallConfig();
#ifdef PELRIN_TEST_HAS_SOURCE_RESOURCE
  // With a failing backend the text comes from the bundled resource when the build has one, and
  // otherwise from a default with channel 719.
  EXPECT_EQ(config.install_source_json, Resource109());
#else
  EXPECT_EQ(json::parse(config.install_source_json).at("channel_id"), 719);
#endif
}

TEST_F(ConfigBackendTest, AnswerWithoutTopLevelSourceFallsBack) {
  backend_.AddRoute("POST", kSourcePath, test_backend::CannedAnswer(200, R"({"data":{"source":"x"}})"));
  GlobalConfig config(Args({}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  ASSERT_TRUE(config.InitInstallConfig());
#ifdef PELRIN_TEST_HAS_SOURCE_RESOURCE
  // Only a top-level source counts, so the nested one leads to the same fallback as an error
  // answer.
  EXPECT_EQ(config.source.channel_id, 4100100002u);
  EXPECT_EQ(config.source.display_name, "官网下载器");
#else
  EXPECT_EQ(config.source.channel_id, 719u);
  EXPECT_EQ(config.source.create_desktop_link, 0u);
#endif
}

TEST(ConfigLookup, AbsentBackendFallsBack) {
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  GlobalConfig config(Args({}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  config.ReadInstallConfig();
#ifdef PELRIN_TEST_HAS_SOURCE_RESOURCE
  // A refused connection gives the same fallback as an error answer.
  EXPECT_EQ(config.install_source_json, Resource109());
#else
  EXPECT_EQ(json::parse(config.install_source_json).at("display_name"), "Pelrin");
#endif
}

TEST(InstallConfig, FromSourceMergesAndPseudoProtocolLeavesTheTexts) {
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  // The --from-source object is merged in: app_id stays in the text, client_pseudo_protocol is
  // blanked there but kept in source, and ExtractRid then finds rid 42.
  GlobalConfig config(Args({"--from-source",
                            R"({"report_info":{"a":1},"client_pseudo_protocol":"kivoral://app/x?rid=42","app_id":"kivoral://app/x?rid=42"})"}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  ASSERT_TRUE(config.InitInstallConfig());
  const json text = json::parse(config.install_source_json);
  EXPECT_EQ(text.at("client_pseudo_protocol"), "");
  EXPECT_EQ(text.at("app_id"), "kivoral://app/x?rid=42");
  EXPECT_EQ(config.source.client_pseudo_protocol, "kivoral://app/x?rid=42");
  EXPECT_EQ(config.from_source, config.install_source_json);
  config.ExtractRid();
  EXPECT_EQ(config.rid, "42");
}

// A JSON value nested `depth` arrays deep.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(InstallConfig, FromSourceNestedTooDeepIsNotMerged) {
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  // With 65000 nested arrays the whole --from-source is dropped, not only report_info, yet
  // InitInstallConfig still succeeds.
  const std::string deep = R"({"app_id":"deep","report_info":)" + Nested(65000) + "}";
  GlobalConfig config(Args({"--from-source", deep.c_str()}));
  ASSERT_TRUE(config.InitInstallConfig());
  EXPECT_NE(config.source.app_id, "deep");
  EXPECT_FALSE(json::parse(config.install_source_json).value("report_info", json()).is_array());
}

// A task file in the data folder, as an earlier run left it.
void SaveTask(int32_t count, const std::string& param) {
  ContinueInstallTaskInfo task;
  task.count = count;
  task.installer_param = param;
  // The folder sits under the data path, mapped to a host path, where the task reader looks for
  // task.json.
  const fs::path folder = *platform::ToHostPath(MultiInst::Instance().GetDataPath(true)) / "continue_install_task";
  fs::create_directories(folder);
  test_support::WriteFile(folder / "task.json", json(task).dump());
}

std::vector<base::EventParams> AutoContinueEvents() {
  std::vector<base::EventParams> events;
  // Keeps only the auto_continue_install events, in the order they were recorded.
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == "auto_continue_install") events.push_back(params);
  }
  return events;
}

TEST(AutoContinue, TakesOverATaskOfCountOne) {
  MultiInst::Instance().Init(u"Pelrin");
  // Auto-start is turned on first, so the Run check below shows that taking over the task removes
  // it.
  ASSERT_TRUE(SetInstallerAutoStart());
  SaveTask(1, R"({"app_id":"com.game","channel_id":77})");
  GlobalConfig config(Args({"--auto-continue-install", "1"}));
  config.SetStartupLookups(boot::MakeStartupLookups());
  ASSERT_TRUE(config.InitInstallConfig());
  EXPECT_EQ(config.auto_continue_count, 1);
  // Channel and app come from the saved task's installer_param, and the task file is used up.
  EXPECT_EQ(config.source.channel_id, 77u);
  EXPECT_EQ(config.source.app_id, "com.game");
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                          u"PelrinInstaller", u"gone"),
            u"gone");
  const auto events = AutoContinueEvents();
  // Action 3 comes first, then action 1 with result 0 and the package name.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("action"), "3");
  EXPECT_EQ(events[1].at("action"), "1");
  EXPECT_EQ(events[1].at("result"), "0");
  EXPECT_EQ(events[1].at("pkgname"), "com.game");
}

TEST(AutoContinue, AbortsOnCountThreeAndKeepsTheRecordedSource) {
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  const WString key = MultiInst::Instance().GetKeyPath(0);
  // The channel already recorded under the product key must survive an aborted continue.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 55));
  SaveTask(3, R"({"app_id":"com.game"})");
  GlobalConfig config(Args({"--auto-continue-install", "1"}));
  config.Init(boot::MakeStartupLookups());
  // Count 3 aborts: no install text, the default channel 719, and a last event with action 5 and
  // count 3.
  EXPECT_EQ(config.install_source_json, "");
  EXPECT_EQ(config.source.channel_id, 719u);
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 0), 55u);
  const auto events = AutoContinueEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("action"), "5");
  EXPECT_EQ(events.back().at("count"), "3");
  EXPECT_EQ(events.back().at("result"), "0");
}

TEST(AutoContinue, FreshRunRecordsChannel) {
  setenv("PELRIN_BACKEND_URL", "https://127.0.0.1:1", 1);
  MultiInst::Instance().Init(u"Pelrin");
  GlobalConfig config(Args({"--force-channel", "4294967297"}));
  config.Init(boot::MakeStartupLookups());
  const WString key = MultiInst::Instance().GetKeyPath(0);
  // 4294967297 is 2^32 + 1, and the recorded ChannelId reads back as 1, its low 32 bits;
  // InstallSource is recorded as the final install text.
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, key, u"ChannelId", 0), 1u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, key, u"InstallSource", u""),
            platform::FromUtf8(config.install_source_json));
}

TEST(AutoContinue, TaskFileThatIsNoTaskIsIgnored) {
  MultiInst::Instance().Init(u"Pelrin");
  const fs::path file =
      *platform::ToHostPath(MultiInst::Instance().GetDataPath(true)) / "continue_install_task" / "task.json";
  const std::string rest = R"(,"display_name":"d","installer_param":"{}","timestamp":1})";
  // Each text fails as a task: a count too large, one that would wrap to 1, a fraction, a negative
  // timestamp and a field 65000 arrays deep.
  const std::string texts[] = {
      R"({"count":1e300)" + rest,
      R"({"count":4294967297)" + rest,  // would read as 1
      R"({"count":1.5)" + rest,
      R"({"count":1,"display_name":"d","installer_param":"{}","timestamp":-1})",
      R"({"count":1,"deep":)" + Nested(65000) + rest,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    test_support::WriteFile(file, text);
    EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  }
  // 2.0 is a whole number and reads as count 2.
  test_support::WriteFile(file, R"({"count":2.0)" + rest);
  const auto whole = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->count, 2);
}

TEST(AutoContinue, SaveRefusesCountThree) {
  MultiInst::Instance().Init(u"Pelrin");
  ContinueInstallTaskInfo task;
  task.count = 3;
  // Count 3 is not saved and leaves nothing readable; installer_param is kept as text even when it
  // is not JSON.
  EXPECT_FALSE(SaveContinueInstallTaskInfo(task));
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  task.count = 1;
  task.installer_param = "not json";
  EXPECT_TRUE(SaveContinueInstallTaskInfo(task));
  const auto read = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->installer_param, "not json");
  const auto events = AutoContinueEvents();
  // Both saves are recorded with action 2 and result 1, and the third event has an empty pkgname.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("action"), "2");
  EXPECT_EQ(events[0].at("result"), "1");  // a refusal counts as a finished save
  EXPECT_EQ(events[0].at("count"), "3");
  EXPECT_EQ(events[1].at("action"), "2");
  EXPECT_EQ(events[1].at("result"), "1");
  EXPECT_EQ(events[2].at("pkgname"), "");
}

fs::path TaskFolder() {
  return *platform::ToHostPath(MultiInst::Instance().GetDataPath(true)) / "continue_install_task";
}

ContinueInstallTaskInfo TaskOfCountOne() {
  ContinueInstallTaskInfo task;
  task.count = 1;
  task.installer_param = R"({"app_id":"com.game"})";
  return task;
}

TEST(AutoContinue, TaskFileThatCannotBeOpenedIsLoggedButNotReported) {
  MultiInst::Instance().Init(u"Pelrin");
  // A folder named task.json makes the save fail: one log line names the path with backslashes,
  // and no event is sent.
  fs::create_directories(TaskFolder() / "task.json");  // a folder holds the name
  test_support::LogCapture log;
  EXPECT_FALSE(SaveContinueInstallTaskInfo(TaskOfCountOne()));
  EXPECT_TRUE(AutoContinueEvents().empty());
  const auto lines = log.StopAndReadLinesWith("file save fail ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("continue_install_task\\task.json"), std::string::npos) << lines[0];
}

// Writes the file "filler" in `folder` until the disk has no space left;
// true when it ended that way.
bool FillUp(const fs::path& folder) {
  // Writes 4 KiB chunks and flushes each, so a full disk shows up as a failed write that ends the
  // loop.
  std::ofstream filler(folder / "filler", std::ios::binary);
  const std::string chunk(4096, 'x');
  while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
  }
  // True only when the file system reports no space left, so a write that failed for another
  // reason gives false.
  return fs::space(folder).available == 0;
}

TEST(AutoContinue, SaveOnAFullDiskReportsTheSaveButReturnsFalse) {
  MultiInst::Instance().Init(u"Pelrin");
  // A 4096-byte tmpfs is mounted on the task folder, and the case is skipped where none can be
  // mounted.
  test_support::SmallTmpfs disk(4096, TaskFolder());
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  ASSERT_TRUE(FillUp(TaskFolder()));
  // The write fails on the full disk, yet one save event is still recorded with result 1 and the
  // package name.
  EXPECT_FALSE(SaveContinueInstallTaskInfo(TaskOfCountOne()));
  const auto events = AutoContinueEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("action"), "2");
  EXPECT_EQ(events[0].at("result"), "1");
  EXPECT_EQ(events[0].at("pkgname"), "com.game");
}

}  // namespace
