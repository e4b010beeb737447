// A 1 GiB download streams to disk: the client's memory stays flat. The
// backend runs as its own process so that only the client is measured.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

#include "support/proc_files.h"
#include "support/child_process.h"
#include "support/proc_files.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "web_client/curl_request.h"

// Freed memory that AddressSanitizer holds back to catch use after free would
// count as growth here; this binary measures the program's own memory only.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

constexpr uint64_t kFileBytes = 1ULL << 30;
// The warm-up is large enough that every buffer of a long transfer (TLS
// records, libcurl's and the allocator's) reaches its steady size before the
// baseline is taken: what grows after it grows with the download.
constexpr uint64_t kWarmBytes = 64ULL << 20;
constexpr long kAllowedGrowthKiB = 8 * 1024;

long RssKiB() {
  const std::string value = test_support::ProcessStatusField(getpid(), "VmRSS");
  return value.empty() ? -1 : std::stol(value);
}

// The backend program, serving "/huge.7z" and "/warm"; stopped at the end.
class BackendProcess {
 public:
  explicit BackendProcess(const std::filesystem::path& state)
      : child_(PELRIN_TEST_BACKEND_PROGRAM, {"--state-dir", state.string(), "--generated",
                                             "/huge.7z=" + std::to_string(kFileBytes), "--generated", "/warm=" + std::to_string(kWarmBytes)}) {
    if (!child_.started() || !test_support::WaitForFile(state / "port")) return;
    const std::string port = test_support::ReadFile(state / "port");
    if (!port.empty()) base_url_ = "https://127.0.0.1:" + std::to_string(std::stoi(port));
  }
  ~BackendProcess() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  const std::string& base_url() const { return base_url_; }

 private:
  test_support::ChildProcess child_;
  std::string base_url_;
};

TEST(LargeDownload, OneGibStaysWithinAFewMib) {
  test_support::TempDir state("backend");
  test_support::TempDir files("files");
  BackendProcess backend(state.path());
  ASSERT_FALSE(backend.base_url().empty());
  setenv("PELRIN_CA_FILE", (state.path() / "ca.pem").c_str(), 1);
  const auto target = files.path() / "huge.7z";
  const WString win_target = platform::ToWindowsPath(target);
  // One long request first, so one-time set-up (TLS, libcurl, buffers) is
  // not counted as growth.
  ASSERT_EQ(web_client::curl::DownloadToFile(backend.base_url() + "/warm", win_target, 0).http_code,
            200);

  const long baseline = RssKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      const long now = RssKiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  HttpResult r = web_client::curl::DownloadToFile(backend.base_url() + "/huge.7z", win_target, 0);
  done = true;
  sampler.join();

  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(std::filesystem::file_size(target), kFileBytes);
  EXPECT_LT(peak - baseline, kAllowedGrowthKiB) << "baseline " << baseline << " KiB, peak " << peak;
  std::filesystem::remove(target);
}

}  // namespace
