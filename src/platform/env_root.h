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
  // The user's primary group; for a user without a passwd entry, the group
  // of the caller of sudo (SUDO_GID) or pkexec, never root's.
  gid_t gid = 0;
  bool group_known = true;  // false: on behalf of a user whose group nothing tells
  std::string name;   // login name, also the name of C:\Users\<name>
  std::string home;   // host home folder
  bool on_behalf = false;  // running as root for another user
};
// Looked up on first use. After GiveUpRootForInvokingUser has dropped root,
// the process is that user: `on_behalf` is false from then on.
const InvokingUser& GetInvokingUser();

// What GiveUpRootForInvokingUser did.
enum class RootDrop {
  kNotRoot,    // not started as root: nothing to give up
  kStaysRoot,  // root for nobody else: root's own environment, root stays
  kDropped,    // now runs as the invoking user, for good
  kNoGroup,    // the user has no passwd entry and the caller no group: still
               // root; the caller must not go on
  kFailed,     // could not drop completely; the caller must not go on
};

// Run as root on behalf of a user (SUDO_UID / PKEXEC_UID), the whole
// environment belongs to that user, so root's rights would protect nothing
// and only expose root to the user's links. This gives them up for that
// user: supplementary groups, group id, then user id (real, effective and
// saved), irrevocably; HOME, USER and LOGNAME become the user's. It also
// records that the process started elevated (StartedElevated). Call it first
// thing in main, before any thread starts and before anything touches the
// environment.
[[nodiscard]] RootDrop GiveUpRootForInvokingUser();

// Whether the process started elevated (as root): true after
// GiveUpRootForInvokingUser dropped root, and whenever the effective user is
// root. The elevation answers of the environment read this.
bool StartedElevated();

// Host path of the environment root, always absolute (a relative
// `$PELRIN_WINROOT` is taken against the current folder); lays it out when it
// does not exist yet.
std::filesystem::path EnvRoot();

// Makes a relative `$PELRIN_WINROOT` absolute in the process environment,
// against the current folder: host paths derived from the root must stay
// valid where a working folder changes (a program started in its own
// folder), and the programs the installer starts (Setup, the product, the
// uninstaller, a newer installer) inherit the same root. Does nothing when
// the setting is absolute or unset. Call once at start, before any thread
// runs: it changes the environment.
void AnchorEnvRoot();

// Host path of a folder inside the root (registry/, named objects, ...),
// created owner-only when missing.
std::filesystem::path EnvSubdir(const char* name);

// Gives a path the program created to the invoking user when running as root
// on that user's behalf; does nothing otherwise. Errors are ignored.
void GiveToInvokingUser(const std::filesystem::path& host_path);

}  // namespace platform
