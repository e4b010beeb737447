// A second process for the messaging tests.
//
//   ipc_test_peer serve <client type> <stop file> <max lifetime ms>
//     joins the layer as <client type>, answers query 50001 and echoes
//     message 60100 back to the installer (10008) as message 60101, until
//     <stop file> exists or the lifetime ends; exits 0 after Uninit.
//     "<stop file>.ready" appears once it has joined.
//   ipc_test_peer record <client type> <stop file> <max lifetime ms> <msg id>
//     joins the layer as <client type> and appends the data of each message
//     <msg id> it receives as one line of JSON to "<stop file>.received",
//     until <stop file> exists or the lifetime ends; "<stop file>.ready"
//     appears once it has joined. It answers query 50001 with
//     {"pid": <its pid>, "data": <the question's data>}.
//   ipc_test_peer record <client type> <stop file> <max lifetime ms> <msg id> late
//     the same, in the installer's order: it joins first ("<stop file>.joined"
//     appears) and registers the handler only once "<stop file>.register"
//     exists; "<stop file>.ready" appears after that.
//   ipc_test_peer series <client type> <to> <msg id> <tag> <count> <out file> <go file>
//     joins the layer and sends messages {"s": <tag>, "n": i} to <to> at
//     random moments until <count> of them were queued, appending "i 1"
//     (queued) or "i 0" (refused) to <out file> after each send. After the
//     third queued one it waits until <go file> exists. Exits 0.
//   ipc_test_peer send <client type> <to> <msg id> <json data> [<stop file> <max lifetime ms>]
//     joins the layer as <client type>, sends one message to <to> and
//     leaves; exits 0 when the layer took it, 1 otherwise. With a stop file
//     it stays joined until the file exists or the lifetime ends: a large
//     message's chunk storage lives only while a process has it open, and a
//     receiver that never had it open would find it gone with its sender;
//     "<stop file>.sent" appears once the message is in the receiver's queue.
//   ipc_test_peer query <client type> <to> <query id> <json data> <timeout ms> <answer file>
//     joins the layer, asks the query and writes the answer's JSON text to
//     <answer file> (host path), or "no answer <error>"; exits 0.
//   ipc_test_peer stats <client type> <cost us> <count>
//     joins the layer, counts <count> receipts of (10020 -> 10011, 50002)
//     with that cost, and leaves again, which saves the statistics.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "ipc/ipc_center.h"
#include "ipc/ipc_msg_handler.h"
#include "ipc/ipc_query.h"
#include "ipc/ipc_send.h"
#include "ipc/ipc_statistics.h"
#include "ipc/testing_settings.h"

