// Channel behaviour across processes: every test starts shm_peer helpers
// in the same environment root.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ipc/shm_channel.h"
#include "ipc/shm_chunk_storage.h"
#include "ipc/shm_layout.h"
#include "platform/named_object.h"
#include "shm_fresh_storages.h"
#include "shm_test_message.h"
#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/wait_for.h"

namespace {
using namespace ipc;
using test_support::ChildProcess;
using namespace ipc::shm_layout;
using shm_test::RawView;

std::vector<std::string> ObjectsOfThisEnvironment() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(platform::ObjectFolder(), ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ShmChannelProcesses : public shm_test::FreshChunkStorages {};

std::unique_ptr<ChildProcess> StartPeer(const std::vector<std::string>& args,
                                       const std::string& ready) {
  auto peer = std::make_unique<ChildProcess>(SHM_PEER_PATH, args, ChildProcess::Output::kCapture);
  auto line = peer->ReadLine();
  EXPECT_EQ(line, ready);
  return peer;
}

TEST_F(ShmChannelProcesses, TwoReceiversGetEveryMessageInOrder) {
  constexpr std::size_t kSizes[] = {10, 64, 65, 200000, 65 /* cut, see below */, 1};
  auto r1 = StartPeer({"recv", "bcast", "6"}, "connected");
  auto r2 = StartPeer({"recv", "bcast", "6"}, "connected");
  auto sender = ShmChannel::Open("bcast", false);
  ASSERT_TRUE(sender->Connect(false));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    std::optional<shm_test::AllChunksHeld> taken;
    if (i == 4) {  // no chunk free: the message travels in 64-byte pieces
      taken.emplace(kSizes[i]);
      // The receivers let go of message 2's chunk once they have read it.
      ASSERT_TRUE(test_support::WaitFor([&] { return taken->TakeFreed() == kChunkCount; }));
    }
    const auto msg = shm_test::Pattern(kSizes[i], static_cast<unsigned>(i));
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 1000));
    expected.push_back(shm_test::Digest(msg.data(), msg.size()));
  }
  for (auto* peer : {r1.get(), r2.get()}) {
    for (const auto& want : expected) EXPECT_EQ(peer->ReadLine(), want);
    EXPECT_EQ(peer->Wait(), 0);
  }
}

TEST_F(ShmChannelProcesses, ThirtyThirdReceiverIsRefused) {
  std::vector<std::unique_ptr<ShmChannel>> receivers;
  for (int i = 0; i < 32; ++i) {
    receivers.push_back(ShmChannel::Open("crowd", false));
    ASSERT_TRUE(receivers.back()->Connect(true)) << i;
  }
  auto late = StartPeer({"connect", "crowd"}, "connect 0");
  EXPECT_EQ(late->Wait(), 0);
  // The 32 keep working.
  auto sender = ShmChannel::Open("crowd", false);
  const char byte = 7;
  ASSERT_TRUE(sender->Send(&byte, 1, 0));
  for (auto& r : receivers) EXPECT_FALSE(r->Receive(0).empty());
  receivers[5]->Close();
  auto next = StartPeer({"connect", "crowd"}, "connect 1");
}

TEST_F(ShmChannelProcesses, StalledReceiverIsDroppedByForcePushOthersGoOn) {
  auto stalled = StartPeer({"stall", "slow"}, "connected");
  auto reader = ShmChannel::Open("slow", false);
  ASSERT_TRUE(reader->Connect(true));
  auto sender = ShmChannel::Open("slow", false);
  for (int i = 0; i < 600; ++i) {
    const auto msg = shm_test::Pattern(1 + i % 100, static_cast<unsigned>(i));
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0)) << i;
    ShmBuffer got = reader->Receive(1000);
    ASSERT_EQ(std::vector<std::uint8_t>(got.data(), got.data() + got.size()), msg) << i;
  }
  // Only the reader's bit is left in the connection mask.
  auto probe = ShmChannel::Open("slow", false);
  ASSERT_TRUE(probe->Connect(true));
  EXPECT_EQ(probe->receiver_id(), 1u);  // bit 0 was the stalled peer's
  stalled->Kill();  // before our channels close, so that we are their last users
}

