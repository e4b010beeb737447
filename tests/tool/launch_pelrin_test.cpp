// The hand-over commands byte for byte, and their delivery to the test
// product: by message 32006 to a running one, else by starting Pelrin.exe of
// the product's versioned folder with the command on its command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "global_config/global_config.h"
#include "ipc/ipc_center.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/fresh_messaging_layer.h"
#include "support/log_capture.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "tool/installer_flags.h"
#include "tool/launch_pelrin.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The URL-encoded form of the flags-only report_info JSON shown in full where ReportInfoOf is
// checked below, with every flag false; each install-app command checked here carries this form,
// whatever report_info the source gives.
constexpr char kFlagsAllFalse[] =
    "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Afalse%7D";

// The golden text of the windowActive command with the built-in install
// source, a control-flag word of 0 and no install-source JSON.
constexpr char kGoldenWindowActive[] =
    "kivoral://client/windowActive?qiv_downloader_channel_id=719&report_info=%7B%22is_relate_engine%22%3Afalse%2C%"
    "22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Afalse%7D&silent=0&client_type=-1&tray=1&check_ai_"
    "starter=0";

// An install source whose report_info sets is_show_progress and adds a key.
constexpr char kSourceWithReportInfo[] =
    R"({"channel_id":900,"report_info":{"is_show_progress":true,"rid":"r-7"},)"
    R"("extra_info":{"apk_channel":"store_a","game":{"id":5}}})";

// Sets each input to a non-default value so it shows up in its own place in the built commands;
// the defaults it departs from are channel 719 and client type -1, as the golden text shows.
tool::HandoverInputs SourceWithReportInfo() {
  tool::HandoverInputs in;
  in.channel_id = 900;
  in.app_id = "com.example.game";
  in.app_type = 2;
  in.client_type = 7;
  in.app_pullup_type = 1;
  in.install_source_json = kSourceWithReportInfo;
  return in;
}

}  // namespace

