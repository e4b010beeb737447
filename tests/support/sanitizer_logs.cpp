/*
 * Points the ASan and UBSan reports of child processes at files in a folder while an instance
 * lives, restores both variables at its end, and gathers the files that tell of a fault.
 */
#include "support/sanitizer_logs.h"

#include <cstdlib>

#include "support/temp_dir.h"

namespace test_support {

SanitizerLogs::SanitizerLogs(const std::filesystem::path& folder) {
  const std::string prefix = (folder / "sanitizer").string();
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old == nullptr ? std::optional<std::string>() : std::string(old));
    // A non-empty old value keeps its options, with log_path added after a colon: detect_leaks=0
    // and folder /t give detect_leaks=0:log_path=/t/sanitizer.
    const std::string options = (old == nullptr || *old == '\0' ? "" : std::string(old) + ":") + "log_path=" + prefix;
    setenv(name, options.c_str(), 1);
  }
}

SanitizerLogs::~SanitizerLogs() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

std::string SanitizerReports(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  // A missing folder sets ec and yields no entries, so the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string report = ReadFile(entry.path());
    if (report.find("ERROR:") != std::string::npos || report.find("runtime error") != std::string::npos) {
      text += report;
    }
  }
  return text;
}

}  // namespace test_support
