// The firewall allow rule in the environment's rule store and the ".apk"
// association under both registry roots.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/registry.h"
#include "platform/com.h"
#include "platform/command_line.h"
#include "platform/firewall.h"
#include "platform/shell_notify.h"
#include "tool/apk_association.h"
#include "tool/firewall_rule.h"

namespace {

// Reads every rule on a new thread that joins the multithreaded apartment, so the calling thread's
// COM state stays as it was; if the store does not open, an empty list comes back.
std::vector<platform::FirewallRule> Rules() {
  std::vector<platform::FirewallRule> all;
  std::thread([&] {
    (void)platform::CoInitializeEx(platform::COINIT_MULTITHREADED);
    std::unique_ptr<platform::FirewallRules> rules;
    if (platform::FirewallRules::Open(&rules) == platform::S_OK) all = rules->All();
    platform::CoUninitialize();
  }).join();
  return all;
}

constexpr char16_t kRule[] = u"Pelrin Installer";
constexpr char16_t kProgram[] = u"C:\\Program Files\\Velmora\\Pelrin Install\\pelrin_install.exe";

TEST(FirewallRule, AddedOnceThenRefreshedAndRemoved) {
  tool::AddFirewallRule(kRule, kProgram);
  tool::AddFirewallRule(kRule, kProgram);  // up to date: no second rule
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].application_name, std::u16string(kProgram));
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_EQ(rules[0].action, platform::NET_FW_ACTION_ALLOW);
  EXPECT_EQ(rules[0].profiles, platform::NET_FW_PROFILE2_ALL);

  // Another path, and disabled: both brought up to date in the same rule.
  std::thread([] {
    (void)platform::CoInitializeEx(platform::COINIT_MULTITHREADED);
    std::unique_ptr<platform::FirewallRules> store;
    ASSERT_EQ(platform::FirewallRules::Open(&store), platform::S_OK);
    // Disabling the rule directly in the store, on a thread of its own, leaves a rule that is both
    // stale and off for the next call.
    ASSERT_EQ(store->SetEnabled(kRule, false), platform::S_OK);
    platform::CoUninitialize();
  }).join();
  const std::u16string moved = u"D:\\elsewhere\\pelrin_install.exe";
  // One call rewrites the program path and re-enables the existing rule instead of adding another.
  tool::AddFirewallRule(kRule, moved);
  rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].application_name, moved);
  EXPECT_TRUE(rules[0].enabled);

  tool::RemoveFirewallRule(kRule);
  tool::RemoveFirewallRule(kRule);  // missing: nothing happens
  EXPECT_TRUE(Rules().empty());
}

TEST(FirewallRule, HandledOnAThreadOfTheOtherApartmentWhichKeepsIt) {
  std::thread([] {
    ASSERT_EQ(platform::CoInitialize(), platform::S_OK);  // single-threaded
    tool::AddFirewallRule(kRule, kProgram);
    // Both the add and the remove leave this thread's single-threaded COM in place; only the
    // thread's own CoUninitialize ends it.
    EXPECT_TRUE(platform::IsComInitialized());
    tool::RemoveFirewallRule(u"not there");
    EXPECT_TRUE(platform::IsComInitialized());
    platform::CoUninitialize();
    EXPECT_FALSE(platform::IsComInitialized());
  }).join();
  // The rule added from the single-threaded apartment is seen from the multithreaded one, and this
  // test leaves it in the store.
  EXPECT_EQ(Rules().size(), 1u);
}

class ApkAssociation : public testing::Test {
 protected:
  void SetUp() override {
    // Each case sets up the instance and install path, so the launcher path comes from component
    // directory 1 of that install.
    MultiInst::Instance().Init(u"Pelrin");
    ASSERT_TRUE(MultiInst::Instance().SetInstallPath(u"C:\\Program Files\\Velmora\\Pelrin Apps"));
    launcher_ = base::JoinPath(MultiInst::Instance().GetComponentDir(1, false), u"PelrinLauncher.exe");
  }
  static std::u16string Value(platform::HKEY root, const std::u16string& key) {
    return RegReadString(root, u"Software\\Classes\\" + key, u"", u"<none>");
  }
  std::u16string launcher_;
};

