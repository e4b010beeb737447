#pragma once
// The sanitizer reports of child processes, read back by the test that
// started them: a report can race with the child's own end (another thread's
// exit), so the child's exit status alone does not tell that none came.
//
// While a SanitizerLogs lives, the ASan and UBSan reports of children
// started go to files "sanitizer.<pid>" in its folder (log_path added to
// ASAN_OPTIONS and UBSAN_OPTIONS, which it restores at its end).
// SanitizerReports reads them. One thread owns an instance; it changes this
// process's environment, so no other thread may start children meanwhile.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class SanitizerLogs {
 public:
  explicit SanitizerLogs(const std::filesystem::path& folder);
  ~SanitizerLogs();
  SanitizerLogs(const SanitizerLogs&) = delete;
  SanitizerLogs& operator=(const SanitizerLogs&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The reports in `folder` that tell of a fault (not the leak checker's list
// of suppressions used); empty when none.
std::string SanitizerReports(const std::filesystem::path& folder);

}  // namespace test_support