// With no product installed the launcher still fills the command before it tries the start, so the
// test gets both the golden text and a single failure log line that repeats it.
TEST(HandoverCommands, WindowActiveWithTheBuiltInDefaultsIsTheGoldenText) {
  test_support::LogCapture log;
  // Init names the product whose layout the launcher looks up; nothing is registered under it
  // here, so the start cannot succeed.
  MultiInst::Instance().Init(u"Pelrin");
  std::string protocol;
  // Nothing is installed here: the command is built, the start fails.
  EXPECT_FALSE(tool::LaunchPelrin(protocol));
  EXPECT_EQ(protocol, kGoldenWindowActive);
  EXPECT_EQ(tool::BuildWindowActiveProtocol(tool::HandoverInputs{}), kGoldenWindowActive);
  const auto failures = log.StopAndReadLinesWith("execute pelrin fail, error_code: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(", protocol_string: " + std::string(kGoldenWindowActive)), std::string::npos);
}

TEST(HandoverCommands, ReportInfoOfTheInstallSourceChangesTheAppAndWindowCommandsOnly) {
  const tool::HandoverInputs in = SourceWithReportInfo();
  // The source's report_info merged over the flags: is_show_progress becomes true and rid is
  // added, with keys in name order as nlohmann's default object keeps them.
  const std::string merged =
      "%7B%22is_relate_engine%22%3Afalse%2C%22is_request_envtest%22%3Afalse%2C%22is_show_progress%22%3Atrue%2C%"
      "22rid%22%3A%22r-7%22%7D";
  // The install-app command keeps the flags-only report_info; its extra_info gains source and
  // show_env_check, the latter following the second argument, and apk_channel is lifted out of
  // extra_info as its own option.
  EXPECT_EQ(tool::BuildInstallAppProtocol(in, true),
            "kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=900&pkgname=com.example.game"
            "&game_type=2&apk_channel=store_a&silent=1&client_type=7"
            "&extra_info=%7B%22apk_channel%22%3A%22store_a%22%2C%22game%22%3A%7B%22id%22%3A5%7D%2C%22show_env_"
            "check%22%3Atrue%2C%22source%22%3A%22installer%22%7D"
            "&report_info=" + std::string(kFlagsAllFalse) + "&is_new_install=true");
  // The app command takes the merged report_info and adds only the source key to extra_info;
  // is_new_install is true because product_was_installed is left false.
  EXPECT_EQ(tool::BuildAppProtocol(in),
            "kivoral://app/callAppAutoAdaptiveEnv?qiv_downloader_channel_id=900&pkgname=com.example.game"
            "&game_type=2&extra_info=%7B%22apk_channel%22%3A%22store_a%22%2C%22game%22%3A%7B%22id%22%3A5%7D%2C%"
            "22source%22%3A%22installer%22%7D&report_info=" +
                merged + "&silent=0&app_pullup_type=1&client_type=7&window_config=&is_new_install=true");
  EXPECT_EQ(tool::BuildWindowActiveProtocol(in),
            "kivoral://client/windowActive?qiv_downloader_channel_id=900&report_info=" + merged +
                "&silent=0&client_type=7&tray=1&check_ai_starter=0");
}

TEST(HandoverCommands, AnEmptyInstallSourceGivesTheInstallerKeysAlone) {
  tool::HandoverInputs in;
  // product_was_installed turns is_new_install to false in both commands; with no install source,
  // extra_info holds only the installer's own keys, and pkgname and apk_channel are empty.
  in.product_was_installed = true;
  EXPECT_EQ(tool::BuildInstallAppProtocol(in, false),
            "kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=719&pkgname=&game_type=0"
            "&apk_channel=&silent=1&client_type=-1"
            "&extra_info=%7B%22show_env_check%22%3Afalse%2C%22source%22%3A%22installer%22%7D"
            "&report_info=" + std::string(kFlagsAllFalse) + "&is_new_install=false");
  EXPECT_EQ(tool::BuildAppProtocol(in),
            "kivoral://app/callAppAutoAdaptiveEnv?qiv_downloader_channel_id=719&pkgname=&game_type=0"
            "&extra_info=%7B%22source%22%3A%22installer%22%7D&report_info=" + std::string(kFlagsAllFalse) +
                "&silent=0&app_pullup_type=0&client_type=-1&window_config=&is_new_install=false");
}

// Pull-up type 1 shows the window, 2 is silent with the tray, 3 is silent without it. The flags
// change only the app command's silent option: the engine and progress flags make it 1, the
// environment check alone does not.
TEST(HandoverCommands, PullUpTypeDecidesSilentTrayAndTheSilentOption) {
  struct Case {
    std::int32_t pullup_type;
    std::uint32_t ctrl_flags;
    const char* window_silent_and_tray;
    const char* app_silent;
  } cases[] = {
      {1, 0, "&silent=0&client_type=-1&tray=1&", "&silent=0&"},
      {2, 0, "&silent=1&client_type=-1&tray=1&", "&silent=1&"},
      {3, 0, "&silent=1&client_type=-1&tray=0&", "&silent=0&"},
      {1, kCtrlInstallProductEngine, "&silent=0&client_type=-1&tray=1&", "&silent=1&"},
      {1, kCtrlShowAppInstallProgress, "&silent=0&client_type=-1&tray=1&", "&silent=1&"},
      {1, kCtrlCheckEnvironment, "&silent=0&client_type=-1&tray=1&", "&silent=0&"},
  };
  for (const Case& c : cases) {
    tool::HandoverInputs in;
    in.pullup_type = c.pullup_type;
    in.ctrl_flags = c.ctrl_flags;
    const std::string label = "pullup " + std::to_string(c.pullup_type) + " flags " + std::to_string(c.ctrl_flags);
    // Each search spans the neighbouring options, so it pins their order as well as the exact
    // value of silent.
    EXPECT_NE(tool::BuildWindowActiveProtocol(in).find(c.window_silent_and_tray), std::string::npos) << label;
    EXPECT_NE(tool::BuildAppProtocol(in).find(c.app_silent), std::string::npos) << label;
  }
  // The product's command line: the options in name order, each value
  // quoted, and the empty silent option last when silent.
  const std::string protocol = "kivoral://client/windowActive?x=1";
  EXPECT_EQ(WideToUtf8(tool::BuildProductCommandLine(protocol, false)),
            "--from \"1002\" --pseudo-protocol \"kivoral://client/windowActive?x=1\" ");
  EXPECT_EQ(WideToUtf8(tool::BuildProductCommandLine(protocol, true)),
            "--from \"1002\" --pseudo-protocol \"kivoral://client/windowActive?x=1\" --silent \"\" ");
  // Inside the quoted value a double quote becomes \" and a backslash becomes \\.
  EXPECT_EQ(WideToUtf8(tool::BuildProductCommandLine(R"(kivoral://x?a="b"\c)", false)),
            R"(--from "1002" --pseudo-protocol "kivoral://x?a=\"b\"\\c" )");
}

// A value whose characters cannot end or split an option is written as is, even with =, braces,
// quotes or UTF-8 bytes; one with &, #, ?, space, tab or DEL is percent-encoded, and then its = is
// encoded too.
TEST(HandoverCommands, AsIsValuesThatWouldChangeTheCommandAreEncoded) {
  test_support::LogCapture log;
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"com.example.game_1", "com.example.game_1"},
      {"{\"w\":1,\"h\":2}", "{\"w\":1,\"h\":2}"},
      {"a=b", "a=b"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"com.x&report_info=forged", "com.x%26report_info%3Dforged"},
      {"x#frag", "x%23frag"},
      {"x?y=1", "x%3Fy%3D1"},
      {"a b", "a%20b"},
      {"a\tb", "a%09b"},
      {"a\x7F", "a%7F"},
  };
  for (const Case& c : cases) {
    tool::HandoverInputs in;
    in.app_id = c.value;
    in.window_config = c.value;
    // apk_channel reaches the commands only through extra_info of the install source JSON, so the
    // value is placed there rather than in a field of the inputs.
    in.install_source_json = json{{"extra_info", {{"apk_channel", c.value}}}}.dump();
    const std::string install = tool::BuildInstallAppProtocol(in, false);
    const std::string app = tool::BuildAppProtocol(in);
    // Each value is searched for between its fixed neighbours, so a forged extra option would
    // shift the text and fail the search.
    EXPECT_NE(install.find("&pkgname=" + c.written + "&game_type="), std::string::npos) << install;
    EXPECT_NE(install.find("&apk_channel=" + c.written + "&silent="), std::string::npos) << install;
    EXPECT_NE(app.find("&pkgname=" + c.written + "&game_type="), std::string::npos) << app;
    EXPECT_NE(app.find("&window_config=" + c.written + "&is_new_install="), std::string::npos) << app;
  }
  // The encoding is logged with the field's name and the value as given.
  EXPECT_FALSE(log.StopAndReadLinesWith("pkgname encoded: its value would change the command: com.x&report_info")
                   .empty());
}

