// The analytics SDK keeps process-wide state that a test process of its own
// starts without: the transport runs once per process, the log starts once
// (in the folder of its first test) and ends for good at its tear-down, the
// counter cache remembers values and fixes its files' paths (and the
// counter files stay in the environment's application data), the stored
// configuration and the log's switches stay as the last test left them,
// and so do the transport's timing and the collector setting. After each
// test all of it is put back as a new process has it, so that the tests of
// this binary also run in one process, in any order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"

#include "report/transport_mgr.h"
#include "report/utils/vireloutils.h"
#include "report/virelo_client.h"

namespace {

constexpr char kCollectorSetting[] = "PELRIN_COLLECTOR";
// The folders of the counter files under the roaming application data.
constexpr const char16_t* kCounterFolders[] = {u"Velmora\\VireloConfig", u"Velmora\\RyConfig"};

void RemoveCounterFiles() {
  WString app_data = report::GetRoamingAppDataDir();
  report::AddTrailingBackslash(app_data);
  for (const char16_t* folder : kCounterFolders) {
    const auto host = platform::ToHostPath(WStringView(app_data + folder));
    std::error_code ec;
    if (host) std::filesystem::remove_all(*host, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

class SdkProcessStateRestorer : public testing::EmptyTestEventListener {
 public:
  SdkProcessStateRestorer() {
    if (const char* value = std::getenv(kCollectorSetting)) collector_ = value;
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    // A test that failed between Start and Stop leaves the transport running.
    if (!VireloClient::ResetForTesting()) {
      ADD_FAILURE() << "the transport or the SDK log of " << test.name() << " did not end";
    }
    TransportMgr::SetTimingForTesting(std::chrono::milliseconds(TransportMgr::kCycleMs),
                                      std::chrono::milliseconds(TransportMgr::kReloadIntervalMs));
    RemoveCounterFiles();
    if (collector_) {
      setenv(kCollectorSetting, collector_->c_str(), 1);
    } else {
      unsetenv(kCollectorSetting);
    }
  }

 private:
  std::optional<std::string> collector_;
};

const bool kRestorerAdded = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SdkProcessStateRestorer());
  return true;
}();

}  // namespace
