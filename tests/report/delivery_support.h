#pragma once
// What the delivery tests share: an SDK configured for the TCP uploader and
// the request store in a scratch folder, its log in that folder, the test
// backend's collector, and the sqlite3 tool's view of the store.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "report/storage.h"
#include "report/transport_mgr.h"
#include "report/utils/vireloutils.h"
#include "report/utils/log/log.h"
#include "report/virelo_config.h"
#include "report/virelo_request.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "test_backend/collector.h"

namespace delivery_test {

inline const std::string kPrivateKeyFile =
    std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem";

inline std::string PrivateKey() { return test_support::ReadFile(kPrivateKeyFile); }

// Configures the SDK (debug mode: the log is on, the debug key is the key)
// with its store in `folder`.
inline void ConfigureSdk(const std::filesystem::path& folder, std::int32_t uninit_wait_ms = 2000,
                         bool use_storage = true) {
  Virelo::Logger::SetFolderForTesting(folder);
  VireloConfig config;
  config.app_key = "K7QW2ZP9XRV4MT8D";
  config.debug = true;
  config.upload_mode = 1;
  config.use_storage = use_storage;
  config.db_dir = report::Utf16ToUtf8(platform::ToWindowsPath(folder).c_str(), -1);
  config.uninit_wait_ms = uninit_wait_ms;
  report::StoreVireloConfig(config);
}

// The store file of the configured SDK.
inline std::filesystem::path DbFile() {
  const VireloConfig& config = report::StoredVireloConfig();
  return RequestStorage::DbFilePath(config.db_dir, config.app_key);
}

inline void PointAtCollector(int port) {
  setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

// What VireloClient::Report does with an event once its parameters are
// made: a request, handed to the transport when it encoded.
inline bool ReportEvent(const std::string& code, report::EventParams params, std::int64_t event_time = 1700000000000) {
  params["event_time"] = std::to_string(event_time);
  params["report_count"] = "0";
  auto request = MakeVireloRequest(code, params);
  if (request->encoded.empty()) return false;
  request->event_time = event_time;
  TransportMgr::GetInstance().AddRequest(request);
  return true;
}

// Runs the sqlite3 tool on the store; its output, without the last newline.
inline std::string Sql(const std::filesystem::path& db, const std::string& statement) {
  std::string out;
  const int rc = test_support::RunCommand("sqlite3 '" + db.string() + "' \"" + statement + "\"", &out);
  if (rc != 0) return "sqlite3 failed: " + std::to_string(rc);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Another process holding the store locked: the sqlite3 tool in a
// transaction begun with BEGIN EXCLUSIVE, from construction (once locked()
// is true) until Release or the object's end.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& db)
      : release_(db.string() + ".release"),
        tool_("/bin/sh",
              {"-c", "{ echo 'BEGIN EXCLUSIVE;'; echo \"SELECT 'locked';\"; while [ ! -e '" + release_.string() +
                         "' ]; do sleep 0.05; done; echo 'COMMIT;'; } | sqlite3 -cmd '.timeout 30000' '" +
                         db.string() + "'"},
              test_support::ChildProcess::Output::kCapture),
        locked_(tool_.ReadLine() == "locked") {}
  ~StoreLock() { Release(); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  bool locked() const { return locked_; }
  // Commits and ends the tool; true when it ended well.
  bool Release() {
    if (released_) return true;
    released_ = true;
    test_support::WriteFile(release_, "1");
    const bool ended = tool_.Wait() == 0;
    std::filesystem::remove(release_);
    return ended;
  }

 private:
  std::filesystem::path release_;
  test_support::ChildProcess tool_;
  bool locked_;
  bool released_ = false;
};

// The value of `key` among a collected event's parameters ("" when absent).
inline std::string Param(const test_backend::CollectedEvent& event, const std::string& key) {
  for (const auto& [k, v] : event.params) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace delivery_test
