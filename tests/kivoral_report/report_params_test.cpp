// The report parameters: the call-type table, registry-backed getters with
// their fallbacks, the OAID decipherment, the fixed keys and the screen
// facts, headless and from an X server of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/xxtea.h"
#include "kivoral_report/report_params.h"
#include "platform/paths.h"
#include "platform/wide.h"
#include "report/virelo_client.h"
#include "support/private_display.h"
#include "support/temp_dir.h"

namespace {

std::vector<WString> Args(std::initializer_list<const char*> items) {
  std::vector<WString> args{u"PelrinInstaller.exe"};
  for (const char* item : items) args.push_back(platform::FromUtf8(item));
  return args;
}

TEST(CallType, Table) {
  struct Case {
    std::vector<WString> args;
    const char* expected;
  };
  const Case cases[] = {
      {Args({"--from", "1010"}), "5"},       {Args({"--from", "1000"}), "1"},
      {Args({"--from", "1009"}), "1"},       {Args({"--from", "1011"}), "2"},
      {Args({"--from", "2"}), "4"},          {Args({"--from", "4"}), "4"},
      {Args({"--from", "8"}), "3"},          {Args({"--from", " 8tail"}), "3"},
      {Args({"--from", "store"}), "6"},      {Args({"--from", "77"}), "6"},
      {Args({"--from"}), "6"},               {Args({"--FROM", "1000"}), "6"},
      {Args({"--from", ""}), "6"},           {Args({"--from", "99999999999999999999"}), "6"},
      {Args({"x", "--from", "1011", "--from", "8"}), "2"}, {Args({}), "6"},
  };
  for (const Case& c : cases) {
    // Each case's value sits at index 2 after the program name and "--from"; shorter argument
    // lists are traced as "-". For the repeated-flag case index 2 is "--from" itself.
    SCOPED_TRACE(platform::ToUtf8(c.args.size() > 2 ? c.args[2] : u"-"));
    // The table shows that only the first "--from" counts: "1011" gives "2" even though a later
    // "8" follows. The flag is matched case-sensitively, and a value with leading space and
    // trailing text still maps by its digits. A missing, empty, unknown or 20-digit value gives
    // "6".
    EXPECT_EQ(param::GetCallType(c.args), c.expected);
  }
}

class ReportParams : public testing::Test {
 protected:
  void SetUp() override {
    // The layout must be set up before the getters are built, since stored values are looked up
    // under its key paths.
    MultiInst::Instance().Init(u"Pelrin");
    param::InitVolatileParams(getters_);
  }
  // at() throws on a key the getters do not hold, so a renamed or dropped key fails the test
  // instead of reading as empty.
  std::string Get(const std::string& key) { return getters_.at(key)(); }

  param::ParamGetters getters_;
};

TEST_F(ReportParams, FallbacksWithNothingStored) {
  // Without DISPLAY the screen getters take their no-screen branch, which the last four
  // expectations pin down.
  unsetenv("DISPLAY");
  EXPECT_EQ(Get("channel_id"), "719");
  EXPECT_EQ(Get("media_channel"), "719");
  EXPECT_EQ(Get("client_type"), "");
  EXPECT_EQ(Get("is_system_tray_mode"), "-1");
  EXPECT_EQ(Get("image_boot_count"), "0");
  EXPECT_EQ(Get("remote_controlling"), "0");
  EXPECT_EQ(Get("region"), "CN");
  EXPECT_EQ(Get("imei"), "");
  EXPECT_EQ(Get("vexo32"), "");
  EXPECT_EQ(Get("vexo40"), "");
  // These two keys are expected to yield the same value, whatever it is.
  EXPECT_EQ(Get("A153"), Get("z36"));
  EXPECT_EQ(Get("guid"), VireloClient::VireloDeviceId());
  EXPECT_EQ(Get("docpreview_version"), "");
  // No screen: the values of a machine without a screen context.
  EXPECT_EQ(Get("dpi"), "0.00");
  EXPECT_EQ(Get("screen_inch"), "-1");
  EXPECT_EQ(Get("resolution"), "0x0");
  const std::string cpu = Get("cpu_special_instruction");
  // Only '0' and '1' may appear; an empty string also passes.
  EXPECT_EQ(cpu.find_first_not_of("01"), std::string::npos) << cpu;
}

TEST_F(ReportParams, StoredValuesWin) {
  MultiInst& layout = MultiInst::Instance();
  // ChannelId is read from HKEY_LOCAL_MACHINE and ClientType from HKEY_CURRENT_USER, under layout
  // slot 0.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, layout.GetKeyPath(0), u"ChannelId", 0x1'0000'0401ull));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, layout.GetKeyPath(0), u"ClientType", 1));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, layout.GetKeyPath(1), u"CurrentDpi", u"1.75"));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, layout.GetKeyPath(1), u"is_system_tray_mode", 1));
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, u"Software\\Velmora\\Pelrin\\LoginInfo", u"openid", u"u-1"));
  // 0x1'0000'0401 keeps 0x401 once the high word is dropped, which is 1025 in decimal.
  EXPECT_EQ(Get("channel_id"), "1025");  // the low 32 bits
  EXPECT_EQ(Get("media_channel"), "1025");
  EXPECT_EQ(Get("client_type"), "1");
  EXPECT_EQ(Get("dpi"), "1.75");
  EXPECT_EQ(Get("is_system_tray_mode"), "1");
  EXPECT_EQ(Get("login_openid"), "u-1");
  // An openid stored alone leaves login_type empty.
  EXPECT_EQ(Get("login_type"), "");
}

