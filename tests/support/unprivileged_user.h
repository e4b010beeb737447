#pragma once
// Running the program under test as an ordinary user, as desktop users run
// it. The suite runs as root, and root passes every permission check: a
// named object, a folder or a file made with the wrong owner or mode works
// for root and fails for every real user. A test that must see what such a
// user sees starts its children as the unprivileged user "nobody" (see
// ChildProcess's `run_as`), in a folder under /tmp that the user may enter
// (SharedFolder), with an environment root handed to that user (GiveTree).
//
// Any thread may call these; BecomeUser only in a forked child before it
// runs anything else.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// "nobody", when this machine has that user and it is not root; nothing
// otherwise (a test then skips).
std::optional<UnprivilegedUser> FindUnprivilegedUser();

// Gives up root for `user` for good: supplementary groups, group, user id, in
// that order (once the user id is gone, so is the right to change groups).
// False when a step failed; the process must then not go on as if it were
// the user. Async-signal-safe: for a forked child before exec.
bool BecomeUser(const UnprivilegedUser& user);

// Hands `top` and everything below it to `user` (links themselves, not what
// they point to). False when something could not be handed over.
bool GiveTree(const std::filesystem::path& top, const UnprivilegedUser& user);

// `program` at a path every user can run it from: a hard link to it in
// `folder` (a copy when `folder` is on another file system), open to all.
// `folder` must be one the user can reach. Empty when neither could be made.
std::filesystem::path ProgramOpenToAll(const std::filesystem::path& program, const std::filesystem::path& folder);

// A folder below /tmp that every user may pass through (mode 0711): the
// checkout and the test's own temporary folder may be closed to the user.
// Removed with its contents. path() is empty when it could not be made.
class SharedFolder {
 public:
  SharedFolder();
  ~SharedFolder();
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
