#pragma once
// A small disk that fills up: a tmpfs of a given size mounted for the life
// of the object on a fresh folder (removed afterwards) or on a folder the
// test names, such as one inside a Windows environment (then left empty).
// Mounting needs root; without it (or where the kernel refuses) nothing is
// mounted and skip_reason() tells why, for GTEST_SKIP.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::uint64_t size_bytes);
  // Mounts on `mount_point`, created when missing.
  SmallTmpfs(std::uint64_t size_bytes, const std::filesystem::path& mount_point);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }
  // The mount point (a fresh, empty folder when mounted).
  [[nodiscard]] const std::filesystem::path& path() const { return mount_point_; }

 private:
  void Mount(std::uint64_t size_bytes);

  TempDir folder_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace test_support
