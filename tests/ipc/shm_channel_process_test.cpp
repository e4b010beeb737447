// Channel behaviour across processes: every test starts shm_peer helpers
// in the same environment root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "ipc/shm_channel.h"
#include "ipc/shm_chunk_storage.h"
#include "ipc/shm_layout.h"
#include "platform/named_object.h"
#include "shm_test_message.h"
#include "support/child_process.h"

namespace {
using namespace ipc;
using test_support::ChildProcess;

std::vector<std::string> ObjectsOfThisEnvironment() {
  std::vector<std::string> out;
  const std::string prefix = platform::PosixObjectPrefix();
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

std::unique_ptr<ChildProcess> StartPeer(const std::vector<std::string>& args,
                                       const std::string& ready) {
  auto peer = std::make_unique<ChildProcess>(SHM_PEER_PATH, args, ChildProcess::Output::kCapture);
  auto line = peer->ReadLine();
  EXPECT_EQ(line, ready);
  return peer;
}

TEST(ShmChannelProcesses, TwoReceiversGetEveryMessageInOrder) {
  constexpr std::size_t kSizes[] = {10, 64, 65, 200000, 65 /* cut, see below */, 1};
  auto r1 = StartPeer({"recv", "bcast", "6"}, "connected");
  auto r2 = StartPeer({"recv", "bcast", "6"}, "connected");
  auto sender = ShmChannel::Open("bcast", false);
  ASSERT_TRUE(sender->Connect(false));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    std::vector<AcquiredChunk> taken;
    if (i == 4) {  // no chunk free: the message travels in 64-byte pieces
      while (auto c = AcquireChunk(kSizes[i], 0)) taken.push_back(*c);
    }
    const auto msg = shm_test::Pattern(kSizes[i], static_cast<unsigned>(i));
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 1000));
    expected.push_back(shm_test::Digest(msg.data(), msg.size()));
    for (const auto& c : taken) ReleaseStorage(c.id, kSizes[i]);
  }
  for (auto* peer : {r1.get(), r2.get()}) {
    for (const auto& want : expected) EXPECT_EQ(peer->ReadLine(), want);
    EXPECT_EQ(peer->Wait(), 0);
  }
}

TEST(ShmChannelProcesses, ThirtyThirdReceiverIsRefused) {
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

TEST(ShmChannelProcesses, StalledReceiverIsDroppedByForcePushOthersGoOn) {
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

TEST(ShmChannelProcesses, KilledPeersBlockNobodyAndLaterOpenRecovers) {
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

TEST(ShmChannelProcesses, AllObjectsAreGoneAfterTheLastClose) {
  {
    auto receiver = StartPeer({"recv", "gone", "2"}, "connected");
    auto sender = StartPeer({"send", "gone", "20", "5000"}, "ready");
    EXPECT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(sender->ReadLine(), "sent");
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_TRUE(receiver->ReadLine().has_value());
    EXPECT_TRUE(receiver->ReadLine().has_value());
    EXPECT_EQ(receiver->Wait(), 0);
  }
  EXPECT_EQ(ObjectsOfThisEnvironment(), std::vector<std::string>{});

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
