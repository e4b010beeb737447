// The registry steps around an install, read back through the reg tool and
// the base registry functions.
#include "impl/registry_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "impl/install_impl.h"
#include "base/event_sink.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::ReadFile;
using test_support::RunCommand;

// Exposes the protected registry steps of InstallImpl and stubs out the task's lifecycle, so each
// test calls the steps one at a time, in the order it chooses, with no task running.
class RegistryTask : public impl::InstallImpl {
 public:
  // The empty weak_ptr gives the task no notify target, so nothing outside the test hears from
  // these steps.
  RegistryTask() : InstallImpl(std::weak_ptr<impl::IInstallNotify>(), impl::TaskSettings{}) {}
  using InstallImpl::ApplyLinksAndProtocol;
  using InstallImpl::RollbackRegistry;
  using InstallImpl::SetKivoralRegisteryPost;
  using InstallImpl::SetPreRegistry;
  using InstallImpl::SetSettingValues;
  // Main is never run here; it returns kInstOk only to satisfy the interface.
  std::int32_t Main() override { return impl::kInstOk; }
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
  // Names follow the count at the time of the call (c0, c1, …), so they stay unique; only the type
  // matters to the steps under test.
  void AddComponent(std::int32_t type) {
    data::Component c;
    c.name = "c" + std::to_string(components_.size());
    c.type = type;
    components_.push_back(c);
  }
};

// Single-quotes the tool path and the key for the shell. A nonzero exit fails the expectation,
// naming the key, but the output is still returned so the comparison after it also reports.
std::string Export(const std::string& key) {
  std::string out;
  EXPECT_EQ(RunCommand(std::string("'") + REG_TOOL + "' export '" + key + "'", &out), 0) << key;
  return out;
}

// Golden exports are compared byte for byte with Export's output, so they must match the reg
// tool's exact format.
std::string Golden(const std::string& name) { return ReadFile(std::string(GOLDEN_DIR) + "/" + name); }

// Keeps overwriting, so the result is the params of the newest "ry_error" event. It is
// default-constructed when there was none.
base::EventParams LastError() {
  base::EventParams last;
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == "ry_error") last = params;
  }
  return last;
}

class RegistrySteps : public testing::Test {
 protected:
  // Init binds MultiInst to "Pelrin", so BaseKey and the client-type calls resolve to that
  // product's keys. The layout and version here are what the golden exports hold.
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    config_.layout.install_dir = u"C:\\Program Files\\Velmora\\Pelrin";
    config_.layout.data_dir = u"C:\\PelrinData";
    config_.main_version = "9.2.0.1";
    config_.exp_id = "exp-7";
  }
  WString BaseKey() const { return MultiInst::Instance().GetKeyPath(0); }
  // Returns "" when the value is absent, so a case can tell an empty store from a stored object.
  std::string Settings() const {
    return WideToUtf8(RegReadString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent", u""));
  }
  // Searches the whole export text of the Settings key, so it finds the value whatever its type or
  // data.
  bool PendingFirstLaunchWritten() const {
    return Export("HKCU\\Software\\Velmora\\Pelrin\\Settings").find("PendingFirstLaunch") != std::string::npos;
  }

  // Shared by every case of a test; a loop that changes a field must set it again in each
  // iteration.
  impl::RegistryStepConfig config_;
};

// A whole fresh install's registry, with product settings already there.
TEST_F(RegistrySteps, AfterTheInstallStepsAsGolden) {
  // The settings are stored before the steps run, so the golden exports capture how
  // SetSettingValues merges into them.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent",
                             u"{\"zoom\":3,\"auto_launch\":false,\"pin_taskbar\":\"yes\"}"));
  // Types 1 and 3 are added so the post step writes client type 0, as the client-type test below
  // shows.
  RegistryTask task;
  task.AddComponent(1);
  task.AddComponent(3);
  // The steps run in the same order as around an install: pre, post, links and protocol, then
  // settings.
  ASSERT_TRUE(task.SetPreRegistry(config_));
  ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
  task.ApplyLinksAndProtocol(config_);
  task.SetSettingValues(config_);
  EXPECT_EQ(Export("HKLM\\" + WideToUtf8(BaseKey())), Golden("install_hklm.reg"));
  EXPECT_EQ(Export("HKCU\\" + WideToUtf8(BaseKey())), Golden("install_hkcu.reg"));
}

