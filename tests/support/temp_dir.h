#pragma once
// Temporary folders for tests. Each test case runs in its own environment
// root (see test_main.cpp); TempDir gives a test further scratch folders.
#include <chrono>
#include <filesystem>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with its
// contents (and the named objects of every environment root in it, see
// RemoveNamedObjectsBelow) when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "pelrin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the named objects of every environment root below `top` (a root
// is a folder whose "objects" folder holds a name key). They live on the
// shared-memory file system, outside the root: killed or stopped programs
// leave them there, and once the root and its key are gone nothing would
// ever remove them. Call before the roots go.
void RemoveNamedObjectsBelow(const std::filesystem::path& top);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

// Runs `command` through /bin/sh as a ChildProcess (support/child_process.h)
// and waits for it, at most kCommandTimeoutMs; returns its exit status, -1
// when it could not run or did not end. Its standard output goes to `out`
// when given.
inline constexpr std::chrono::milliseconds kCommandTimeoutMs{300000};
int RunCommand(const std::string& command, std::string* out = nullptr);

// The full path of the program `name` on the search path; empty when none.
std::string InstalledProgram(const std::string& name);

}  // namespace test_support