TEST_F(ShmChannelProcesses, KilledPeersBlockNobodyAndLaterOpenRecovers) {
  {
    auto holder = StartPeer({"hold", "crash"}, "connected");
    auto reader = ShmChannel::Open("crash", false);
    ASSERT_TRUE(reader->Connect(true));
    auto sender = ShmChannel::Open("crash", false);
    const auto big = shm_test::Pattern(3000, 1);
    ASSERT_TRUE(sender->Send(big.data(), big.size(), 0));
    EXPECT_EQ(holder->ReadLine(), "holding 3000");
    ASSERT_FALSE(reader->Receive(1000).empty());
    // A peer dies holding the receivers' wake-up lock, another holding a
    // chunk and its receiver bit.
    auto locker = StartPeer({"lock", "crash"}, "locked");
    locker->Kill();
    holder->Kill();
    for (int i = 0; i < 400; ++i) {
      const auto msg = shm_test::Pattern(50 + i % 30, static_cast<unsigned>(i));
      ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 100)) << i;
      ShmBuffer got = reader->Receive(1000);
      ASSERT_EQ(std::vector<std::uint8_t>(got.data(), got.data() + got.size()), msg) << i;
    }
  }
  // Everybody is gone now; a new open starts from an empty queue.
  auto fresh = ShmChannel::Open("crash", false);
  ASSERT_TRUE(fresh->Connect(true));
  EXPECT_EQ(fresh->receiver_id(), 1u);
  auto sender = ShmChannel::Open("crash", false);
  const char byte = 3;
  ASSERT_TRUE(sender->Send(&byte, 1, 0));
  ShmBuffer got = fresh->Receive(0);
  ASSERT_EQ(got.size(), 1u);
}

TEST_F(ShmChannelProcesses, AllObjectsAreGoneAfterTheLastClose) {
  // What was there before the peers started may stay: the connection
  // counter, once an earlier test of this process opened a channel (it is
  // mapped for the process's life), and what peers killed by earlier tests
  // left (which the peers here may remove, as its last users).
  const std::vector<std::string> before = ObjectsOfThisEnvironment();
  {
    auto receiver = StartPeer({"recv", "gone", "2"}, "connected");
    auto sender = StartPeer({"send", "gone", "20", "5000"}, "ready");
    EXPECT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_TRUE(receiver->ReadLine().has_value());
    // The large message is dropped when the receiver comes to it after the
    // sender, its storage's last user, has ended: a time-out then.
    EXPECT_TRUE(receiver->ReadLine(std::chrono::milliseconds(30000)).has_value());
    EXPECT_NE(receiver->Wait(std::chrono::milliseconds(30000)), -1);
  }
  for (const std::string& name : ObjectsOfThisEnvironment()) {
    EXPECT_TRUE(std::binary_search(before.begin(), before.end(), name)) << name;
  }

  // Within this process only the process-wide counter and the chunk
  // storages outlive a closed channel.
  {
    auto ch = ShmChannel::Open("mine", false);
    auto other = ShmChannel::Open("mine", false);
    ASSERT_TRUE(ch->Connect(true));
    const auto big = shm_test::Pattern(300, 2);
    ASSERT_TRUE(other->Send(big.data(), big.size(), 0));
    ASSERT_FALSE(ch->Receive(0).empty());
  }
  for (const std::string& name : ObjectsOfThisEnvironment()) {
    EXPECT_TRUE(name.find("__CA_CONN__") != std::string::npos ||
                name.find("__CHUNK_INFO__") != std::string::npos)
        << name;
  }
}

}  // namespace