TEST(HandoverCommands, MalformedInstallSourcesStillGiveACommand) {
  test_support::LogCapture log;
  // Extra info that cannot take keys stays as it is.
  tool::HandoverInputs in;
  // extra_info is an array, which cannot take the installer's keys, and report_info is a string,
  // which cannot be merged into the flags.
  in.install_source_json = R"({"extra_info":[1,2],"report_info":"not an object"})";
  // The array is passed on URL-encoded as it stands, report_info falls back to the flags alone,
  // and the command is still complete.
  EXPECT_EQ(tool::BuildInstallAppProtocol(in, true),
            "kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=719&pkgname=&game_type=0"
            "&apk_channel=&silent=1&client_type=-1&extra_info=%5B1%2C2%5D&report_info=" +
                std::string(kFlagsAllFalse) + "&is_new_install=true");
  EXPECT_EQ(tool::ReportInfoOf(tool::InstallerFlags{}, in.install_source_json),
            R"({"is_relate_engine":false,"is_request_envtest":false,"is_show_progress":false})");
  // A text that is no JSON: no extra info, no channel, the flags alone.
  EXPECT_TRUE(tool::ExtraInfoOf("{broken").is_null());
  // ApkChannelOf gives an empty text when apk_channel is not a string or extra_info is not an
  // object; only a string value comes back.
  EXPECT_EQ(tool::ApkChannelOf(R"({"extra_info":{"apk_channel":5}})"), "");
  EXPECT_EQ(tool::ApkChannelOf(R"({"extra_info":"text"})"), "");
  EXPECT_EQ(tool::ApkChannelOf(R"({"extra_info":{"apk_channel":"c1"}})"), "c1");
  const auto lines = log.StopAndReadLines();
  // Counts the lines that contain the text; a line counts once however often the text occurs in
  // it.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // Lower bounds only, so the checks hold however many of the calls above log their failure.
  EXPECT_GE(count("json insert fail, message: "), 1u);
  EXPECT_GE(count("json parse fail, message: "), 3u);
}

