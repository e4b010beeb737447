// The registry steps around an install, read back through the reg tool and
// the base registry functions.
#include "impl/registry_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "impl/install_impl.h"
#include "base/event_sink.h"
#include "support/temp_dir.h"

namespace {

using test_support::ReadFile;
using test_support::RunCommand;

class RegistryTask : public impl::InstallImpl {
 public:
  RegistryTask() : InstallImpl(std::weak_ptr<impl::IInstallNotify>(), impl::TaskSettings{}) {}
  using InstallImpl::ApplyLinksAndProtocol;
  using InstallImpl::RollbackRegistry;
  using InstallImpl::SetKivoralRegisteryPost;
  using InstallImpl::SetPreRegistry;
  using InstallImpl::SetSettingValues;
  std::int32_t Main() override { return impl::kInstOk; }
  void Cancel() override {}
  void Pause() override {}
  void Resume() override {}
  void AddComponent(std::int32_t type) {
    data::Component c;
    c.name = "c" + std::to_string(components_.size());
    c.type = type;
    components_.push_back(c);
  }
};

std::string Export(const std::string& key) {
  std::string out;
  EXPECT_EQ(RunCommand(std::string("'") + REG_TOOL + "' export '" + key + "'", &out), 0) << key;
  return out;
}

std::string Golden(const std::string& name) { return ReadFile(std::string(GOLDEN_DIR) + "/" + name); }

base::EventParams LastError() {
  base::EventParams last;
  for (const auto& [name, params] : base::RecentEvents()) {
    if (name == "ry_error") last = params;
  }
  return last;
}

class RegistrySteps : public testing::Test {
 protected:
  void SetUp() override {
    MultiInst::Instance().Init(u"Pelrin");
    config_.install_dir = u"C:\\Program Files\\Velmora\\Pelrin";
    config_.data_dir = u"C:\\PelrinData";
    config_.main_version = "9.2.0.1";
    config_.exp_id = "exp-7";
  }
  WString BaseKey() const { return MultiInst::Instance().GetKeyPath(0); }
  std::string Settings() const {
    return WideToUtf8(RegReadString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent", u""));
  }
  bool PendingFirstLaunchWritten() const {
    return Export("HKCU\\Software\\Velmora\\Pelrin\\Settings").find("PendingFirstLaunch") != std::string::npos;
  }

  impl::RegistryStepConfig config_;
};

// A whole fresh install's registry, with product settings already there.
TEST_F(RegistrySteps, AfterTheInstallStepsAsGolden) {
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent",
                             u"{\"zoom\":3,\"auto_launch\":false,\"pin_taskbar\":\"yes\"}"));
  RegistryTask task;
  task.AddComponent(1);
  task.AddComponent(3);
  ASSERT_TRUE(task.SetPreRegistry(config_));
  ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
  task.ApplyLinksAndProtocol(config_);
  task.SetSettingValues(config_);
  EXPECT_EQ(Export("HKLM\\" + WideToUtf8(BaseKey())), Golden("install_hklm.reg"));
  EXPECT_EQ(Export("HKCU\\" + WideToUtf8(BaseKey())), Golden("install_hkcu.reg"));
}

TEST_F(RegistrySteps, SettingsJsonCases) {
  struct Case {
    const char* what;
    const char16_t* stored;  // nullptr: no value
    std::uint32_t auto_start_market;
    const char* expected;
    bool pending;
  } cases[] = {
      {"none", nullptr, 1, R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":true})", true},
      {"no service", nullptr, 0, R"({"auto_launch":false,"pin_start_menu":true,"pin_taskbar":true})", true},
      {"product keys kept", u"{\"auto_launch\":false,\"zoom\":{\"a\":1}}", 1,
       R"({"auto_launch":false,"pin_start_menu":true,"pin_taskbar":true,"zoom":{"a":1}})", false},
      {"string replaced", u"{\"auto_launch\":\"no\",\"pin_taskbar\":false}", 1,
       R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":false})", false},
      {"array", u"[1,2]", 1, R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":true})", true},
      {"not json", u"auto_launch=0", 1, R"({"auto_launch":true,"pin_start_menu":true,"pin_taskbar":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, impl::kProductSettingsKey));
    if (c.stored != nullptr) {
      ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, impl::kProductSettingsKey, u"PelrinSettingContent", c.stored));
    }
    config_.auto_start_market = c.auto_start_market;
    RegistryTask task;
    task.SetSettingValues(config_);
    EXPECT_EQ(Settings(), c.expected);
    EXPECT_EQ(PendingFirstLaunchWritten(), c.pending);
  }
}

TEST_F(RegistrySteps, StoredClientTypeIsNeverOverwritten) {
  RegistryTask task;
  ASSERT_TRUE(MultiInst::Instance().SetClientType(0));
  config_.client_type = 2;
  ASSERT_TRUE(task.SetKivoralRegisteryPost(config_));
  EXPECT_EQ(MultiInst::Instance().GetClientType(), 0);
}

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
    ASSERT_TRUE(task.SetPreRegistry(config_));
    ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, BaseKey(), u"Version", u"9.2.0.1"));
    config_.is_reinstall = c.is_reinstall;
    config_.install_action = c.install_action;
    task.RollbackRegistry(config_);
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, BaseKey(), u"InstallPath", u"") != u"", c.keys_remain);
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, BaseKey(), u"Version", u"") != u"", c.keys_remain);
  }
}

}  // namespace
