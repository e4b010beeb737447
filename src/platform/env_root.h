#pragma once
// The Windows environment root: one host folder that holds the drives
// (dosdevices/), the registry (registry/) and the named-object files of the
// environment the program runs in. `$PELRIN_WINROOT`, default
// ~/.local/share/pelrin-win of the user the program runs for.
//
// Thread-safe. The root is laid out on first use (drive C: and the usual
// Windows folders); each distinct root is laid out once per process.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace platform {

// The user on whose behalf the program runs: the caller of sudo or pkexec
// when running as root for someone (SUDO_UID / PKEXEC_UID), else the
// effective user.
struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;   // login name, also the name of C:\Users\<name>
  std::string home;   // host home folder
  bool on_behalf = false;  // running as root for another user
};
const InvokingUser& GetInvokingUser();

// Host path of the environment root; lays it out when it does not exist yet.
std::filesystem::path EnvRoot();

// Host path of a folder inside the root (registry/, named objects, ...),
// created owner-only when missing.
std::filesystem::path EnvSubdir(const char* name);

// Gives a path the program created to the invoking user when running as root
// on that user's behalf; does nothing otherwise. Errors are ignored.
void GiveToInvokingUser(const std::filesystem::path& host_path);

}  // namespace platform
