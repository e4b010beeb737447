// Control messages from several sibling processes to one receiver at random
// moments: while the receiver starts and has not registered its handler yet
// (the installer joins the layer at start-up and registers its control
// handlers only with its window or host), and while one sender is killed in
// the middle of writing a message. Every message a sender was told is
// queued arrives exactly once; a refused one never arrives.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_client_type.h"
#include "ipc/ipc_ids.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using ipc::ClientType;
using test_support::ChildProcess;
using MessageKey = std::pair<int, int>;  // sender tag, number

// The siblings, each a client type of its own; the first one is killed.
constexpr ClientType kSenderTypes[] = {ClientType::kDAdUzorodo, ClientType::kZUrOriroreru,
                                       ClientType::kGameService, ClientType::kKivoralMcp};
constexpr int kQueuedPerSender = 60;
// The killed sender stops itself while writing its piece number
// kKilledSenderStopPiece; it is killed there.
constexpr char kKilledSenderStopPiece[] = "20";
// Generous: sanitized processes start slowly on a loaded machine.
constexpr auto kSeriesWait = std::chrono::minutes(3);
constexpr char kReceiverLifetimeMs[] = "600000";

std::string Type(ClientType type) { return std::to_string(static_cast<int>(type)); }

// What a series sender wrote so far: the numbers it sent, queued or not.
struct SenderLog {
  std::set<int> queued;
  std::set<int> refused;
};
SenderLog ReadSenderLog(const std::filesystem::path& file) {
  SenderLog log;
  std::istringstream in(test_support::ReadFile(file));
  int n = 0, ok = 0;
  while (in >> n >> ok) (ok != 0 ? log.queued : log.refused).insert(n);
  return log;
}

// How often each message reached the receiver's handler; lines cut short
// by a write in progress are passed over.
std::map<MessageKey, int> ReadReceived(const std::filesystem::path& file) {
  std::map<MessageKey, int> got;
  std::istringstream in(test_support::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("s") && j.contains("n")) ++got[{j["s"].get<int>(), j["n"].get<int>()}];
  }
  return got;
}

TEST(IpcSeries, EveryQueuedMessageArrivesOnce) {
  test_support::TempDir dir("ipc-series");
  const std::filesystem::path stop = dir.path() / "stop";
  const std::filesystem::path go = dir.path() / "go";
  const std::string received = stop.string() + ".received";
  const std::string msg_id = std::to_string(ipc::kMsgInstallCtrl);
  const std::string to = Type(ClientType::kPelrinInstaller);

  std::vector<std::filesystem::path> logs;
  std::vector<std::unique_ptr<ChildProcess>> senders;
  for (std::size_t i = 0; i < std::size(kSenderTypes); ++i) {
    logs.push_back(dir.path() / ("sender" + std::to_string(i)));
    if (i == 0) setenv("PELRIN_TESTING_SHM_STOP_WRITING", kKilledSenderStopPiece, 1);
    senders.push_back(std::make_unique<ChildProcess>(
        PELRIN_IPC_TEST_PEER,
        std::vector<std::string>{"series", Type(kSenderTypes[i]), to, msg_id, std::to_string(i),
                                 std::to_string(kQueuedPerSender), logs.back().string(), go.string()}));
    unsetenv("PELRIN_TESTING_SHM_STOP_WRITING");
    ASSERT_TRUE(senders.back()->started());
  }
  auto every_sender = [&](auto&& holds) {
    for (const auto& log : logs) {
      if (!holds(ReadSenderLog(log))) return false;
    }
    return true;
  };
  // The receiver starts while the senders already send (and are refused).
  ASSERT_TRUE(test_support::WaitFor([&] { return every_sender([](const SenderLog& l) { return !l.refused.empty(); }); },
                                    kSeriesWait));
  ChildProcess receiver(PELRIN_IPC_TEST_PEER, {"record", to, stop.string(), kReceiverLifetimeMs, msg_id, "late"});
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(test_support::WaitForFile(stop.string() + ".joined", kSeriesWait));
  // Each sender has had messages queued before the receiver has a handler.
  ASSERT_TRUE(test_support::WaitFor([&] { return every_sender([](const SenderLog& l) { return l.queued.size() >= 3; }); },
                                    kSeriesWait));
  test_support::WriteFile(stop.string() + ".register", "");
  ASSERT_TRUE(test_support::WaitForFile(stop.string() + ".ready", kSeriesWait));
  test_support::WriteFile(go, "");

  ASSERT_TRUE(test_support::WaitFor([&] { return test_support::IsStopped(senders[0]->pid()); }, kSeriesWait));
  senders[0]->Kill();
  for (std::size_t i = 1; i < senders.size(); ++i) EXPECT_EQ(senders[i]->Wait(kSeriesWait), 0) << "sender " << i;

  std::vector<SenderLog> sent;
  std::set<MessageKey> queued;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    sent.push_back(ReadSenderLog(logs[i]));
    for (const int n : sent.back().queued) queued.insert({static_cast<int>(i), n});
  }
  auto missing = [&] {
    const auto got = ReadReceived(received);
    std::vector<MessageKey> out;
    for (const MessageKey& key : queued) {
      if (got.find(key) == got.end()) out.push_back(key);
    }
    return out;
  };
  const bool all_arrived = test_support::WaitFor([&] { return missing().empty(); }, kSeriesWait);
  test_support::WriteFile(stop, "");
  EXPECT_EQ(receiver.Wait(kSeriesWait), 0);
  for (const MessageKey& key : missing()) ADD_FAILURE() << "queued, never received: sender " << key.first << " #" << key.second;
  EXPECT_TRUE(all_arrived);

  long refused = 0;
  for (const SenderLog& log : sent) refused += static_cast<long>(log.refused.size());
  const auto got = ReadReceived(received);
  long deliveries = 0;
  for (const auto& [key, times] : got) {
    deliveries += times;
    EXPECT_EQ(times, 1) << "sender " << key.first << " #" << key.second;
    ASSERT_GE(key.first, 0);
    ASSERT_LT(key.first, static_cast<int>(sent.size()));
    const SenderLog& log = sent[static_cast<std::size_t>(key.first)];
    // The killed sender may die between its send and its note of it.
    const bool unnoted = key.first == 0 && log.queued.count(key.second) == 0 && log.refused.count(key.second) == 0;
    EXPECT_TRUE(log.queued.count(key.second) == 1 || unnoted)
        << "received, but its sender was told it was refused: sender " << key.first << " #" << key.second;
  }
  std::printf("series: %zu queued, %ld refused, %ld deliveries of %zu messages\n", queued.size(), refused,
              deliveries, got.size());
}

}  // namespace