TEST(HandoverCommands, TheConfigurationIsReadAtTheCall) {
  // The environment-check bit maps to is_request_envtest and the install-progress bit to
  // is_show_progress, while is_relate_engine stays false.
  g_global_config->ctrl_flags = kCtrlCheckEnvironment | kCtrlShowAppInstallProgress;  // 5
  g_global_config->install_source_json = kSourceWithReportInfo;
  const tool::InstallerFlags flags = tool::GetInstallerFlags();
  EXPECT_TRUE(flags.is_show_progress);
  EXPECT_FALSE(flags.is_relate_engine);
  EXPECT_TRUE(flags.is_request_envtest);
  EXPECT_EQ(json(flags).dump(), R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true})");
  // Decoded once: a later change of the word is not seen.
  g_global_config->ctrl_flags = 0;
  EXPECT_TRUE(tool::GetInstallerFlags().is_show_progress);

  // extra_info comes back as parsed JSON, apk_channel as its string, and report_info as the flags
  // merged with the source's rid.
  EXPECT_EQ(tool::GetExtraInfo(), json::parse(R"({"apk_channel":"store_a","game":{"id":5}})"));
  EXPECT_EQ(tool::GetApkChannel(), "store_a");
  EXPECT_EQ(tool::GetReportInfo(),
            R"({"is_relate_engine":false,"is_request_envtest":true,"is_show_progress":true,"rid":"r-7"})");
}

namespace {

// The product's layout in this test's environment, the test product copied
// in as its Pelrin.exe, and the record the product keeps.
class Handover : public testing::Test {
 protected:
  static constexpr char16_t kVersion[] = u"5.2.0.1001";

  void SetUp() override {
    MultiInst& layout = MultiInst::Instance();
    layout.Init(u"Pelrin");
    // The version is written before the folder is asked for; the tests without this fixture, which
    // write none, find nothing installed and no start succeeds.
    ASSERT_TRUE(RegWriteString(platform::HKEY_LOCAL_MACHINE, layout.GetKeyPath(100), u"Version", kVersion));
    folder_ = layout.GetComponentPath(100, true);
    // The Windows-style folder is mapped to a real path on this system, where the test product is
    // then copied.
    program_ = platform::ToHostPath(folder_ + u"\\Pelrin.exe").value();
    test_support::CopyProgram(PELRIN_TEST_PRODUCT, program_);
    record_ = record_dir_.path() / "product.jsonl";
    // The test product appends one JSON line per event to this file; the tests read it to see
    // starts, joins to messaging and messages received.
    setenv("PELRIN_TEST_PRODUCT_RECORD", record_.c_str(), 1);
    // A safety net: whatever this test starts ends on its own.
    setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "120000", 1);
    // The installer joins messaging as its own client type; TearDown resets the layer so each test
    // begins without it.
    IpcCenter::Instance().Init(ipc::ClientType::kPelrinInstaller);
  }