// The document-preview version is the registered one, reported only while
// the component's folder holds "docpreview_core.dll".
TEST_F(ReportParams, DocPreviewVersionOnlyWithItsLibraryInPlace) {
  MultiInst& layout = MultiInst::Instance();
  constexpr int kDocPreview = 17;
  // Registering the version alone does not make it reported.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, layout.GetKeyPath(kDocPreview), u"Version", u"3.1.4.1"));
  EXPECT_EQ(Get("docpreview_version"), "");
  const WString folder = layout.GetComponentPath(kDocPreview, true);
  ASSERT_FALSE(folder.empty());
  const auto host = platform::ToHostPath(WStringView(folder)).value();
  // A different library in the folder is not enough.
  test_support::WriteFile(host / "editor_sdk_ffi.dll", "another library");
  EXPECT_EQ(Get("docpreview_version"), "");
  test_support::WriteFile(host / "docpreview_core.dll", "the library");
  EXPECT_EQ(Get("docpreview_version"), "3.1.4.1");
}

TEST_F(ReportParams, OaidIsDecipheredWithTheDeviceIdOrEmpty) {
  const WString env = MultiInst::Instance().GetEnvKeyPath();
  // The value is sealed with the device id as the key, so only a matching decipherment yields
  // "oaid-1234".
  const std::string sealed = XxteaEncryptBase64(VireloClient::VireloDeviceId(), "oaid-1234");
  ASSERT_FALSE(sealed.empty());
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, u"VWiDioa", platform::FromUtf8(sealed)));
  // The two other slots hold text that is not valid base64 and base64 that is not a valid
  // ciphertext. Both must come back empty, as must pc_old_oaid, which has nothing stored.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, u"VPoDioa", u"not base64!"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, env, u"VMoDioa", u"QUJD"));
  param::CommonParams common;
  param::InitCommonParams(common);
  EXPECT_EQ(common.at("win_oaid"), "oaid-1234");
  EXPECT_EQ(common.at("pc_oaid"), "");
  EXPECT_EQ(common.at("mobile_oaid"), "");
  EXPECT_EQ(common.at("pc_old_oaid"), "");
}

