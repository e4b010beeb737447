// pelrin_test_product: what the installer's hand-over and environment-check
// watcher need of the product's main program "Pelrin.exe", and nothing more.
//
// It records, one JSON object per line, its start (process id, user id,
// working folder, the arguments and the command line as the environment
// shows it), every message
// 32006 that reaches it and every query 1 it answers. It joins the messaging
// layer as client type 10020 ("dAdUzorodo") and answers query 1 with the
// next of its scripted replies. It runs until SIGTERM or SIGINT, or until its
// lifetime ends.
//
// Settings (environment variables):
//   PELRIN_TEST_PRODUCT_RECORD       host path of the record file; default
//                                    <user temp>\Velmora\Pelrin\pelrin_test_product.jsonl
//   PELRIN_TEST_PRODUCT_IPC          "0": never joins the messaging layer (a
//                                    product that refuses every message)
//   PELRIN_TEST_PRODUCT_STORE_STATE  JSON array of the replies to query 1, in
//                                    order, the last one repeated; default
//                                    [{"state":true,"webview_loaded":true}]
//   PELRIN_TEST_PRODUCT_ENV_CHECK_MS sends message 50005 {"result":1} (the
//                                    environment check started) to the
//                                    installer (10008) this often; default never
//   PELRIN_TEST_PRODUCT_LIFETIME_MS  ends after this long; default never
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/install_paths.h"
#include "base/multi_inst.h"
#include "base/text_convert.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_send.h"
#include "platform/command_line.h"
#include "platform/json_input.h"
#include "platform/paths.h"

namespace {

constexpr auto kLoopSliceMs = std::chrono::milliseconds(50);
constexpr int32_t kEnvCheckStarted = 1;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::filesystem::path RecordPath() {
  const std::string given = Setting("PELRIN_TEST_PRODUCT_RECORD");
  if (!given.empty()) return given;
  const WString windows =
      base::JoinPath(MultiInst::Instance().GetTempDir(TempFolder::kProduct), u"pelrin_test_product.jsonl");
  return platform::ToHostPath(windows).value_or(std::filesystem::path("pelrin_test_product.jsonl"));
}

// Appends one line; whole lines from several processes do not mix.
void Record(const std::filesystem::path& file, const nlohmann::json& entry) {
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

// The scripted replies to query 1, handed out in order.
class StoreStateScript {
 public:
  explicit StoreStateScript(nlohmann::json replies) : replies_(std::move(replies)) {
    if (!replies_.is_array() || replies_.empty()) {
      replies_ = nlohmann::json::array({{{"state", true}, {"webview_loaded", true}}});
    }
  }
  nlohmann::json Next() {
    std::lock_guard lock(mutex_);
    const size_t index = std::min(next_, replies_.size() - 1);
    ++next_;
    return replies_[index];
  }

 private:
  std::mutex mutex_;
  nlohmann::json replies_;
  size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  MultiInst::Instance().Init(u"Pelrin");
  const std::filesystem::path record = RecordPath();

  std::vector<WString> args;
  nlohmann::json arg_texts = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) {
    args.push_back(Utf8ToWide(argv[i]));
    arg_texts.push_back(argv[i]);
  }
  std::error_code cwd_error;
  const std::string cwd = std::filesystem::current_path(cwd_error).string();
  Record(record, {{"event", "start"},
                  {"pid", getpid()},
                  {"uid", getuid()},
                  {"cwd", cwd},
                  {"argv", arg_texts},
                  {"command_line", WideToUtf8(platform::JoinCommandLine(args))}});

  const bool join_ipc = Setting("PELRIN_TEST_PRODUCT_IPC") != "0";
  const auto script = std::make_shared<StoreStateScript>(
      platform::ParseJsonOrDiscarded(Setting("PELRIN_TEST_PRODUCT_STORE_STATE")));
  IpcCenter& center = IpcCenter::Instance();
  if (join_ipc) {
    center.MsgHandler()->Register({ipc::kMsgLaunchProtocol, [record](std::shared_ptr<ipc::IpcPacket> packet) {
                                     Record(record, {{"event", "message"},
                                                     {"msg_id", packet->msg_id},
                                                     {"from", static_cast<int32_t>(packet->from)},
                                                     {"data", packet->data}});
                                     return true;
                                   }});
    center.QueryResponser()->Register({ipc::kQueryStoreState, [record, script](const nlohmann::json&) {
                                         nlohmann::json answer = script->Next();
                                         Record(record, {{"event", "query"},
                                                         {"query_id", ipc::kQueryStoreState},
                                                         {"answer", answer}});
                                         return answer;
                                       }});
    center.Init(ipc::ClientType::kDAdUzorodo);
    Record(record, {{"event", "joined"}, {"pid", getpid()}});
  }

  const long env_check_ms = std::atol(Setting("PELRIN_TEST_PRODUCT_ENV_CHECK_MS").c_str());
  const long lifetime_ms = std::atol(Setting("PELRIN_TEST_PRODUCT_LIFETIME_MS").c_str());
  const auto start = std::chrono::steady_clock::now();
  auto next_report = start;
  while (!g_stop) {
    const auto now = std::chrono::steady_clock::now();
    if (lifetime_ms > 0 && now - start >= std::chrono::milliseconds(lifetime_ms)) break;
    if (join_ipc && env_check_ms > 0 && now >= next_report) {
      auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kPelrinInstaller,
                                                     ipc::kMsgCheckEnvironmentResult,
                                                     nlohmann::json{{"result", kEnvCheckStarted}}, false);
      // The installer receives in the scope of its elevation, which this
      // program does not know.
      if (!IpcSend(packet, true)) (void)IpcSend(packet, false);
      next_report = now + std::chrono::milliseconds(env_check_ms);
    }
    std::this_thread::sleep_for(kLoopSliceMs);
  }
  if (join_ipc) center.Uninit();
  return 0;
}
