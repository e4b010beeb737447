#pragma once
// A further drive of the test's Windows environment: drive `letter` leads to
// a fresh scratch folder for the life of the object; afterwards the drive and
// the folder are gone.
#include <filesystem>

#include "platform/wide.h"
#include "support/temp_dir.h"

namespace test_support {

class ScopedDrive {
 public:
  // `letter` is a drive letter the environment does not have yet (any case).
  explicit ScopedDrive(char letter);
  ~ScopedDrive();
  ScopedDrive(const ScopedDrive&) = delete;
  ScopedDrive& operator=(const ScopedDrive&) = delete;

  // The host folder behind the drive.
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  // "X:\", upper case.
  [[nodiscard]] WString root() const;

 private:
  char letter_;
  TempDir folder_;
  std::filesystem::path link_;
};

}  // namespace test_support