TEST_F(ReportParams, FixedKeys) {
  unsetenv("DISPLAY");
  param::CommonParams common;
  param::InitCommonParams(common);
  const std::set<std::string> expected = {
      "data_version", "os_type", "architecture", "architecture_machine", "biz_id", "cpu_core_number",
      "physical_cpu_core_number", "logic_cpu_core_number", "windows_manufacturer", "locale", "system_type",
      "system_version", "physical_memory", "device_perf_tier", "install_source", "timestamp", "client_platform",
      "client_platform_version", "monitor_refresh_rate", "cpu_vendor", "cpu_model", "laptop", "ac_status",
      "win_oaid", "mobile_oaid", "pc_oaid", "pc_old_oaid"};
  std::set<std::string> keys;
  // Comparing key sets checks that exactly these 27 keys are filled, no more and no fewer.
  for (const auto& [key, value] : common) keys.insert(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(common.at("data_version"), "v0002");
  EXPECT_EQ(common.at("biz_id"), "Pelrin");
  EXPECT_EQ(common.at("system_version"), common.at("client_platform_version"));
  // With no display the refresh rate is left empty, not zero.
  EXPECT_EQ(common.at("monitor_refresh_rate"), "");
  EXPECT_NE(common.at("cpu_core_number"), "0");

  VireloConfig config;
  param::InitVireloConfig(config);
  EXPECT_EQ(config.app_key, "K7BR5PG6WGU0MJ2V");
  EXPECT_FALSE(config.debug);
  EXPECT_NE(config.db_dir.find("\\Velmora\\Pelrin\\db"), std::string::npos) << config.db_dir;
}


// The first match's groups of `pattern` in `text`; empty when none.
std::smatch Find(const std::string& text, const char* pattern) {
  std::smatch match;
  // The returned match holds iterators into `text`, so the caller's string must outlive it; randr
  // and info below do.
  std::regex_search(text, match, std::regex(pattern));
  return match;
}

TEST_F(ReportParams, ScreenFactsComeFromTheDisplay) {
  // A private Xvfb server with a known 1920x1080 screen at 144 dpi. An empty name means it did not
  // start.
  test_support::PrivateDisplay display("-screen 0 1920x1080x24 -dpi 144");
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  // The code under test connects through DISPLAY, so it must point at this server.
  setenv("DISPLAY", display.name().c_str(), 1);
  // Xft.dpi is set to the same 144 the server was started with, so both sources agree on the
  // expected "1.50".
  ASSERT_EQ(display.SetResources("Xft.dpi:\\t144\\n"), 0);

  // What the server itself advertises, through the X tools: the connected
  // output's current mode and rate, its physical size, and the screen's
  // physical size for an output that does not know its own.
  const std::string randr = display.Query("xrandr");
  // The groups captured are the width and height of the connected output's mode, then its physical
  // width and height in millimetres.
  const std::smatch output = Find(randr, R"( connected (?:primary )?(\d+)x(\d+)\+\d+\+\d+.* (\d+)mm x (\d+)mm)");
  ASSERT_FALSE(output.empty()) << randr;
  // xrandr marks the current mode's rate with '*'; the number before it is captured.
  const std::smatch rate = Find(randr, R"(\s([0-9.]+)\*)");
  ASSERT_FALSE(rate.empty()) << randr;
  double width_mm = std::stod(output[3]);
  double height_mm = std::stod(output[4]);
  // An output that reports 0mm has no size of its own, so the screen's millimetres from xdpyinfo
  // are used instead.
  if (width_mm == 0 || height_mm == 0) {
    const std::string info = display.Query("xdpyinfo");
    const std::smatch screen = Find(info, R"(\((\d+)x(\d+) millimeters\))");
    ASSERT_FALSE(screen.empty()) << info;
    width_mm = std::stod(screen[1]);
    height_mm = std::stod(screen[2]);
  }

  EXPECT_EQ(Get("resolution"), output[1].str() + "x" + output[2].str());
  EXPECT_EQ(Get("resolution"), "1920x1080");
  // The diagonal is the hypotenuse in millimetres divided by 25.4 mm per inch, printed to one
  // decimal.
  EXPECT_EQ(Get("screen_inch"), fmt::format("{:.1f}", std::hypot(width_mm, height_mm) / 25.4));
  EXPECT_NE(Get("screen_inch"), "0.0");
  EXPECT_EQ(Get("dpi"), "1.50");
  param::CommonParams common;
  param::InitCommonParams(common);
  // The rate is rounded to a whole number, e.g. "59.96*" gives "60".
  EXPECT_EQ(common.at("monitor_refresh_rate"), std::to_string(std::lround(std::stod(rate[1]))));

  // A DISPLAY no server answers is no screen.
  setenv("DISPLAY", ":65000", 1);
  EXPECT_EQ(Get("resolution"), "0x0");
  EXPECT_EQ(Get("screen_inch"), "-1");
  EXPECT_EQ(Get("dpi"), "0.00");
  // DISPLAY is cleared so that later tests do not point at a server that is gone.
  unsetenv("DISPLAY");
}

}  // namespace