namespace {

// A receiver stopped while a sender sends a large message and goes away:
// the chunk storage goes with the sender (it was its last user), and comes
// back zero-filled when the receiver opens it. The message must then be
// dropped, never delivered as zeros.
TEST_F(ShmChannelProcesses, ChunkStorageGoneWithItsSenderIsNeverDeliveredAsZeros) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "sender killed" : "sender ended");
    const std::string name = killed ? "vanish_k" : "vanish_e";
    auto receiver = StartPeer({"recv", name, "2", "3000"}, "connected");
    ASSERT_EQ(kill(receiver->pid(), SIGSTOP), 0);
    auto sender = StartPeer({"send", name, "5000", "10"}, "ready");
    EXPECT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(sender->ReadLine(), "sent");
    if (killed) {
      sender->Kill();
    } else {
      EXPECT_EQ(sender->Wait(), 0);
    }
    ASSERT_EQ(kill(receiver->pid(), SIGCONT), 0);
    const std::string big = shm_test::Digest(shm_test::Pattern(5000, 0).data(), 5000);
    const std::string small = shm_test::Digest(shm_test::Pattern(10, 1).data(), 10);
    std::vector<std::string> lines;
    while (auto line = receiver->ReadLine(std::chrono::milliseconds(30000))) lines.push_back(*line);
    for (const std::string& line : lines) {
      // The channel's own diagnostics on standard output (an abandoned
      // mutex taken over, for one) are not messages.
      if (line.rfind("fail ", 0) == 0 || line.rfind("force_push", 0) == 0) continue;
      EXPECT_TRUE(line == big || line == small || line == "timeout") << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), small), lines.end());
  }
}

// A live process that keeps a waiter's lock mutex costs a sender and a
// receiver no more than their time-outs.
TEST_F(ShmChannelProcesses, LockHeldByALiveProcessDoesNotOutlastTheTimeOut) {
  auto receiver = ShmChannel::Open("hostile", false);
  ASSERT_TRUE(receiver->Connect(true));
  auto locker = StartPeer({"lock", "hostile"}, "locked");
  auto sender = ShmChannel::Open("hostile", false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto msg = shm_test::Pattern(100 + i, static_cast<unsigned>(i));
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 1000));
    ShmBuffer got = receiver->Receive(1000);
    EXPECT_EQ(std::vector<std::uint8_t>(got.data(), got.data() + got.size()), msg);
  }
  EXPECT_TRUE(receiver->Receive(300).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  locker->Kill();
}

// Recovery times for this process (the setter) and for the peers it starts
// (their setting), put back when the scope ends, however the test ends.
class ScopedRecoveryTimes {
 public:
  explicit ScopedRecoveryTimes(std::uint64_t ms) : setting_("PELRIN_TESTING_SHM_RECOVERY_MS", std::to_string(ms)) {
    SetShmRecoveryTimesForTesting({ms, ms});
  }
  ~ScopedRecoveryTimes() { SetShmRecoveryTimesForTesting(ShmRecoveryTimes{}); }
  ScopedRecoveryTimes(const ScopedRecoveryTimes&) = delete;
  ScopedRecoveryTimes& operator=(const ScopedRecoveryTimes&) = delete;

 private:
  test_support::ScopedSetting setting_;
};