// `depth` arrays, one inside the other, as the value of the product's key
// "zoom" of a settings object that also holds "auto_launch" false.
std::string SettingsNestedArrays(std::size_t depth) {
  // For example, depth 2 gives {"auto_launch":false,"zoom":[[]]}.
  return R"({"auto_launch":false,"zoom":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST_F(RegistrySteps, SettingsJsonCases) {
  // Written whenever the stored value is absent or unusable, while auto_start_market is 1. Only in
  // those cases is PendingFirstLaunch written.
  const std::string fresh = R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":true})";
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: no value
    std::uint32_t auto_start_market;
    std::string expected;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, 1, fresh, true},
      {"no service", std::nullopt, 0, R"({"auto_launch":false,"pin_start_menu":true,"pin_taskbar":true})", true},
      {"product keys kept", R"({"auto_launch":false,"zoom":{"a":1}})", 1,
       R"({"auto_launch":false,"pin_start_menu":true,"pin_taskbar":true,"zoom":{"a":1}})", false},
      {"string replaced", R"({"auto_launch":"no","pin_taskbar":false})", 1,
       R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":false})", false},
      {"array", "[1,2]", 1, fresh, true},
      {"not json", "auto_launch=0", 1, fresh, true},
      // Another program's value nested as deep as the product could mean
      // it stays; one nested 60,000 deep would take the stack with it when
      // written back, and counts as unusable.
      {"nested 100 deep", SettingsNestedArrays(100), 1,
       R"({"auto_launch":false,"pin_start_menu":true,"pin_taskbar":true,"zoom":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       false},
      {"nested 60000 deep", SettingsNestedArrays(60000), 1, fresh, true},
      {"number out of range", R"({"auto_launch":false,"zoom":1e400})", 1, fresh, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the key before each case, so nothing from the previous case leaks into this one.
    ASSERT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, impl::kProductSettingsKey));
    if (c.stored) {
      ASSERT_TRUE(
          RegWriteString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent", Utf8ToWide(*c.stored)));
    }
    // In the "no service" case, 0 makes auto_launch false; the expected objects show every other
    // case keeping its stored boolean or getting true.
    config_.auto_start_market = c.auto_start_market;
    RegistryTask task;
    task.SetSettingValues(config_);
    EXPECT_EQ(Settings(), c.expected);
    EXPECT_EQ(PendingFirstLaunchWritten(), c.pending);
  }
}

// The warnings about unusable stored settings are lines of the settings
// step itself, as readers of the log look for them.
TEST_F(RegistrySteps, SettingsWarningsNameTheSettingsStep) {
  test_support::LogCapture log;
  // Both values are unusable: one is JSON but not an object, the other is not JSON at all.
  for (const char16_t* stored : {u"[1,2]", u"auto_launch=0"}) {
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent", stored));
    RegistryTask task;
    task.SetSettingValues(config_);
  }
  const std::string text = log.StopAndRead();
  // Only the array warning echoes the old content; the parse-failure line is matched as a prefix.
  for (const char* line : {"][SetSettingValues]: [WARN] PelrinSettingContent is not a JSON object, treat as fresh "
                           "install. old_content=[1,2]\n",
                           "][SetSettingValues]: [WARN] parse PelrinSettingContent failed, treat as fresh install."}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(RegistrySteps, StoredClientTypeIsNeverOverwritten) {
  RegistryTask task;
  // A type already stored before the post step must survive a different configured type.
  ASSERT_TRUE(MultiInst::Instance().SetClientType(0));
  config_.client_type = 2;
  ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
  EXPECT_EQ(MultiInst::Instance().GetClientType(), 0);
}

// The inner block destroys its task before the second one is built. Type 1 alone leaves the client
// type at -1; adding type 3 makes the step write 0.
TEST_F(RegistrySteps, NoSourceClientTypeWritesZeroOnlyWithAnEngineComponent) {
  {
    RegistryTask task;
    task.AddComponent(1);
    ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
    EXPECT_EQ(MultiInst::Instance().GetClientType(), -1);
  }
  RegistryTask task;
  task.AddComponent(1);
  task.AddComponent(3);
  ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
  EXPECT_EQ(MultiInst::Instance().GetClientType(), 0);
}

TEST_F(RegistrySteps, UnsetMainVersionFailsWithoutTouchingVersion) {
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, BaseKey(), u"Version", u"8.0.0.1"));
  config_.main_version = "1.0.0.0";
  RegistryTask task;
  EXPECT_FALSE(task.SetKivoralRegisteryPost(config_));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, BaseKey(), u"Version", u""), u"8.0.0.1");
  const auto error = LastError();
  EXPECT_EQ(error.at("error_code"), "4");
  EXPECT_EQ(error.at("error_message"), "main version error");
  EXPECT_EQ(error.at("error_message_1"), "1.0.0.0");
}

// Only a fresh install, not a reinstall and with install_action 0, deletes the keys; a reinstall
// or install_action 1 keeps both hives' keys.
TEST_F(RegistrySteps, RollbackDeletesOnlyAfterAFreshInstall) {
  struct Case {
    const char* what;
    bool is_reinstall;
    std::int32_t install_action;
    bool keys_remain;
  } cases[] = {
      {"fresh install", false, 0, false},
      {"reinstall", true, 0, true},
      {"download only", false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryTask task;
    // The pre step writes HKLM InstallPath, which the HKLM check reads back.
    ASSERT_TRUE(task.SetPreRegistry(config_));
    // Written by hand so the HKCU side also has a value whose removal can be observed.
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, BaseKey(), u"Version", u"9.2.0.1"));
    config_.is_reinstall = c.is_reinstall;
    config_.install_action = c.install_action;
    task.RollbackRegistry(config_);
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, BaseKey(), u"InstallPath", u"") != u"", c.keys_remain);
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, BaseKey(), u"Version", u"") != u"", c.keys_remain);
  }
}

}  // namespace
