/*
 * Adds, refreshes or removes one application's allow rule through the firewall's COM rules
 * interface. For the length of each public call, ApartmentScope joins a multithreaded apartment.
 * The call then opens the rule set, checks whether the rule exists, and acts only on a successful
 * lookup, except that adding creates the rule when it is absent or cannot be refreshed. Each
 * failing step returns without a report.
 */
#include "tool/firewall_rule.h"

#include <memory>

#include "platform/com.h"
#include "platform/firewall.h"

namespace tool {
namespace {

// The thread's apartment for one operation: left again only when this call
// joined it (not after RPC_E_CHANGED_MODE, when the thread has another).
class ApartmentScope {
 public:
  // RPC_E_CHANGED_MODE means the thread already has another apartment type. usable() still accepts
  // it, but the destructor leaves the apartment alone because this call joined nothing.
  ApartmentScope() : result_(platform::CoInitializeEx(platform::COINIT_MULTITHREADED)) {}
  ~ApartmentScope() {
    if (platform::Succeeded(result_)) platform::CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;
  bool usable() const { return platform::Succeeded(result_) || result_ == platform::RPC_E_CHANGED_MODE; }

 private:
  platform::HRESULT result_;
};

// Brings the existing rule `name` up to date; false when a step failed.
bool RefreshRule(platform::FirewallRules& rules, WStringView name, WStringView application_path) {
  platform::FirewallRule rule;
  if (platform::Failed(rules.Item(name, &rule))) return false;
  // A missing or different application name is rewritten, while a matching one is left, so a rule
  // that is already up to date costs no writes.
  if (!rule.application_name || *rule.application_name != application_path) {
    if (platform::Failed(rules.SetApplicationName(name, application_path))) return false;
  }
  if (!rule.enabled && platform::Failed(rules.SetEnabled(name, true))) return false;
  return true;
}

}  // namespace

void AddFirewallRule(WStringView rule_name, WStringView application_path) {
  ApartmentScope apartment;
  if (!apartment.usable()) return;
  std::unique_ptr<platform::FirewallRules> rules;
  if (platform::Failed(platform::FirewallRules::Open(&rules)) || !rules) return;
  // A null out-parameter only tests that the rule exists. A rule RefreshRule cannot fix is removed
  // and then added anew below.
  if (platform::Succeeded(rules->Item(rule_name, nullptr))) {
    if (RefreshRule(*rules, rule_name, application_path)) return;
    (void)rules->Remove(rule_name);
  }
  platform::FirewallRule rule;
  rule.name = WString(rule_name);
  rule.application_name = WString(application_path);
  rule.action = platform::NET_FW_ACTION_ALLOW;
  rule.profiles = platform::NET_FW_PROFILE2_ALL;
  rule.enabled = true;
  (void)rules->Add(rule);
}

void RemoveFirewallRule(WStringView rule_name) {
  ApartmentScope apartment;
  if (!apartment.usable()) return;
  std::unique_ptr<platform::FirewallRules> rules;
  if (platform::Failed(platform::FirewallRules::Open(&rules)) || !rules) return;
  if (platform::Succeeded(rules->Item(rule_name, nullptr))) (void)rules->Remove(rule_name);
}

}  // namespace tool