TEST_F(ApkAssociation, WrittenUnderBothRootsWithTheLauncherQuoted) {
  // Client type 2 is the one that registers; types 1 and 3 and a missing type do not, as the next
  // test shows.
  ASSERT_TRUE(MultiInst::Instance().SetClientType(2));
  // A .apk already owned by another class is taken over.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\.apk", u"", u"Other.apk"));
  EXPECT_TRUE(tool::RegisterApkAssociation());
  // The launcher path and "%1" are both quoted, so paths with blanks stay single arguments; the
  // command ends in a blank.
  const std::u16string command =
      u"\"" + launcher_ + u"\" --from \"13\" --launch-proc-name \"Pelrin.exe\" --local-install \"%1\" ";
  EXPECT_EQ(tool::BuildApkOpenCommand(), command);
  for (platform::HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    EXPECT_EQ(Value(root, u".apk"), u"Kivoral.apk");
    EXPECT_EQ(Value(root, u"Kivoral.apk\\DefaultIcon"),
              base::JoinPath(MultiInst::Instance().GetComponentDir(1, false), u"apk.ico"));
    EXPECT_EQ(Value(root, u"Kivoral.apk\\shell\\open\\command"), command);
    // The product's verb by code points: 使用, the product's name, 打开.
    EXPECT_EQ(Value(root, u"Kivoral.apk\\shell\\\u4F7F\u7528Pelrin\u6253\u5F00\\command"), command);
  }
  // The shell would start the launcher whole, blanks and all, with the file.
  std::u16string opened = command;
  // Traced with a file whose path has a blank: the split gives the launcher, then three option
  // names with their three values, the last value being the whole file path, seven in all.
  opened.replace(opened.find(u"%1"), 2, u"D:\\my apps\\game.apk");
  const std::vector<std::u16string> argv = platform::SplitCommandLine(opened);
  ASSERT_EQ(argv.size(), 7u);
  EXPECT_EQ(argv[0], launcher_);
  EXPECT_EQ(argv[6], u"D:\\my apps\\game.apk");
  // The first registration told the shell once.
  EXPECT_EQ(platform::ReadShellChangeNotices().size(), 1u);

  // Everything already in place: written again, but the shell is not told.
  EXPECT_TRUE(tool::RegisterApkAssociation());
  EXPECT_EQ(platform::ReadShellChangeNotices().size(), 1u);
}

TEST_F(ApkAssociation, OtherClientTypesWriteNothing) {
  // For -1 the instance key is deleted under both roots, so no client type can be read.
  for (std::int32_t client_type : {1, 3, -1}) {
    SCOPED_TRACE(client_type);
    if (client_type == -1) {
      ASSERT_TRUE(RegDeleteKeyTree(HKEY_LOCAL_MACHINE, MultiInst::Instance().GetKeyPath(0)));
      ASSERT_TRUE(RegDeleteKeyTree(HKEY_CURRENT_USER, MultiInst::Instance().GetKeyPath(0)));
      ASSERT_EQ(MultiInst::Instance().GetClientType(), -1);
    } else {
      ASSERT_TRUE(MultiInst::Instance().SetClientType(client_type));
    }
    EXPECT_FALSE(tool::RegisterApkAssociation());
    for (platform::HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      EXPECT_EQ(Value(root, u".apk"), u"<none>");
      EXPECT_EQ(Value(root, u"Kivoral.apk\\shell\\open\\command"), u"<none>");
    }
  }
  // Nothing was written, so the shell was never told.
  EXPECT_TRUE(platform::ReadShellChangeNotices().empty());
}

}  // namespace