  void TearDown() override {
    // Every product the record shows as started is ended, including ones the launcher started, not
    // only those from StartProduct.
    for (const json& start : Entries("start")) kill(start.at("pid").get<pid_t>(), SIGTERM);
    test_support::ResetMessagingLayer();
  }

  // The record's entries of one kind, in order.
  std::vector<json> Entries(const std::string& event) const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a bad or half-written line into a discarded value, which
      // fails is_object and is skipped.
      const json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("event", "") == event) out.push_back(entry);
    }
    return out;
  }

  bool WaitForEntries(const std::string& event, size_t count) const {
    // Polls the whole record until enough entries of the kind exist, and reports false if WaitFor
    // gives up first.
    return test_support::WaitFor([&] { return Entries(event).size() >= count; });
  }

  // Starts the test product as a running Pelrin.exe and waits until it is
  // ready for messages (or, without messaging, until it started).
  test_support::ChildProcess StartProduct(bool join_ipc) {
    // The product reads this when it starts: 1 makes it join messaging, while 0 leaves it unable
    // to take messages, which the refusal test relies on.
    setenv("PELRIN_TEST_PRODUCT_IPC", join_ipc ? "1" : "0", 1);
    test_support::ChildProcess product(program_.string(), {program_.string()});
    // EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void; on a
    // timeout the test goes on with a product that may not be ready.
    EXPECT_TRUE(WaitForEntries(join_ipc ? "joined" : "start", 1));
    return product;
  }

  // The arguments a start with this command line hands the product.
  static json ArgumentsOf(const std::string& command_line) {
    json out = json::array();
    // Splits the line as the product's own parser would, so an expected command line compares
    // equal to the recorded argv.
    for (const WString& arg : platform::SplitArguments(Utf8ToWide(command_line))) out.push_back(WideToUtf8(arg));
    return out;
  }

  static json ArgumentsAfterProgram(const json& start) {
    json args = start.at("argv");
    // argv[0] is the program path, checked on its own where it matters.
    args.erase(args.begin());
    return args;
  }

  // The versioned product folder in Windows form, compared with the recorded argv[0].
  WString folder_;
  fs::path program_;
  test_support::TempDir record_dir_;
  fs::path record_;
};

}  // namespace

// A product that joined messaging gets the command as message 32006 with content holding the
// golden text, and the launcher starts no second copy.
TEST_F(Handover, ARunningProductReceivesTheWholeCommandAsMessage32006) {
  auto product = StartProduct(true);
  std::string protocol;
  ASSERT_TRUE(tool::LaunchPelrin(protocol));
  EXPECT_EQ(protocol, kGoldenWindowActive);
  ASSERT_TRUE(WaitForEntries("message", 1));
  const json message = Entries("message").at(0);
  EXPECT_EQ(message.at("msg_id"), 32006);
  EXPECT_EQ(message.at("from"), 10008);
  EXPECT_EQ(message.at("data"), json({{"content", kGoldenWindowActive}}));
  // Delivered by message alone: no second product.
  EXPECT_EQ(Entries("start").size(), 1u);
}

