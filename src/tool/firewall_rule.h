#pragma once
// The allow rule of one application in the environment's firewall
// (platform/firewall.h): added or brought up to date at start-up and removed
// at shut-down. The rule is kept in the environment only; nothing is opened
// on the host. Nothing here logs or reports: a failing step ends the
// operation quietly and leaves the rule as it was or missing. Any thread;
// the calling thread's COM apartment is joined for the call and left again.
#include "platform/wide.h"

namespace tool {

// The rule of that name allows `application_path`, enabled, for every
// profile: an existing one gets the path and is enabled when needed; one that
// cannot be brought up to date is replaced by a new rule.
void AddFirewallRule(WStringView rule_name, WStringView application_path);
// Deletes the rule of that name; a missing rule is no error.
void RemoveFirewallRule(WStringView rule_name);

}  // namespace tool
