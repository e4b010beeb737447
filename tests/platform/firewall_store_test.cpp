// The environment's firewall rule store, read by the sqlite3 program, and
// the shell's change notices.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/env_root.h"
#include "platform/firewall.h"
#include "platform/shell_notify.h"
#include "platform/win_error.h"
#include "support/temp_dir.h"

namespace {

TEST(FirewallStore, RulesAreKeptInTheEnvironmentAndFoundByName) {
  std::unique_ptr<platform::FirewallRules> rules;
  // Opening the rule store before COM is initialised on this thread fails with
  // CO_E_NOTINITIALIZED.
  EXPECT_EQ(platform::FirewallRules::Open(&rules), platform::CO_E_NOTINITIALIZED);
  ASSERT_EQ(platform::CoInitializeEx(platform::COINIT_MULTITHREADED), platform::S_OK);
  ASSERT_EQ(platform::FirewallRules::Open(&rules), platform::S_OK);

  platform::FirewallRule rule;
  rule.name = u"Pelrin Installer";
  rule.application_name = u"C:\\Program Files\\维尔 Pelrin\\installer.exe";
  rule.enabled = true;
  ASSERT_EQ(rules->Add(rule), platform::S_OK);
  platform::FirewallRule found;
  // Lookup by name ignores case, and a rule added with only its name, application and enabled flag
  // set comes back with the allow action and all profiles.
  ASSERT_EQ(rules->Item(u"PELRIN installer", &found), platform::S_OK);
  EXPECT_EQ(found.application_name, rule.application_name);
  EXPECT_EQ(found.action, platform::NET_FW_ACTION_ALLOW);
  EXPECT_EQ(found.profiles, platform::NET_FW_PROFILE2_ALL);
  // An unknown name gives the Win32 file-not-found code in HRESULT form, from Item and from
  // SetEnabled alike.
  EXPECT_EQ(rules->Item(u"other", &found), platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(rules->SetEnabled(u"other", true), platform::HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(rules->SetEnabled(u"Pelrin Installer", false), platform::S_OK);

  std::string out;
  const std::string db = (platform::EnvRoot() / "firewall" / "rules.db").string();
  ASSERT_EQ(test_support::RunCommand("sqlite3 '" + db + "' 'SELECT name, application, action, profiles, enabled FROM rules'",
                                     &out),
            0);
  // The action and profiles columns hold the numbers that Item read back above as allow and all
  // profiles, and enabled is 0 after the SetEnabled call; the non-ASCII characters in the path are
  // stored unchanged.
  EXPECT_EQ(out, "Pelrin Installer|C:\\Program Files\\维尔 Pelrin\\installer.exe|1|2147483647|0\n");

  EXPECT_EQ(rules->Remove(u"Pelrin Installer"), platform::S_OK);
  // Removing a rule that is no longer there still succeeds.
  EXPECT_EQ(rules->Remove(u"Pelrin Installer"), platform::S_OK);
  EXPECT_TRUE(rules->All().empty());
  rules.reset();
  platform::CoUninitialize();
}

TEST(ShellNotices, EachNoticeIsOneLoggedLine) {
  EXPECT_TRUE(platform::ReadShellChangeNotices().empty());
  platform::SHChangeNotify(platform::SHCNE_ASSOCCHANGED, platform::SHCNF_DWORD | platform::SHCNF_FLUSH, nullptr,
                           nullptr);
  // The flags value is the two SHCNF flags combined, and both numbers are logged in hex.
  EXPECT_EQ(platform::ReadShellChangeNotices(), std::vector<std::string>{"event=0x08000000 flags=0x1003"});
}

}  // namespace
