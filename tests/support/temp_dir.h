#pragma once
// Temporary folders for tests. Each test case runs in its own environment
// root (see test_main.cpp); TempDir gives a test further scratch folders.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
// Every process of those roots ends first (see EndProcessesOf): one that
// outlived the removal would make its folder anew.
void RemoveNamedObjectsBelow(const std::filesystem::path& top);

// How long processes of a folder that is going away get to end on their own
// (a product the test stopped), and then after SIGKILL.
inline constexpr std::chrono::milliseconds kProcessesEndOnTheirOwnMs{2000};
inline constexpr std::chrono::milliseconds kProcessesEndAfterKillMs{30000};

// Ends the processes other than the caller that belong to `top`: that run
// in it, started with their environment root (PELRIN_WINROOT, or HOME) in
// it, or have a file of it or of one of `folders` open. They get
// kProcessesEndOnTheirOwnMs, then SIGKILL. Leaves every other process alone.
// Any thread.
void EndProcessesOf(const std::filesystem::path& top, const std::vector<std::filesystem::path>& folders);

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