TEST_F(Handover, WithoutARunningProductItIsStartedWithTheCommandOnItsCommandLine) {
  // Pull-up type 3 makes the command silent without the tray, and the start adds the empty
  // --silent option after the command.
  g_global_config->source.pullup_type = 3;
  std::string protocol;
  ASSERT_TRUE(tool::LaunchPelrin(protocol));
  EXPECT_NE(protocol.find("&silent=1&client_type=-1&tray=0&"), std::string::npos) << protocol;
  ASSERT_TRUE(WaitForEntries("start", 1));
  const json start = Entries("start").at(0);
  EXPECT_EQ(ArgumentsAfterProgram(start),
            ArgumentsOf("--from \"1002\" --pseudo-protocol \"" + protocol + "\" --silent \"\" "));
  // argv[0] is the Windows-style path, and the working directory is compared canonically so links
  // in the temporary path do not matter.
  EXPECT_EQ(start.at("argv").at(0), WideToUtf8(folder_ + u"\\Pelrin.exe"));
  EXPECT_EQ(fs::path(start.at("cwd").get<std::string>()), fs::canonical(program_.parent_path()));
  // Started for the user the installer runs for; this test is that user.
  EXPECT_EQ(start.at("uid"), getuid());
}

// A product outside messaging cannot take the message, so the failure is logged once and a second
// copy is started with the command; the true argument adds --silent.
TEST_F(Handover, ARunningProductThatRefusesTheMessageIsStartedASecondTime) {
  test_support::LogCapture log;
  auto product = StartProduct(false);
  const std::string protocol = "kivoral://client/openDeviceCheck?x=1";
  ASSERT_TRUE(tool::LaunchPelrinEx(protocol, true));
  ASSERT_TRUE(WaitForEntries("start", 2));
  const json second = Entries("start").at(1);
  EXPECT_EQ(ArgumentsAfterProgram(second),
            ArgumentsOf("--from \"1002\" --pseudo-protocol \"" + protocol + "\" --silent \"\" "));
  EXPECT_TRUE(Entries("message").empty());
  EXPECT_EQ(log.StopAndReadLinesWith("ipc pseudo protocol fail, protocol_string: " + protocol).size(), 1u);
}

// With install_by_sdk set, the client's own command is sent as it is and launched_by_protocol is
// set; with it cleared, the install-app command for the app id is built instead.
TEST_F(Handover, TheAppStoreSdkCommandIsDeliveredUnchanged) {
  auto product = StartProduct(true);
  g_global_config->install_by_sdk = 1;
  g_global_config->source.client_pseudo_protocol = "kivoral://app/fromSdk?a=1&b=2";
  ASSERT_TRUE(tool::LaunchPelrinInstallAppOrLaunchApp(false));
  EXPECT_TRUE(g_global_config->launched_by_protocol);
  ASSERT_TRUE(WaitForEntries("message", 1));
  EXPECT_EQ(Entries("message").at(0).at("data").at("content"), "kivoral://app/fromSdk?a=1&b=2");

  // Without the SDK the install-app command goes out.
  g_global_config->install_by_sdk = 0;
  g_global_config->source.app_id = "com.example.game";
  ASSERT_TRUE(tool::LaunchPelrinInstallAppOrLaunchApp(true));
  ASSERT_TRUE(WaitForEntries("message", 2));
  const std::string content = Entries("message").at(1).at("data").at("content");
  // rfind from position 0 is a starts-with check on the delivered content.
  EXPECT_EQ(content.rfind("kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=719&pkgname="
                          "com.example.game&",
                          0),
            0u)
      << content;
}

