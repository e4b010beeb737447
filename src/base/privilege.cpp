/*
 * Reports whether the process token is elevated, switches one privilege of the token on or off,
 * and builds once the security attributes the program's named objects are created with. Each token
 * function opens the process token with only the access it needs and closes it before it returns,
 * whether or not the query or change worked.
 */
#include "base/privilege.h"

#include <cstdint>
#include <mutex>

using namespace platform;

bool IsProcessElevated() {
  HTOKEN token = nullptr;
  if (!OpenProcessToken(TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  std::uint32_t size = 0;
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseToken(token);
  // Elevation counts only when the query succeeded and filled exactly one TOKEN_ELEVATION; a
  // failed or short answer reads as not elevated.
  return ok && size == sizeof elevation && elevation.TokenIsElevated != 0;
}

bool EnablePrivilege(bool enable, const WChar* privilege_name) {
  HTOKEN token = nullptr;
  if (!OpenProcessToken(TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  if (!LookupPrivilegeValueW(nullptr, privilege_name, &privileges.Privileges[0].Luid)) {
    CloseToken(token);
    return false;
  }
  privileges.PrivilegeCount = 1;
  // Attributes of 0 disables the privilege whose LUID the lookup above filled in.
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  const bool ok = AdjustTokenPrivileges(token, false, &privileges, sizeof privileges, nullptr, nullptr);
  CloseToken(token);
  return ok;
}

SECURITY_ATTRIBUTES* NullDaclSecurityAttributes() {
  // Named objects are owner-only rather than open to every process: an
  // elevated and an unelevated run of the program act for the same user,
  // who owns the objects either way.
  static SECURITY_DESCRIPTOR descriptor;
  static SECURITY_ATTRIBUTES attributes;
  static bool built = false;
  static std::once_flag once;
  std::call_once(once, [] {
    built = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorOwnerOnly(&descriptor);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = false;
  });
  // `built` is read only after call_once has finished, so every caller sees the same outcome; a
  // failed build returns null for the rest of the process.
  return built ? &attributes : nullptr;
}
