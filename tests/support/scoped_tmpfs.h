#pragma once
// A small tmpfs mounted over a folder for the life of the object: a disk that
// runs full after a few bytes. Mounting needs root (CAP_SYS_ADMIN); without
// it `mounted()` is false and the folder is left as it was, so a test can
// skip. The mount is detached again in the destructor.
#include <cstddef>
#include <filesystem>
#include <string>

namespace test_support {

class ScopedTmpfs {
 public:
  // `folder` must exist; `bytes` is rounded up to whole pages by the kernel.
  ScopedTmpfs(const std::filesystem::path& folder, std::size_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  // Why the mount failed (the system's message), for the skip.
  [[nodiscard]] const std::string& error() const { return error_; }
  // Fills the file system with the file "filler" until a write fails with
  // no space left; true when it ended that way.
  bool FillUp() const;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace test_support