// Pull-up type 0 returns true without sending anything, as the first message received is the
// window command sent next.
TEST_F(Handover, AfterAnInstallTheProductIsBroughtUpOrAskedToInstallTheApp) {
  auto product = StartProduct(true);
  // pullup_type 0: the product is left alone.
  g_global_config->source.pullup_type = 0;
  EXPECT_TRUE(tool::HandOverAfterInstall());
  // The built-in source: the window is brought to the front.
  g_global_config->source.pullup_type = 1;
  EXPECT_TRUE(tool::HandOverAfterInstall());
  ASSERT_TRUE(WaitForEntries("message", 1));
  // App-install mode: the app goes to the product, with the check asked for.
  g_global_config->source.app_id = "com.example.game";
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress | kCtrlCheckEnvironment;
  EXPECT_TRUE(tool::HandOverAfterInstall());
  ASSERT_TRUE(WaitForEntries("message", 2));
  const std::vector<json> messages = Entries("message");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("data").at("content"), kGoldenWindowActive);
  const std::string install = messages[1].at("data").at("content");
  EXPECT_EQ(install.rfind("kivoral://app/installAndNoticeDownloader?qiv_downloader_channel_id=719&pkgname="
                          "com.example.game&",
                          0),
            0u)
      << install;
  EXPECT_NE(install.find("%22show_env_check%22%3Atrue"), std::string::npos) << install;
  // A successful hand-over leaves the exit code at 0.
  EXPECT_EQ(g_global_config->exit_code.load(), 0);
}

// Without the fixture no version is registered, so the install-app hand-over cannot start the
// product; it fails, sets exit code 105 and logs one line.
TEST(HandoverFailure, AnAppThatCannotBeHandedOverEndsWithExitCode105) {
  test_support::LogCapture log;
  MultiInst::Instance().Init(u"Pelrin");
  g_global_config->source.app_id = "com.example.game";
  g_global_config->ctrl_flags = kCtrlShowAppInstallProgress;
  // No product is installed, so none can be started.
  EXPECT_FALSE(tool::HandOverAfterInstall());
  EXPECT_EQ(g_global_config->exit_code.load(), 105);
  EXPECT_EQ(log.StopAndReadLinesWith("LaunchPelrinInstallAppOrLaunchApp fail!!").size(), 1u);
}

// The product is never started with the installer's root rights: run as
// root on behalf of a user, the installer starts it as that user.
TEST(HandoverElevated, TheProductRunsAsTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The invoking user is looked up once per process, and this one runs on
  // behalf of nobody from here on.
  if (!test_support::RunsAlone()) return;
  // Before anything asks who the invoking user is: run on behalf of nobody.
  test_support::ScopedSetting on_behalf_of_nobody("SUDO_UID", "65534");
  MultiInst& layout = MultiInst::Instance();
  layout.Init(u"Pelrin");
  ASSERT_TRUE(RegWriteString(platform::HKEY_LOCAL_MACHINE, layout.GetKeyPath(100), u"Version", u"5.2.0.1001"));
  const fs::path program = platform::ToHostPath(layout.GetComponentPath(100, true) + u"\\Pelrin.exe").value();
  test_support::CopyProgram(PELRIN_TEST_PRODUCT, program);
  // Nobody must reach the program and its folder, and write its record.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  // Each folder above the program gets search rights for group and others so nobody can reach it;
  // the loop stops before the root itself.
  for (fs::path p = program.parent_path(); p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  test_support::TempDir record_dir;
  // The record folder is opened to all, since the product runs as nobody and must create its
  // record there.
  fs::permissions(record_dir.path(), fs::perms::all);
  const fs::path record = record_dir.path() / "product.jsonl";
  setenv("PELRIN_TEST_PRODUCT_RECORD", record.c_str(), 1);
  setenv("PELRIN_TEST_PRODUCT_IPC", "0", 1);
  // A lifetime of 1 ms makes the product end on its own almost at once; nothing here kills it.
  setenv("PELRIN_TEST_PRODUCT_LIFETIME_MS", "1", 1);

  // With no product running, the launcher starts one, and the uid it records should be the one
  // SUDO_UID names.
  ASSERT_TRUE(tool::LaunchPelrinEx("kivoral://client/windowActive?x=1", false));
  ASSERT_TRUE(test_support::WaitFor([&] { return !test_support::ReadFile(record).empty(); }));
  // Only the record's first line is parsed, which holds the start entry.
  const json start = json::parse(test_support::ReadFile(record).substr(0, test_support::ReadFile(record).find('\n')));
  EXPECT_EQ(start.at("uid"), 65534);
}
