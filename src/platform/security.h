#pragma once
// Security descriptors, process tokens and privileges of the environment.
//
// A security descriptor here says who may open a named object: by default
// (as Windows' default security) what the creating process's umask gives;
// with SetSecurityDescriptorOwnerOnly, only the owner (mode 0600), and when
// the program runs as root on behalf of a user (SUDO_UID / PKEXEC_UID), that
// user owns it. Code that creates the files behind named objects applies the
// attributes with ApplySecurityAttributes.
//
// "Elevated" means started as root (StartedElevated, env_root.h), also
// after the program gave up root for the user it runs for. Privileges are
// the Windows names; the environment knows them all and adjusting one
// changes nothing.
#include <sys/types.h>

#include <cstdint>

#include "platform/wide.h"

namespace platform {

inline constexpr std::uint32_t SECURITY_DESCRIPTOR_REVISION = 1;

struct SECURITY_DESCRIPTOR {
  std::uint8_t revision = 0;
  bool owner_only = false;
  bool has_owner = false;
  uid_t owner_uid = 0;
  gid_t owner_gid = 0;
};

struct SECURITY_ATTRIBUTES {
  std::uint32_t nLength = 0;
  SECURITY_DESCRIPTOR* lpSecurityDescriptor = nullptr;
  bool bInheritHandle = false;
};

// False for a revision other than SECURITY_DESCRIPTOR_REVISION.
bool InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, std::uint32_t revision);
// Objects created with this descriptor are owner-only and belong to the
// user the program runs for. False for an uninitialised descriptor.
bool SetSecurityDescriptorOwnerOnly(SECURITY_DESCRIPTOR* descriptor);

// The file mode for an object file created with `attributes` (null: default
// security), for open(2)'s mode argument.
mode_t ObjectFileMode(const SECURITY_ATTRIBUTES* attributes);
// Gives an open object file the mode and owner `attributes` ask for.
// Returns false when that fails; null attributes change nothing.
bool ApplySecurityAttributes(const SECURITY_ATTRIBUTES* attributes, int fd);

// Tokens of the own process.
struct TokenObject;
using HTOKEN = TokenObject*;

inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;
inline constexpr std::uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr std::uint32_t SE_PRIVILEGE_ENABLED = 0x00000002;

enum TOKEN_INFORMATION_CLASS : std::uint32_t {
  TokenElevation = 20,
};

struct TOKEN_ELEVATION {
  std::uint32_t TokenIsElevated;
};

struct LUID {
  std::uint32_t LowPart;
  std::int32_t HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  std::uint32_t Attributes;
};
struct TOKEN_PRIVILEGES {
  std::uint32_t PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// Opens the token of the current process with the given access.
bool OpenProcessToken(std::uint32_t desired_access, HTOKEN* token);
// TokenElevation: 4 bytes, non-zero when the process is elevated. Needs
// TOKEN_QUERY. `*return_length` is the size of the information.
bool GetTokenInformation(HTOKEN token, TOKEN_INFORMATION_CLASS info_class, void* info, std::uint32_t length,
                         std::uint32_t* return_length);
// The local id of a privilege name ("SeDebugPrivilege" ...); false with
// ERROR_NO_SUCH_PRIVILEGE in `*error` (may be null) for an unknown name.
// Only the local system (null or empty system name) is known.
bool LookupPrivilegeValueW(const WChar* system_name, const WChar* name, LUID* luid,
                           std::uint32_t* error = nullptr);
// Needs TOKEN_ADJUST_PRIVILEGES; accepts every known privilege and changes
// nothing.
bool AdjustTokenPrivileges(HTOKEN token, bool disable_all, const TOKEN_PRIVILEGES* new_state,
                           std::uint32_t buffer_length, TOKEN_PRIVILEGES* previous_state,
                           std::uint32_t* return_length);
bool CloseToken(HTOKEN token);

}  // namespace platform
