#pragma once
// The firewall of the Windows environment: its rule collection, as
// INetFwPolicy2::get_Rules and INetFwRules / INetFwRule offer it. The rules
// live in a store of the environment ("firewall/rules.db" in the root, SQLite);
// the host's own firewall is never read or changed, so a rule allows nothing
// on the host.
//
// Names are looked up without regard to ASCII case; several rules may share
// a name, and Item finds the oldest. Every call is one transaction on the
// store, so processes may use it at once; a collection object belongs to one
// thread at a time. After a failed call the store is as it was.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/com.h"
#include "platform/wide.h"

namespace platform {

inline constexpr std::int32_t NET_FW_ACTION_BLOCK = 0;
inline constexpr std::int32_t NET_FW_ACTION_ALLOW = 1;
inline constexpr std::int32_t NET_FW_PROFILE2_ALL = 0x7FFFFFFF;
inline constexpr std::int32_t NET_FW_RULE_DIR_IN = 1;
inline constexpr std::int32_t NET_FW_IP_PROTOCOL_ANY = 256;

// One rule; a new rule object (NetFwRule) starts with these defaults.
struct FirewallRule {
  WString name;
  std::optional<WString> application_name;
  std::int32_t action = NET_FW_ACTION_ALLOW;
  std::int32_t profiles = NET_FW_PROFILE2_ALL;
  bool enabled = false;
  std::int32_t direction = NET_FW_RULE_DIR_IN;
  std::int32_t protocol = NET_FW_IP_PROTOCOL_ANY;
};

class FirewallRules {
 public:
  // The policy's rule collection: CO_E_NOTINITIALIZED on a thread without
  // an apartment, the store's failure when it cannot be opened, else S_OK.
  [[nodiscard]] static HRESULT Open(std::unique_ptr<FirewallRules>* rules);
  ~FirewallRules();
  FirewallRules(const FirewallRules&) = delete;
  FirewallRules& operator=(const FirewallRules&) = delete;

  // Item: S_OK and the rule; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when
  // no rule has that name.
  HRESULT Item(WStringView name, FirewallRule* rule);
  // Add: stores the rule as a further one (a name already used stays used).
  HRESULT Add(const FirewallRule& rule);
  // Remove: deletes the rules of that name; S_OK also when there is none.
  HRESULT Remove(WStringView name);
  // put_ApplicationName / put_Enabled on the rule Item finds;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is none.
  HRESULT SetApplicationName(WStringView name, WStringView application);
  HRESULT SetEnabled(WStringView name, bool enabled);
  // Every rule, oldest first (for tools and tests); empty on failure.
  std::vector<FirewallRule> All();

 private:
  struct Store;
  explicit FirewallRules(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
};

}  // namespace platform