std::vector<std::uint8_t> Bytes(const ShmBuffer& b) {
  return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

// A sender stopped (SIGSTOP) while writing a piece keeps its element for as
// long as it lives, far beyond the time a dead sender's claim may stand:
// when it resumes it finishes its own piece, and nothing stored meanwhile
// is overwritten or lost.
TEST_F(ShmChannelProcesses, SenderStoppedWhileWritingOverwritesNothingWhenItResumes) {
  const ScopedRecoveryTimes recovery(50);
  auto receiver = ShmChannel::Open("stopped", false);
  ASSERT_TRUE(receiver->Connect(true));
  // The writer ends right after its piece, and a chunk storage goes with its
  // last user: the receiver has the storage open beforehand, as one that
  // got a message of that size before would, or the piece comes too late.
  ASSERT_NE(FindStorage(0, 300), nullptr);
  auto writer = [] {
    const test_support::ScopedSetting stop_writing("PELRIN_TESTING_SHM_STOP_WRITING", "1");
    return StartPeer({"send", "stopped", "300"}, "ready");
  }();
  ASSERT_TRUE(test_support::WaitFor([&] { return test_support::IsStopped(writer->pid()); }));

  auto sender = ShmChannel::Open("stopped", false);
  ASSERT_TRUE(sender->Connect(false));
  const auto later = shm_test::Pattern(40, 1);
  ASSERT_TRUE(sender->Send(later.data(), later.size(), 0));
  // Ten times the claim time: the receiver waits for the live writer.
  EXPECT_TRUE(receiver->Receive(500).empty());
  const std::uint8_t fill = 7;
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(sender->Send(&fill, 1, 0)) << i;
  // Around the ring: the next store would go to the element being written.
  EXPECT_FALSE(sender->Send(&fill, 1, 0));

  ASSERT_EQ(kill(writer->pid(), SIGCONT), 0);
  EXPECT_EQ(writer->ReadLine(), "sent");
  EXPECT_EQ(Bytes(receiver->Receive(5000)), shm_test::Pattern(300, 0));
  EXPECT_EQ(Bytes(receiver->Receive(5000)), later);
  for (int i = 0; i < 254; ++i) ASSERT_EQ(Bytes(receiver->Receive(5000)), std::vector<std::uint8_t>{fill}) << i;
  const auto after = shm_test::Pattern(2000, 2);
  ASSERT_TRUE(sender->Send(after.data(), after.size(), 0));
  EXPECT_EQ(Bytes(receiver->Receive(5000)), after);
  EXPECT_EQ(writer->Wait(), 0);
}

std::vector<std::uint64_t> ChunkSizesInUse() {
  std::vector<std::uint64_t> sizes;
  for (const std::string& name : ObjectsOfThisEnvironment()) {
    const auto at = name.find("__CHUNK_INFO__");
    if (at != std::string::npos) sizes.push_back(std::stoull(name.substr(at + 14)));
  }
  return sizes;
}

// Senders and receivers killed at random moments while checksummed
// messages flow: every delivered message is intact, the receivers that
// live on are never made deaf, and once every holder is gone every chunk is
// free again. PELRIN_TESTING_SHM_STRESS_KILLS sets the number of kills
// (without it the kills also stop after 25 s).
TEST_F(ShmChannelProcesses, StressWithRandomKillsKeepsMessagesWholeAndChunksFree) {
  long kills = 20;
  auto kill_budget = std::chrono::seconds(25);
  if (const char* v = std::getenv("PELRIN_TESTING_SHM_STRESS_KILLS")) {
    kills = std::atol(v);
    kill_budget = std::chrono::hours(24);
  }
  const ScopedRecoveryTimes recovery(200);
  const std::uint32_t end_tag = 1;
  std::vector<std::unique_ptr<ChildProcess>> stable;
  for (int i = 0; i < 2; ++i) {
    stable.push_back(StartPeer({"stress-recv", "stress", std::to_string(end_tag)}, "connected"));
  }
  struct Killable {
    std::vector<std::string> args;
    std::string ready;
    std::unique_ptr<ChildProcess> peer;
  };
  std::vector<Killable> killable;
  for (int i = 0; i < 3; ++i) killable.push_back({{"stress-send", "stress"}, "ready", nullptr});
  for (int i = 0; i < 2; ++i) {
    killable.push_back({{"stress-recv", "stress", "0"}, "connected", nullptr});
  }
  auto start = [](Killable& k) {
    k.peer = std::make_unique<ChildProcess>(SHM_PEER_PATH, k.args, ChildProcess::Output::kCapture);
    // A receiver may find every slot taken by dead ones for a moment.
    auto line = k.peer->ReadLine(std::chrono::milliseconds(30000));
    ASSERT_TRUE(line == k.ready || line == "refused") << line.value_or("(nothing)");
  };
  for (auto& k : killable) start(k);
  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937 rng(seed);
  RecordProperty("seed", std::to_string(seed));
  // Bounded in time as well: on a loaded machine peers start slowly.
  const auto kill_budget_end = std::chrono::steady_clock::now() + kill_budget;
  long done = 0;
  for (long i = 0; i < kills && std::chrono::steady_clock::now() < kill_budget_end; ++i, ++done) {
    // Random moments: how long the peers run before the next kill.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    Killable& k = killable[rng() % killable.size()];
    k.peer->Kill();
    start(k);
    if (HasFatalFailure()) return;
  }
  for (auto& k : killable) k.peer->Kill();

  // The last messages come from this process; every stable receiver gets
  // them and then the end marker.
  {
    auto sender = ShmChannel::Open("stress", false);
    ASSERT_TRUE(sender->Connect(false));
    for (std::uint32_t seq = 0; seq < 5; ++seq) {
      const auto msg = shm_test::StressMessage(end_tag, seq, 100 + 3000 * seq);
      ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 5000));
    }
    const char end = 'E';
    ASSERT_TRUE(sender->Send(&end, 1, 5000));
  }
  long lost = 0, delivered = 0, damaged = 0;
  for (auto& peer : stable) {
    std::optional<std::string> line;
    // The channel writes a few diagnostics to standard output too (an
    // abandoned mutex taken over, for one); they are passed over.
    while ((line = peer->ReadLine(std::chrono::milliseconds(60000))) && line->rfind("stats ", 0) != 0) {
      if (line->rfind("bad", 0) == 0) ADD_FAILURE() << *line;
    }
    ASSERT_TRUE(line.has_value()) << "a receiver that lived on was made deaf";
    long intact = 0, peer_lost = 0, bad = 0, from_end = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "stats %ld %ld %ld %ld", &intact, &peer_lost, &bad, &from_end), 4)
        << *line;
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(from_end, 5);
    EXPECT_GT(intact, 5);
    lost += peer_lost;
    delivered += intact;
    damaged += bad;
  }
  kills = done;
  const double per_thousand = kills > 0 ? 1000.0 * static_cast<double>(lost) / static_cast<double>(stable.size()) / static_cast<double>(kills) : 0;
  RecordProperty("lost_per_1000_kills", std::to_string(per_thousand));
  std::printf("stress: %ld kills, %ld messages lost per live receiver in all, %.1f per 1000 kills; "
              "%ld intact and %ld damaged deliveries to the live receivers\n",
              kills, lost / static_cast<long>(stable.size()), per_thousand, delivered, damaged);

  // Every holder but the stable receivers (which hold nothing now) is gone:
  // what the dead held comes back, and the free lists are complete.
  SetShmRecoveryTimesForTesting({0, 0});
  for (const std::uint64_t c : ChunkSizesInUse()) {
    SCOPED_TRACE(c);
    ReclaimUnheldChunks(c, true);
    RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__" + platform::FromUtf8(std::to_string(c)));
    ASSERT_TRUE(storage.ok());
    std::set<int> free;
    for (int at = storage.get<std::uint8_t>(kFreeHeadOffset); at < static_cast<int>(kChunkCount);
         at = storage.get<std::uint8_t>(kNextLinksOffset + at)) {
      if (!free.insert(at).second) break;
      EXPECT_EQ(storage.get<std::uint32_t>(kChunksOffset + at * c), 0u) << at;
    }
    EXPECT_EQ(free.size(), kChunkCount);
  }
  for (auto& peer : stable) peer->Kill();
}

}  // namespace
