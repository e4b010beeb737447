/*
 * Checks the process-wide objects set up at start-up: fixed lookup tables, the upload worker
 * count, proxy variables removed from the environment with one URL kept, the empty initial state
 * of the reporting objects, and the shared CPU sampler cache. The proxy test runs the separate
 * probe program in a child process, so its start-up code runs fresh with a chosen environment.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "global_config/analytics_defaults.h"
#include "global_config/shared_caches.h"
#include "global_config/startup_tables.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

TEST(StartupTables, Contents) {
  EXPECT_EQ(AppStateEventNames.size(), 19u);
  EXPECT_EQ(AppStateEventNames.at("INIT"), "app_download_start");
  EXPECT_EQ(AppStateEventNames.at("UnInstallError"), "app_uninstall_error");
  EXPECT_FALSE(AppStateEventNames.contains("init")) << "states compare exactly";
  EXPECT_EQ(SecuritySoftwareWeights.size(), 5u);
  EXPECT_EQ(SecuritySoftwareWeights.at(u"霁原"), 10000);
  EXPECT_EQ(SecuritySoftwareWeights.at(u"Tarvik"), 10);
}

TEST(StartupTables, UploadWorkerCount) {
  // The count is clamped to 2..4: 0, 1 and 2 CPUs give 2, 3 gives 3, and 64 gives 4. The 0 case
  // covers hardware_concurrency reporting nothing.
  const std::pair<unsigned, std::uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {64, 4}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(UploadWorkerCountFor(cpus), workers) << cpus;
  EXPECT_EQ(UploadWorkerCount, UploadWorkerCountFor(std::thread::hardware_concurrency()));
}

TEST(StartupTables, ProxyVariablesAreGoneForTheProgramAndItsChildren) {
  struct Case {
    const char* env;
    const char* kept;
  } cases[] = {
      {"http_proxy=http://127.0.0.1:3128 HTTPS_PROXY=http://127.0.0.1:8443", "http://127.0.0.1:8443"},
      {"HTTP_PROXY=http://u:p@proxy:8080 https_proxy=", "http://u:p@proxy:8080"},
      {"", ""},
  };
  // env -u clears all four names first, so only c.env reaches the probe. Output of just the kept
  // line means no variable was left for the probe or its child. The first case picks the https
  // value over the http one, and the second passes over an empty https_proxy for HTTP_PROXY.
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(test_support::RunCommand(
                  std::string("env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY ") + c.env + " " +
                      PROXY_PROBE,
                  &out),
              0);
    EXPECT_EQ(out, std::string("kept=") + c.kept + "\n") << c.env;
  }
}

TEST(StartupTables, EmptyStateOfTheReportingObjects) {
  EXPECT_TRUE(CommonParams.empty());
  EXPECT_TRUE(CommonParamGetters.empty());
  EXPECT_EQ(UploadWorkerPool.workers, nullptr);
  EXPECT_FALSE(UploadWorkerPool.running);
  EXPECT_FALSE(ReportLogFile.stream.is_open());
  EXPECT_TRUE(CachedDeviceIdentity.empty());
  ASSERT_NE(ZorpaDll, nullptr);
  EXPECT_FALSE(ZorpaDll->initialised);
  EXPECT_EQ(ZorpaDll->module, nullptr);
  for (std::size_t i = 0; i < ZorpaDllState::kIdentityBytes; ++i) EXPECT_EQ(ZorpaDll->identity[i], 0) << i;
}

TEST(StartupTables, SharedCachesStartEmptyAndKeepWhatTheirUsersPut) {
  {
    // The lock is held as the cache's users would hold it. The entry stays in this global map
    // after the block, so later tests in the same binary will see pid 42.
    std::lock_guard lock(ProcessCpuSamplers.mutex);
    EXPECT_TRUE(ProcessCpuSamplers.samplers.empty());
    ProcessCpuSamplers.samplers.emplace(42u, std::make_unique<ProcessCpuUsage>(42u));
  }
  EXPECT_EQ(ProcessCpuSamplers.samplers.at(42u)->pid, 42u);
}

TEST(StartupTables, Base64Alphabet) {
  // A suffix of "+/" marks the standard alphabet, not the URL-safe one.
  EXPECT_EQ(std::string(kBase64Alphabet).size(), 64u);
  EXPECT_EQ(std::string(kBase64Alphabet).substr(62), "+/");
}
