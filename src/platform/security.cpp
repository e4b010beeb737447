/*
 * Implements security descriptors as a small record of mode and owner, which object-creating code
 * turns into open(2) modes and fchmod/fchown calls, and tokens as heap records of the access they
 * were opened with. InitializeSecurityDescriptor must run before SetSecurityDescriptorOwnerOnly,
 * which checks the revision it sets. Each OpenProcessToken allocates a TokenObject that CloseToken
 * deletes. The token functions test its access bits, report elevation from StartedElevated and map
 * privilege names to LUIDs by position, while adjusting privileges only checks arguments.
 */
#include "platform/security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/env_root.h"

namespace platform {

struct TokenObject {
  std::uint32_t access;
};

namespace {

// The privileges Windows defines, by their documented names. The LUID of a
// privilege is its place in this list plus 2, as on Windows.
constexpr const char16_t* kPrivileges[] = {
    u"SeCreateTokenPrivilege",
    u"SeAssignPrimaryTokenPrivilege",
    u"SeLockMemoryPrivilege",
    u"SeIncreaseQuotaPrivilege",
    u"SeMachineAccountPrivilege",
    u"SeTcbPrivilege",
    u"SeSecurityPrivilege",
    u"SeTakeOwnershipPrivilege",
    u"SeLoadDriverPrivilege",
    u"SeSystemProfilePrivilege",
    u"SeSystemtimePrivilege",
    u"SeProfileSingleProcessPrivilege",
    u"SeIncreaseBasePriorityPrivilege",
    u"SeCreatePagefilePrivilege",
    u"SeCreatePermanentPrivilege",
    u"SeBackupPrivilege",
    u"SeRestorePrivilege",
    u"SeShutdownPrivilege",
    u"SeDebugPrivilege",
    u"SeAuditPrivilege",
    u"SeSystemEnvironmentPrivilege",
    u"SeChangeNotifyPrivilege",
    u"SeRemoteShutdownPrivilege",
    u"SeUndockPrivilege",
    u"SeSyncAgentPrivilege",
    u"SeEnableDelegationPrivilege",
    u"SeManageVolumePrivilege",
    u"SeImpersonatePrivilege",
    u"SeCreateGlobalPrivilege",
    u"SeTrustedCredManAccessPrivilege",
    u"SeRelabelPrivilege",
    u"SeIncreaseWorkingSetPrivilege",
    u"SeTimeZonePrivilege",
    u"SeCreateSymbolicLinkPrivilege",
    u"SeDelegateSessionUserImpersonatePrivilege",
};
// With kPrivileges this gives SeCreateTokenPrivilege the LUID 2 and SeDebugPrivilege, at index 18,
// the LUID 20.
constexpr std::uint32_t kFirstPrivilegeLuid = 2;
constexpr std::uint32_t kNoSuchPrivilege = 1313;
constexpr mode_t kOwnerOnlyMode = 0600;
constexpr mode_t kDefaultObjectMode = 0666;  // narrowed by the umask

}  // namespace

bool InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, std::uint32_t revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) return false;
  *descriptor = SECURITY_DESCRIPTOR{};
  descriptor->revision = static_cast<std::uint8_t>(revision);
  return true;
}

bool SetSecurityDescriptorOwnerOnly(SECURITY_DESCRIPTOR* descriptor) {
  // A zero revision marks a descriptor that InitializeSecurityDescriptor never set up.
  if (descriptor == nullptr || descriptor->revision != SECURITY_DESCRIPTOR_REVISION) return false;
  descriptor->owner_only = true;
  const InvokingUser& user = GetInvokingUser();
  // The uid and gid are always recorded, but has_owner is true only when running as root on behalf
  // of a user, so ApplySecurityAttributes changes ownership only then.
  descriptor->has_owner = user.on_behalf;
  descriptor->owner_uid = user.uid;
  descriptor->owner_gid = user.gid;
  return true;
}

mode_t ObjectFileMode(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes && attributes->lpSecurityDescriptor && attributes->lpSecurityDescriptor->owner_only) {
    return kOwnerOnlyMode;
  }
  return kDefaultObjectMode;
}

bool ApplySecurityAttributes(const SECURITY_ATTRIBUTES* attributes, int fd) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return true;
  const SECURITY_DESCRIPTOR& sd = *attributes->lpSecurityDescriptor;
  bool ok = true;
  // Both steps run even when the first fails, and either failure makes the result false.
  if (sd.owner_only && fchmod(fd, kOwnerOnlyMode) != 0) ok = false;
  if (sd.has_owner && fchown(fd, sd.owner_uid, sd.owner_gid) != 0) ok = false;
  return ok;
}

bool OpenProcessToken(std::uint32_t desired_access, HTOKEN* token) {
  if (token == nullptr) return false;
  *token = new TokenObject{desired_access};
  return true;
}

bool GetTokenInformation(HTOKEN token, TOKEN_INFORMATION_CLASS info_class, void* info, std::uint32_t length,
                         std::uint32_t* return_length) {
  if (token == nullptr || !(token->access & TOKEN_QUERY) || info_class != TokenElevation) return false;
  // The size is written before the buffer check, so a call with a null or short buffer fails yet
  // tells the caller how much to allocate.
  if (return_length) *return_length = sizeof(TOKEN_ELEVATION);
  if (info == nullptr || length < sizeof(TOKEN_ELEVATION)) return false;
  const TOKEN_ELEVATION elevation{StartedElevated() ? 1u : 0u};
  std::memcpy(info, &elevation, sizeof elevation);
  return true;
}

bool LookupPrivilegeValueW(const WChar* system_name, const WChar* name, LUID* luid, std::uint32_t* error) {
  if (error) *error = 0;
  // Any non-empty system name is unknown; null and an empty string both mean the local system.
  if ((system_name != nullptr && *system_name != u'\0') || name == nullptr || luid == nullptr) {
    if (error) *error = kNoSuchPrivilege;
    return false;
  }
  const WStringView wanted(name);
  for (std::uint32_t i = 0; i < std::size(kPrivileges); ++i) {
    // Names compare case-insensitively, so "sedebugprivilege" matches as well.
    if (EqualsNoCase(wanted, kPrivileges[i])) {
      *luid = LUID{kFirstPrivilegeLuid + i, 0};
      return true;
    }
  }
  if (error) *error = kNoSuchPrivilege;
  return false;
}

bool AdjustTokenPrivileges(HTOKEN token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           std::uint32_t, TOKEN_PRIVILEGES*, std::uint32_t* return_length) {
  if (return_length) *return_length = 0;
  if (token == nullptr || !(token->access & TOKEN_ADJUST_PRIVILEGES)) return false;
  // With disable_all false a new state must be given, yet its entries are never read;
  // previous_state and its buffer length are ignored and return_length stays 0.
  if (!disable_all && new_state == nullptr) return false;
  return true;
}

bool CloseToken(HTOKEN token) {
  if (token == nullptr) return false;
  // Frees the record made by OpenProcessToken; the handle must not be used or closed again.
  delete token;
  return true;
}

}  // namespace platform