namespace {

constexpr int32_t kEchoRequest = 60100;
constexpr int32_t kEchoReply = 60101;

int Serve(ipc::ClientType own, const std::filesystem::path& stop_file, long lifetime_ms) {
  IpcCenter& center = IpcCenter::Instance();
  center.QueryResponser()->Register(
      {ipc::kQueryStopDownload, [](const nlohmann::json& request) {
         return nlohmann::json{{"stopped", true},
                               {"channel_id", request.at("channel_id")},
                               {"pid", getpid()}};
       }});
  center.MsgHandler()->Register({kEchoRequest, [](std::shared_ptr<ipc::IpcPacket> packet) {
                                   auto reply = std::make_shared<ipc::IpcPacket>(
                                       packet->from, kEchoReply,
                                       nlohmann::json{{"pid", getpid()}, {"data", packet->data}},
                                       false);
                                   return IpcSend(reply, std::nullopt);
                                 }});
  center.Init(own);
  std::ofstream(stop_file.string() + ".ready") << getpid();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (!std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  center.Uninit();
  return 0;
}

// Waits until `file` exists or `end` passes; true when it exists.
bool WaitForFileUntil(const std::filesystem::path& file, std::chrono::steady_clock::time_point end) {
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int Record(ipc::ClientType own, const std::filesystem::path& stop_file, long lifetime_ms, int32_t msg_id,
           bool late) {
  IpcCenter& center = IpcCenter::Instance();
  static std::mutex file_mutex;
  const std::string received = stop_file.string() + ".received";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  auto register_handler = [&] {
    center.MsgHandler()->Register({msg_id, [received](std::shared_ptr<ipc::IpcPacket> packet) {
                                     std::lock_guard lock(file_mutex);
                                     std::ofstream(received, std::ios::app) << packet->data.dump() << '\n';
                                     return true;
                                   }});
  };
  if (!late) register_handler();
  center.QueryResponser()->Register({ipc::kQueryStopDownload, [](const nlohmann::json& request) {
                                       return nlohmann::json{{"pid", getpid()}, {"data", request}};
                                     }});
  center.Init(own);
  if (late) {
    std::ofstream(stop_file.string() + ".joined") << getpid();
    (void)WaitForFileUntil(stop_file.string() + ".register", end);
    register_handler();
  }
  std::ofstream(stop_file.string() + ".ready") << getpid();
  (void)WaitForFileUntil(stop_file, end);
  center.Uninit();
  return 0;
}

// The longest pause between two sends of a series.
constexpr long kSeriesMaxPauseUs = 3000;
// A series waits for its go file at most this long.
constexpr auto kSeriesGoWait = std::chrono::minutes(2);
// A series gives up after this many refused sends in a row (no receiver).
constexpr int kSeriesMaxRefusedInARow = 20000;

int Series(ipc::ClientType own, ipc::ClientType to, int32_t msg_id, int tag, int count,
           const std::filesystem::path& out_file, const std::filesystem::path& go_file) {
  IpcCenter& center = IpcCenter::Instance();
  center.Init(own);
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::ofstream out(out_file, std::ios::app);
  int queued = 0;
  int refused_in_a_row = 0;
  for (int n = 0; queued < count && refused_in_a_row < kSeriesMaxRefusedInARow; ++n) {
    auto packet = std::make_shared<ipc::IpcPacket>(to, msg_id, nlohmann::json{{"s", tag}, {"n", n}}, false);
    const bool sent = IpcSend(packet, std::nullopt);
    out << n << ' ' << (sent ? 1 : 0) << std::endl;
    refused_in_a_row = sent ? 0 : refused_in_a_row + 1;
    if (sent && ++queued == 3) (void)WaitForFileUntil(go_file, std::chrono::steady_clock::now() + kSeriesGoWait);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % kSeriesMaxPauseUs));
  }
  center.Uninit();
  return queued == count ? 0 : 1;
}

int Stats(ipc::ClientType own, int64_t cost_us, int count) {
  IpcCenter& center = IpcCenter::Instance();
  center.Init(own);
  for (int i = 0; i < count; ++i) {
    center.QualityMonitor()->CountReceipt(
        {ipc::ClientType::kDAdUzorodo, ipc::ClientType::kPelrinInstallerDownloader,
         ipc::kMsgInstallCtrl},
        cost_us);
  }
  center.Uninit();
  return 0;
}

int Send(ipc::ClientType own, ipc::ClientType to, int32_t msg_id, const std::string& data,
         const std::filesystem::path& stop_file = {}, long lifetime_ms = 0) {
  IpcCenter& center = IpcCenter::Instance();
  center.Init(own);
  auto packet = std::make_shared<ipc::IpcPacket>(to, msg_id, nlohmann::json::parse(data), false);
  const bool sent = IpcSend(packet, std::nullopt);
  if (sent && !stop_file.empty()) std::ofstream(stop_file.string() + ".sent") << "sent";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (!stop_file.empty() && !std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  center.Uninit();
  return sent ? 0 : 1;
}

int Query(ipc::ClientType own, ipc::ClientType to, int32_t query_id, const std::string& data, uint64_t timeout_ms,
          const std::filesystem::path& answer_file) {
  IpcCenter& center = IpcCenter::Instance();
  center.Init(own);
  IpcQueryResult result =
      IpcQuery(to, static_cast<ipc::QueryId>(query_id), nlohmann::json::parse(data), timeout_ms);
  center.Uninit();
  const std::string text =
      result.error == kIpcQueryOk ? result.response.dump() : "no answer " + std::to_string(result.error);
  const std::filesystem::path part = answer_file.string() + ".part";
  std::ofstream(part) << text;
  std::filesystem::rename(part, answer_file);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ipc::ApplyTestingSettings();
  MultiInst::Instance().Init(u"Pelrin");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) {
    return Serve(static_cast<ipc::ClientType>(std::atoi(argv[2])), argv[3], std::atol(argv[4]));
  }
  if (mode == "record" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "late"))) {
    return Record(static_cast<ipc::ClientType>(std::atoi(argv[2])), argv[3], std::atol(argv[4]), std::atoi(argv[5]),
                  argc == 7);
  }
  if (mode == "series" && argc == 9) {
    return Series(static_cast<ipc::ClientType>(std::atoi(argv[2])), static_cast<ipc::ClientType>(std::atoi(argv[3])),
                  std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), argv[7], argv[8]);
  }
  if (mode == "send" && argc == 6) {
    return Send(static_cast<ipc::ClientType>(std::atoi(argv[2])), static_cast<ipc::ClientType>(std::atoi(argv[3])),
                std::atoi(argv[4]), argv[5]);
  }
  if (mode == "send" && argc == 8) {
    return Send(static_cast<ipc::ClientType>(std::atoi(argv[2])), static_cast<ipc::ClientType>(std::atoi(argv[3])),
                std::atoi(argv[4]), argv[5], argv[6], std::atol(argv[7]));
  }
  if (mode == "query" && argc == 8) {
    return Query(static_cast<ipc::ClientType>(std::atoi(argv[2])), static_cast<ipc::ClientType>(std::atoi(argv[3])),
                 std::atoi(argv[4]), argv[5], std::strtoull(argv[6], nullptr, 10), argv[7]);
  }
  if (mode == "stats" && argc == 5) {
    return Stats(static_cast<ipc::ClientType>(std::atoi(argv[2])), std::atoll(argv[3]),
                 std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: ipc_test_peer serve|record|series|send|query|stats ...\n");
  return 2;
}
