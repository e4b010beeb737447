// Channel behaviour within one process: byte layout of the shared
// segments, piece cutting, chunk storage and connection rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/kernel_object_names.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_chunk_storage.h"
#include "ipc/shm_layout.h"
#include "ipc/shm_segment.h"
#include "ipc/testing_settings.h"
#include "platform/file_mapping.h"
#include "shm_fresh_storages.h"
#include "shm_test_message.h"
#include "support/scoped_setting.h"
#include "support/wait_for.h"

namespace {
using namespace ipc;
using namespace ipc::shm_layout;

static_assert(ChunkSizeOf(65) == 1024);
static_assert(ChunkSizeOf(1016) == 1024);
static_assert(ChunkSizeOf(1017) == 2048);
static_assert(ChunkStorageBytes(1024) == 32808);
static_assert(kElementsOffset + kElementCount * kElementBytes + 64 == kQueueSegmentBytes);

using shm_test::RawView;

std::size_t Elem(std::size_t i) { return kElementsOffset + i * kElementBytes; }

std::vector<std::uint8_t> Bytes(const ShmBuffer& b) {
  return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

class ShmChannelLayout : public shm_test::FreshChunkStorages {};
class ShmChannel : public shm_test::FreshChunkStorages {};

TEST_F(ShmChannelLayout, QueueAndChunkBytesSitAtTheirOffsets) {
  auto sender = ipc::ShmChannel::Open("layout", false);
  auto receiver = ipc::ShmChannel::Open("layout", false);
  ASSERT_TRUE(receiver->Connect(true));
  ASSERT_TRUE(sender->Connect(false));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__layout");
  ASSERT_TRUE(q.ok());

  const auto hundred = shm_test::Pattern(100, 1);
  const auto sixty_four = shm_test::Pattern(64, 2);
  ASSERT_TRUE(sender->Send(hundred.data(), hundred.size(), 0));
  ASSERT_TRUE(sender->Send(sixty_four.data(), sixty_four.size(), 0));

  EXPECT_EQ(q.get<std::uint32_t>(kConnectionMaskOffset), 1u);
  EXPECT_EQ(q.get<std::uint32_t>(kInitLockOffset), 0u);
  EXPECT_EQ(q.get<std::uint8_t>(kInitialisedOffset), 1);
  EXPECT_EQ(q.get<std::uint32_t>(kWriteIndexOffset), 2u);
  EXPECT_EQ(q.get<std::uint64_t>(kEpochOffset), 0u);

  // 100 bytes: one stored piece naming chunk 0 of the 1024-byte storage.
  const std::size_t e0 = Elem(0);
  EXPECT_EQ(q.get<std::uint32_t>(e0 + kSenderIdOffset), sender->sender_id());
  EXPECT_EQ(q.get<std::uint32_t>(e0 + kMessageIdOffset), 0u);
  EXPECT_EQ(q.get<std::int32_t>(e0 + kRemainOffset), 36);
  EXPECT_EQ(q.get<std::uint8_t>(e0 + kStoredFlagOffset), 1);
  EXPECT_EQ(q.get<std::int32_t>(e0 + kDataOffset), 0);
  EXPECT_EQ(q.get<std::uint64_t>(e0 + kReaderWordOffset), (1ull << 32) | 1u);
  EXPECT_EQ(q.get<std::uint64_t>(e0 + kSlotFlagOffset), ~0ull);
  RawView chunks(u"Global\\__IPC_SHM____CHUNK_INFO__1024");  // exists since the send
  ASSERT_TRUE(chunks.ok());
  EXPECT_EQ(chunks.get<std::uint8_t>(kFreeHeadOffset), 1);
  EXPECT_EQ(chunks.get<std::uint8_t>(kChunkInitialisedOffset), 1);
  EXPECT_EQ(chunks.get<std::uint32_t>(kChunksOffset), 1u);  // receiver mask of chunk 0
  EXPECT_EQ(0, std::memcmp(chunks.at(kChunksOffset + kChunkMessageOffset), hundred.data(), 100));

  // 64 bytes: one piece with remain 0, the bytes inline.
  const std::size_t e1 = Elem(1);
  EXPECT_EQ(q.get<std::uint32_t>(e1 + kMessageIdOffset), 1u);
  EXPECT_EQ(q.get<std::int32_t>(e1 + kRemainOffset), 0);
  EXPECT_EQ(q.get<std::uint8_t>(e1 + kStoredFlagOffset), 0);
  EXPECT_EQ(0, std::memcmp(q.at(e1 + kDataOffset), sixty_four.data(), 64));
  EXPECT_EQ(q.get<std::uint64_t>(e1 + kSlotFlagOffset), ~1ull);

  {
    ShmBuffer a = receiver->Receive(1000);
    EXPECT_EQ(Bytes(a), hundred);
    // Read in place: the buffer is the chunk itself.
    chunks.at(kChunksOffset + kChunkMessageOffset)[0] ^= 0xFF;
    EXPECT_EQ(a.data()[0], hundred[0] ^ 0xFF);
    chunks.at(kChunksOffset + kChunkMessageOffset)[0] ^= 0xFF;
    // Read by its only reader: due again at write index 256.
    EXPECT_EQ(q.get<std::uint64_t>(e0 + kSlotFlagOffset), 256u);
    EXPECT_EQ(q.get<std::uint64_t>(e0 + kReaderWordOffset), 2ull << 32);
    EXPECT_EQ(chunks.get<std::uint32_t>(kChunksOffset), 1u);  // still held by the buffer
  }
  EXPECT_EQ(chunks.get<std::uint32_t>(kChunksOffset), 0u);
  EXPECT_EQ(chunks.get<std::uint8_t>(kFreeHeadOffset), 0);  // back at the head
  EXPECT_EQ(Bytes(receiver->Receive(1000)), sixty_four);
}

TEST_F(ShmChannelLayout, MessageWithoutFreeChunkIsCutInPieces) {
  auto sender = ipc::ShmChannel::Open("cut", false);
  auto receiver = ipc::ShmChannel::Open("cut", false);
  ASSERT_TRUE(receiver->Connect(true));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__cut");
  shm_test::AllChunksHeld taken(100);
  ASSERT_EQ(taken.count(), kChunkCount);

  struct Case {
    std::size_t size;
    std::vector<std::int32_t> remains;
  };
  const Case cases[] = {{65, {1, -63}}, {100, {36, -28}}, {200, {136, 72, 8, -56}}};
  std::size_t element = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto msg = shm_test::Pattern(c.size, 3);
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0));
    for (std::size_t j = 0; j < c.remains.size(); ++j, ++element) {
      EXPECT_EQ(q.get<std::int32_t>(Elem(element) + kRemainOffset), c.remains[j]);
      EXPECT_EQ(q.get<std::uint8_t>(Elem(element) + kStoredFlagOffset), 0);
      const std::size_t n = std::min<std::size_t>(64, c.size - 64 * j);
      EXPECT_EQ(0, std::memcmp(q.at(Elem(element) + kDataOffset), msg.data() + 64 * j, n));
    }
    EXPECT_EQ(Bytes(receiver->Receive(1000)), msg);
  }
}

// The recovery times a child process takes from its setting: only a whole
// number of milliseconds in range; anything else (a typo) leaves the
// channel's own times, never 0 ms, which would take live senders' elements.
TEST(ShmChannelSettings, RecoveryTimesComeOnlyFromAWholeNumberInRange) {
  const struct {
    const char* text;
    ShmRecoveryTimes expected;
  } cases[] = {
      {"50", {50, 50}},
      {"abc", ShmRecoveryTimes{}},
      {"5O", ShmRecoveryTimes{}},
      {"0", ShmRecoveryTimes{}},
      {"-1", ShmRecoveryTimes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const test_support::ScopedSetting setting("PELRIN_TESTING_SHM_RECOVERY_MS", c.text);
    SetShmRecoveryTimesForTesting(ShmRecoveryTimes{});
    testing::internal::CaptureStderr();
    ApplyTestingSettings();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(GetShmRecoveryTimes().unpublished_claim_ms, c.expected.unpublished_claim_ms);
    EXPECT_EQ(GetShmRecoveryTimes().unheld_chunk_ms, c.expected.unheld_chunk_ms);
  }
  SetShmRecoveryTimesForTesting(ShmRecoveryTimes{});
}

TEST_F(ShmChannel, ChunkSizesFollowTheMessageSize) {
  auto sender = ipc::ShmChannel::Open("sizes", false);
  auto receiver = ipc::ShmChannel::Open("sizes", false);
  ASSERT_TRUE(receiver->Connect(true));
  for (std::size_t size : {1016u, 1017u, 70000u}) {
    SCOPED_TRACE(size);
    const auto msg = shm_test::Pattern(size, 4);
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0));
    RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__" +
                    platform::FromUtf8(std::to_string(ChunkSizeOf(size))));
    ASSERT_TRUE(storage.ok());
    EXPECT_EQ(0, std::memcmp(storage.at(kChunksOffset + kChunkMessageOffset), msg.data(), size));
    EXPECT_EQ(Bytes(receiver->Receive(1000)), msg);
  }
}

TEST_F(ShmChannel, SendRefusals) {
  auto ch = ipc::ShmChannel::Open("refusals", false);
  const char byte = 'x';
  EXPECT_FALSE(ch->Send(nullptr, 10, 0));
  EXPECT_FALSE(ch->Send(&byte, 0, 0));
  EXPECT_FALSE(ch->Send(&byte, 1, 0));  // no receiver
  auto receiver = ipc::ShmChannel::Open("refusals", false);
  ASSERT_TRUE(receiver->Connect(true));
  EXPECT_TRUE(ch->Send(&byte, 1, 0));
  std::vector<std::uint8_t> huge(kMaxShmMessageBytes + 1);
  EXPECT_FALSE(ch->Send(huge.data(), huge.size(), 0));
}

TEST_F(ShmChannel, OwnPiecesAreSkippedOtherObjectsOfTheProcessGetThem) {
  auto a = ipc::ShmChannel::Open("self", false);
  auto b = ipc::ShmChannel::Open("self", false);
  ASSERT_TRUE(a->Connect(true));
  ASSERT_TRUE(b->Connect(true));
  for (std::size_t size : {10u, 500u}) {
    const auto msg = shm_test::Pattern(size, 5);
    ASSERT_TRUE(a->Send(msg.data(), msg.size(), 0));
    EXPECT_TRUE(a->Receive(0).empty());
    EXPECT_EQ(Bytes(b->Receive(0)), msg);
  }
  // a's share of the stored message's chunk went back when a skipped it.
  RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__1024");
  EXPECT_EQ(storage.get<std::uint8_t>(kFreeHeadOffset), 0);
}

TEST_F(ShmChannel, LateReceiverGetsOnlyLaterMessagesAndLowestBitIsReused) {
  auto sender = ipc::ShmChannel::Open("late", false);
  auto first = ipc::ShmChannel::Open("late", false);
  auto second = ipc::ShmChannel::Open("late", false);
  auto third = ipc::ShmChannel::Open("late", false);
  ASSERT_TRUE(first->Connect(true));
  ASSERT_TRUE(second->Connect(true));
  EXPECT_EQ(first->receiver_id(), 1u);
  EXPECT_EQ(second->receiver_id(), 2u);
  const char early = 'e', later = 'l';
  ASSERT_TRUE(sender->Send(&early, 1, 0));
  ASSERT_TRUE(third->Connect(true));
  EXPECT_EQ(third->receiver_id(), 4u);
  ASSERT_TRUE(sender->Send(&later, 1, 0));
  EXPECT_EQ(Bytes(first->Receive(0)), std::vector<std::uint8_t>{'e'});
  EXPECT_EQ(Bytes(third->Receive(0)), std::vector<std::uint8_t>{'l'});
  EXPECT_TRUE(third->Receive(0).empty());

  first->Disconnect();
  first->Disconnect();  // changes no bit
  EXPECT_EQ(first->receiver_id(), 0u);
  auto fourth = ipc::ShmChannel::Open("late", false);
  ASSERT_TRUE(fourth->Connect(true));
  EXPECT_EQ(fourth->receiver_id(), 1u);
  // Connecting as a sender gives a receiver bit back.
  ASSERT_TRUE(second->Connect(false));
  EXPECT_EQ(second->receiver_id(), 0u);
}

// A sender that sends while a receiver connects: a message it was told is
// stored for the receiver (the only one) is received, whichever moment of
// the connection it came at. Small messages travel in the queue, larger ones
// in a chunk.
class ShmChannelConnecting : public shm_test::FreshChunkStorages,
                             public testing::WithParamInterface<std::size_t> {};

TEST_P(ShmChannelConnecting, ReceiverGetsEveryMessageSentToItWhileItConnects) {
  const std::size_t size = GetParam();
  constexpr int kConnections = 300;
  constexpr std::size_t kStoredPerConnection = 3;
  constexpr auto kArrivalTimeout = std::chrono::seconds(10);
  auto sender = ipc::ShmChannel::Open("connecting", false);
  ASSERT_TRUE(sender->Connect(false));
  std::mutex sending_lock;  // held for each send; `sending` is read under it
  std::condition_variable may_send;  // `sending` set or `quit`
  bool sending = false;
  bool quit = false;                 // under sending_lock
  std::set<std::uint32_t> stored;  // under sending_lock
  // The sender sleeps between connections: a thread spinning on the lock
  // would take the processor the receiver needs on a loaded machine.
  std::thread sends([&] {
    std::unique_lock guard(sending_lock);
    for (std::uint32_t seq = 0;; ++seq) {
      may_send.wait(guard, [&] { return quit || (sending && stored.size() < kStoredPerConnection); });
      if (quit) return;
      // Few enough that the ring never fills while the receiver waits.
      std::vector<std::uint8_t> message(size);
      std::memcpy(message.data(), &seq, sizeof seq);
      if (sender->Send(message.data(), size, 0)) stored.insert(seq);
      // Lets the receiver's side take the lock between sends.
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
  });
  long lost = 0;
  for (int i = 0; i < kConnections && lost == 0; ++i) {
    auto receiver = ipc::ShmChannel::Open("connecting", false);
    {
      std::lock_guard guard(sending_lock);
      stored.clear();
      sending = true;
    }
    may_send.notify_one();
    const bool connected = receiver->Connect(true);
    const bool all_stored = test_support::WaitFor([&] {
      std::lock_guard guard(sending_lock);
      return stored.size() == kStoredPerConnection;
    });
    std::set<std::uint32_t> expected;
    {
      std::lock_guard guard(sending_lock);
      sending = false;
      expected = stored;
    }
    if (!connected || !all_stored) {
      ADD_FAILURE() << "connection " << i << ": connected " << connected << ", stored " << expected.size();
      break;
    }
    // Messages keep their order: what is missing once the last stored one
    // is here (or nothing more comes) never comes.
    std::set<std::uint32_t> got;
    while (got.empty() || *got.rbegin() < *expected.rbegin()) {
      ShmBuffer b = receiver->Receive(std::chrono::milliseconds(kArrivalTimeout).count());
      if (b.size() != size) break;
      std::uint32_t seq = 0;
      std::memcpy(&seq, b.data(), sizeof seq);
      got.insert(seq);
    }
    for (const std::uint32_t seq : expected) {
      if (got.count(seq) == 0) {
        ++lost;
        ADD_FAILURE() << "connection " << i << ": message " << seq << " stored, never received";
      }
    }
    receiver->Disconnect();
  }
  {
    std::lock_guard guard(sending_lock);
    quit = true;
  }
  may_send.notify_one();
  sends.join();
  EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShmChannelConnecting, testing::Values(sizeof(std::uint32_t), 200));

// A message in a chunk is stored for the receivers the chunk was taken for,
// never for one that connected in between: that one could not hold the
// chunk and would drop the message it was counted as a reader of.
TEST_F(ShmChannel, ChunkMessageIsStoredOnlyForTheReceiversOfItsChunk) {
  constexpr int kConnections = 300;
  constexpr std::size_t kChunkMessageBytes = 200;
  constexpr std::uint64_t kSendTimeoutMs = 5000;  // room is waited for, never forced
  constexpr std::uint64_t kReceiveSliceMs = 10;
  auto sender = ipc::ShmChannel::Open("chunk_readers", false);
  auto bystander = ipc::ShmChannel::Open("chunk_readers", false);
  ASSERT_TRUE(sender->Connect(false));
  ASSERT_TRUE(bystander->Connect(true));
  std::atomic<bool> quit{false};
  std::atomic<long> sent{0};
  testing::internal::CaptureStderr();
  std::thread sends([&] {
    const auto message = shm_test::Pattern(kChunkMessageBytes, 9);
    while (!quit.load()) {
      if (sender->Send(message.data(), message.size(), kSendTimeoutMs)) ++sent;
    }
  });
  std::thread reads([&] {
    while (!quit.load()) (void)bystander->Receive(kReceiveSliceMs);
  });
  long received = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto receiver = ipc::ShmChannel::Open("chunk_readers", false);
    if (!receiver->Connect(true)) break;
    // Each connection sees traffic: the sender never waits for it.
    const long before = sent.load();
    if (!test_support::WaitFor([&] { return sent.load() >= before + 2; })) {
      ADD_FAILURE() << "the sender stopped";
      break;
    }
    while (!receiver->Receive(0).empty()) ++received;
    receiver->Disconnect();
  }
  quit = true;
  sends.join();
  reads.join();
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics.find("no longer holds"), std::string::npos) << diagnostics.substr(0, 2000);
  EXPECT_GT(received, 0);
}

TEST_F(ShmChannel, DisconnectFromAnotherThreadEndsAWaitingReceive) {
  auto ch = ipc::ShmChannel::Open("stop", false);
  ASSERT_TRUE(ch->Connect(true));
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ch->Disconnect();
  });
  EXPECT_TRUE(ch->Receive(20000).empty());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A wake-up is a count of the channel's semaphore, which any sleeping
// receiver of the channel may take, whichever object or process it belongs
// to. Receivers that wake at a Disconnect, find nothing and go straight back
// to sleep must not take the wake-up of the receiver being disconnected:
// each round disconnects a receiver that waits with a long time-out while
// other objects' receivers sleep beside it, and it returns long before that
// time-out, without any other wake-up.
TEST_F(ShmChannel, DisconnectEndsAWaitingReceiveAtOnceBesideOtherSleepingReceivers) {
  constexpr int kBystanders = 6;
  constexpr int kRounds = 20;
  constexpr std::uint64_t kReceiveMs = 60000;
  // Far under the receive's time-out, far over a wake-up on a loaded machine.
  constexpr auto kReturnLimit = std::chrono::seconds(20);
  const std::string name = "stop-beside";
  // The channel's count of sleeping receivers (shm_wait.h), read to know
  // that the disconnected receiver sleeps.
  ipc::ShmSegment sleepers;
  ASSERT_TRUE(sleepers.Acquire(std::string(base::object_names::kShmConditionSleepersPrefix) +
                                   base::object_names::kShmWaiterConditionPrefix +
                                   base::object_names::kShmMessageWaiterPrefix + name,
                               sizeof(std::int32_t), false));
  const auto asleep = [&sleepers] {
    return std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(sleepers.address())).load();
  };

  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<ipc::ShmChannel>> bystanders;
  std::vector<std::thread> bystander_threads;
  for (int i = 0; i < kBystanders; ++i) {
    bystanders.push_back(ipc::ShmChannel::Open(name, false));
    ASSERT_TRUE(bystanders.back()->Connect(true));
  }
  for (auto& bystander : bystanders) {
    bystander_threads.emplace_back([&done, ch = bystander.get()] {
      while (!done.load()) (void)ch->Receive(kReceiveMs);
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ch = ipc::ShmChannel::Open(name, false);
    ASSERT_TRUE(ch->Connect(true));
    std::atomic<bool> returned{false};
    std::thread waiting([&] {
      EXPECT_TRUE(ch->Receive(kReceiveMs).empty());
      returned = true;
    });
    EXPECT_TRUE(test_support::WaitFor([&] { return asleep() == kBystanders + 1; })) << asleep();
    ch->Disconnect();
    EXPECT_TRUE(test_support::WaitFor([&] { return returned.load(); }, kReturnLimit));
    waiting.join();
    if (HasFailure()) break;
  }
  done = true;
  for (auto& bystander : bystanders) bystander->Disconnect();
  for (auto& t : bystander_threads) t.join();
}

TEST_F(ShmChannel, ReceiveWithTimeoutZeroOrTimeoutOnAnEmptyQueue) {
  auto ch = ipc::ShmChannel::Open("empty", false);
  ASSERT_TRUE(ch->Connect(true));
  EXPECT_TRUE(ch->Receive(0).empty());
  EXPECT_TRUE(ch->Receive(30).empty());
  auto unconnected = ipc::ShmChannel::Open("empty", false);
  EXPECT_TRUE(unconnected->Receive(0).empty());
}

TEST_F(ShmChannel, ExistingQueueSegmentThatIsTooSmallIsRefused) {
  platform::KernelHandle small = platform::CreateFileMappingW(
      nullptr, platform::PAGE_READWRITE, 0, 100, u"Local\\__IPC_SHM____QU_CONN__64__8__small");
  ASSERT_NE(small, nullptr);
  auto ch = ipc::ShmChannel::Open("small", false);
  EXPECT_FALSE(ch->Connect(true));
  const char byte = 1;
  EXPECT_FALSE(ch->Send(&byte, 1, 0));
  platform::CloseHandle(small);
}

TEST_F(ShmChannel, ScopesHaveSeparateQueues) {
  auto local = ipc::ShmChannel::Open("scoped", false);
  auto global = ipc::ShmChannel::Open("scoped", true);
  ASSERT_TRUE(local->Connect(true));
  auto global_sender = ipc::ShmChannel::Open("scoped", true);
  const char byte = 1;
  EXPECT_FALSE(global_sender->Send(&byte, 1, 0));  // nobody listens in Global
  ASSERT_TRUE(global->Connect(true));
  EXPECT_TRUE(global_sender->Send(&byte, 1, 0));
  EXPECT_TRUE(local->Receive(0).empty());
  EXPECT_FALSE(global->Receive(0).empty());
}

// A receiver's buffer over a chunk stays intact when a force push overwrites
// the piece that named the chunk: the chunk is not handed to a new sender.
TEST_F(ShmChannel, HeldChunkSurvivesForcePushOfItsPiece) {
  auto sender = ipc::ShmChannel::Open("held", false);
  auto reader = ipc::ShmChannel::Open("held", false);
  auto stalled = ipc::ShmChannel::Open("held", false);
  ASSERT_TRUE(reader->Connect(true));
  ASSERT_TRUE(stalled->Connect(true));
  const auto big = shm_test::Pattern(500, 6);
  ASSERT_TRUE(sender->Send(big.data(), big.size(), 0));
  ShmBuffer held = reader->Receive(0);
  ASSERT_EQ(Bytes(held), big);
  const char byte = 1;
  for (int i = 0; i < 255; ++i) {
    ASSERT_TRUE(sender->Send(&byte, 1, 0));
    ASSERT_FALSE(reader->Receive(0).empty());
  }
  // Element 0 is still unread by `stalled`: this store overwrites it.
  ASSERT_TRUE(sender->Send(&byte, 1, 0));
  EXPECT_EQ(sender->Send(&byte, 1, 0), true);
  const auto other = shm_test::Pattern(500, 7);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender->Send(other.data(), other.size(), 0));
  EXPECT_EQ(Bytes(held), big);
  // `stalled` was dropped; `reader` goes on.
  EXPECT_TRUE(stalled->Receive(0).empty());
  ASSERT_FALSE(reader->Receive(0).empty());
  ASSERT_FALSE(reader->Receive(0).empty());
  EXPECT_EQ(Bytes(reader->Receive(0)), other);
}

}  // namespace

namespace {

// Writes one piece into the queue as a foreign (possibly hostile) sender
// would, addressed to the receivers in `mask`.
void ForgePiece(RawView& q, std::uint32_t mask, std::int32_t remain, std::uint8_t stored,
                std::int32_t first_word) {
  const auto w = q.get<std::uint32_t>(kWriteIndexOffset);
  std::uint8_t* e = q.at(Elem(w % kElementCount));
  const std::uint32_t sender = 0xABCD, message = 0x4000 + w;
  std::memcpy(e + kSenderIdOffset, &sender, 4);
  std::memcpy(e + kMessageIdOffset, &message, 4);
  std::memcpy(e + kRemainOffset, &remain, 4);
  e[kStoredFlagOffset] = stored;
  std::memset(e + kDataOffset, 0, kPieceDataBytes);
  std::memcpy(e + kDataOffset, &first_word, 4);
  const std::uint64_t reader_word = (1ull << 32) | mask, slot = ~static_cast<std::uint64_t>(w);
  std::memcpy(e + kReaderWordOffset, &reader_word, 8);
  std::memcpy(e + kSlotFlagOffset, &slot, 8);
  const std::uint32_t next = w + 1;
  std::memcpy(q.at(kWriteIndexOffset), &next, 4);
}

// Sizes and chunk ids come from shared memory: a bad piece is dropped (or,
// with a size that is not positive, ends that one Receive) and the
// receiver goes on with the next message; nothing huge is allocated.
TEST_F(ShmChannel, ForgedPiecesAreDroppedAndTheReceiverGoesOn) {
  struct Case {
    const char* what;
    std::int32_t remain;
    std::uint8_t stored;
    std::int32_t first_word;
    bool ends_receive;
  };
  const Case cases[] = {
      {"chunk id above 31", 36, 1, 99, false},
      {"negative chunk id", 36, 1, -1, false},
      {"chunk of a size over the limit", 0x7FFFFF00, 1, 0, false},
      {"cut message over the limit", 0x7FFFFF00, 0, 0, false},
      {"cut message of 60 MB that never ends", 60 << 20, 0, 0, false},
      {"size not positive", INT32_MIN, 0, 0, true},
  };
  auto sender = ipc::ShmChannel::Open("forged", false);
  auto receiver = ipc::ShmChannel::Open("forged", false);
  ASSERT_TRUE(receiver->Connect(true));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__forged");
  ASSERT_TRUE(q.ok());
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgePiece(q, receiver->receiver_id(), c.remain, c.stored, c.first_word);
    for (std::size_t size : {20u, 300u}) {
      const auto msg = shm_test::Pattern(size, ++seed);
      ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0));
    }
    if (c.ends_receive) {
      EXPECT_TRUE(receiver->Receive(0).empty());
    }
    EXPECT_EQ(Bytes(receiver->Receive(0)), shm_test::Pattern(20, seed - 1));
    EXPECT_EQ(Bytes(receiver->Receive(0)), shm_test::Pattern(300, seed));
  }
}

TEST_F(ShmChannel, CorruptFreeListMeansNoChunkNotAWildIndex) {
  auto sender = ipc::ShmChannel::Open("freelist", false);
  auto receiver = ipc::ShmChannel::Open("freelist", false);
  ASSERT_TRUE(receiver->Connect(true));
  const auto first = shm_test::Pattern(100, 1);
  ASSERT_TRUE(sender->Send(first.data(), first.size(), 0));
  ASSERT_EQ(Bytes(receiver->Receive(0)), first);
  RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__1024");
  ASSERT_TRUE(storage.ok());
  *storage.at(kFreeHeadOffset) = 77;
  const auto second = shm_test::Pattern(100, 2);
  ASSERT_TRUE(sender->Send(second.data(), second.size(), 0));  // travels in pieces
  EXPECT_EQ(Bytes(receiver->Receive(0)), second);
}

}  // namespace

namespace {

// States that only a peer that died (or stopped) on its way leaves behind.
class ShmRecovery : public shm_test::FreshChunkStorages {
 protected:
  void SetUp() override { SetShmRecoveryTimesForTesting({50, 50}); }
  void TearDown() override {
    SetShmRecoveryTimesForTesting(ShmRecoveryTimes{});
    FreshChunkStorages::TearDown();
  }
};

// Leaves the element at the write index claimed for `receivers`, as a sender
// that died between claiming and publishing it would.
// `writer_token` 0 marks the element as left by a writer that gave no
// token (judged by time alone).
void ForgeClaim(RawView& q, std::uint32_t receivers, bool index_moved, bool marked,
                std::uint32_t writer_token = 0) {
  const auto w = q.get<std::uint32_t>(kWriteIndexOffset);
  std::uint8_t* e = q.at(Elem(w % kElementCount));
  const auto epoch = q.get<std::uint64_t>(kEpochOffset);
  const auto r = q.get<std::uint64_t>(Elem(w % kElementCount) + kReaderWordOffset);
  const std::uint64_t claim =
      (epoch & 0xFF00000000000000ull) | ((((r >> 32) + 1) & 0xFFFFFFull) << 32) | receivers;
  std::memcpy(e + kReaderWordOffset, &claim, 8);
  if (marked) {  // died while writing the piece
    const std::uint64_t mark = (1ull << 62) | (static_cast<std::uint64_t>(writer_token) << 32) | w;
    std::memcpy(e + kSlotFlagOffset, &mark, 8);
  }
  if (index_moved) {
    const std::uint32_t next = w + 1;
    std::memcpy(q.at(kWriteIndexOffset), &next, 4);
  }
}

TEST_F(ShmRecovery, ClaimedButNeverPublishedElementIsPassedOverAndNobodyDropped) {
  struct Case {
    const char* what;
    bool index_moved;
    bool marked;
    std::uint64_t send_timeout_ms;
  };
  const Case cases[] = {
      {"claimed, write index moved on", true, false, 1000},
      {"claimed, write index not moved, sender waits", false, false, 1000},
      {"claimed, write index not moved, sender does not wait", false, false, 0},
      {"died while writing", true, true, 1000},
      {"died while writing, write index not moved", false, true, 0},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "claimed" + std::to_string(seed);
    auto sender = ipc::ShmChannel::Open(name, false);
    auto first = ipc::ShmChannel::Open(name, false);
    auto second = ipc::ShmChannel::Open(name, false);
    ASSERT_TRUE(first->Connect(true));
    ASSERT_TRUE(second->Connect(true));
    const std::uint32_t receivers = first->receiver_id() | second->receiver_id();
    RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__" + platform::FromUtf8(name));
    ASSERT_TRUE(q.ok());
    const auto before = shm_test::Pattern(40, ++seed);
    ASSERT_TRUE(sender->Send(before.data(), before.size(), 0));
    ForgeClaim(q, receivers, c.index_moved, c.marked);
    const auto after = shm_test::Pattern(300, ++seed);
    ASSERT_TRUE(sender->Send(after.data(), after.size(), c.send_timeout_ms));
    for (auto* r : {first.get(), second.get()}) {
      EXPECT_EQ(Bytes(r->Receive(5000)), before);
      EXPECT_EQ(Bytes(r->Receive(5000)), after);
    }
    EXPECT_EQ(q.get<std::uint32_t>(kConnectionMaskOffset), receivers);
  }
}

// A receiver held up at the element of a writer that stopped while writing
// it, with the ring full behind it, is behind, not stopped: when the writer
// dies and a sender takes its element back, the receiver reads on, keeps its
// connection and gets every message, and the sender's message is stored.
TEST_F(ShmRecovery, ReceiverHeldUpAtADeadWritersElementIsNotDropped) {
  // The time an element may stand unfinished is also the time the receiver
  // is given to read on: long enough for a loaded machine.
  SetShmRecoveryTimesForTesting({1000, 600000});
  auto sender = ipc::ShmChannel::Open("heldup", false);
  auto writer = ipc::ShmChannel::Open("heldup", false);
  auto receiver = ipc::ShmChannel::Open("heldup", false);
  ASSERT_TRUE(receiver->Connect(true));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__heldup");
  ASSERT_TRUE(q.ok());
  // The writer's first store takes the hold that says it lives.
  const char hello = 1;
  ASSERT_TRUE(writer->Send(&hello, 1, 0));
  ASSERT_EQ(Bytes(receiver->Receive(0)), std::vector<std::uint8_t>{1});
  ForgeClaim(q, receiver->receiver_id(), /*index_moved=*/true, /*marked=*/true,
             writer->sender_id() % 0x3FFFFFFFu + 1);
  std::vector<std::vector<std::uint8_t>> sent;
  for (unsigned i = 0; i + 1 < kElementCount; ++i) {
    sent.push_back(shm_test::Pattern(8, i));
    ASSERT_TRUE(sender->Send(sent.back().data(), sent.back().size(), 0)) << i;
  }
  // Full: the next store meets the live writer's element and gives up.
  const auto last = shm_test::Pattern(8, 999);
  EXPECT_FALSE(sender->Send(last.data(), last.size(), 0));
  const std::size_t expected = sent.size() + 1;
  std::vector<std::vector<std::uint8_t>> got;
  std::thread reading([&] {
    while (got.size() < expected) {
      ShmBuffer b = receiver->Receive(5000);
      if (b.size() == 0) return;
      got.push_back(Bytes(b));
    }
  });
  // The receiver waits at the element until the writer is gone; the
  // sender, which has waited there longer, takes it back first.
  writer->Close();
  sent.push_back(last);
  EXPECT_TRUE(sender->Send(last.data(), last.size(), 0));
  reading.join();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "message " << i;
  EXPECT_EQ(q.get<std::uint32_t>(kConnectionMaskOffset), receiver->receiver_id());
}

TEST_F(ShmRecovery, CutMessageMissingAMiddlePieceIsNeverDelivered) {
  auto sender = ipc::ShmChannel::Open("gap", false);
  auto receiver = ipc::ShmChannel::Open("gap", false);
  ASSERT_TRUE(receiver->Connect(true));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__gap");
  shm_test::AllChunksHeld taken(200);
  ASSERT_EQ(taken.count(), kChunkCount);
  const auto cut = shm_test::Pattern(200, 1);  // four pieces
  ASSERT_TRUE(sender->Send(cut.data(), cut.size(), 0));
  // The second piece is overwritten as if a later index had taken it.
  const std::uint64_t lapped = ~static_cast<std::uint64_t>(1 + kElementCount);
  std::memcpy(q.at(Elem(1) + kSlotFlagOffset), &lapped, 8);
  const auto next = shm_test::Pattern(30, 2);
  ASSERT_TRUE(sender->Send(next.data(), next.size(), 0));
  EXPECT_EQ(Bytes(receiver->Receive(1000)), next);
}

TEST_F(ShmRecovery, LockWordsLeftSetAreTakenOverWithinTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  // The queue's set-up lock, left held before the queue was set up.
  platform::KernelHandle pre = platform::CreateFileMappingW(
      nullptr, platform::PAGE_READWRITE, 0, kQueueSegmentBytes, u"Local\\__IPC_SHM____QU_CONN__64__8__stuck");
  ASSERT_NE(pre, nullptr);
  auto* view = static_cast<std::uint8_t*>(platform::MapViewOfFile(pre, 0, 0, 0, 0));
  const std::uint32_t held = 1;
  std::memcpy(view + kInitLockOffset, &held, 4);
  auto receiver = ipc::ShmChannel::Open("stuck", false);
  ASSERT_TRUE(receiver->Connect(true));
  EXPECT_EQ(view[kInitialisedOffset], 1);

  // The free-list lock of a chunk storage.
  auto sender = ipc::ShmChannel::Open("stuck", false);
  const auto warm = shm_test::Pattern(100, 1);
  ASSERT_TRUE(sender->Send(warm.data(), warm.size(), 1000));
  ASSERT_EQ(Bytes(receiver->Receive(1000)), warm);
  RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__1024");
  ASSERT_TRUE(storage.ok());
  std::memcpy(storage.at(kChunkLockOffset), &held, 4);
  const auto msg = shm_test::Pattern(100, 2);
  ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 1000));
  EXPECT_EQ(Bytes(receiver->Receive(1000)), msg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  platform::UnmapViewOfFile(view);
  platform::CloseHandle(pre);
}

// A receiver that dies after clearing the last bit of a chunk's mask but
// before linking the chunk leaves it free and off the list.
TEST_F(ShmRecovery, FreeChunkLeftOffTheListByADeadReleaserIsLinkedAgain) {
  auto sender = ipc::ShmChannel::Open("offlist", false);
  auto receiver = ipc::ShmChannel::Open("offlist", false);
  ASSERT_TRUE(receiver->Connect(true));
  auto lost = AcquireChunk(3000, receiver->receiver_id(), 5);
  ASSERT_TRUE(lost.has_value());
  RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__3072");
  ASSERT_TRUE(storage.ok());
  const std::uint32_t cleared = 0;
  std::memcpy(storage.at(kChunksOffset + static_cast<std::size_t>(lost->id) * 3072), &cleared, 4);
  {
    shm_test::AllChunksHeld others(3000);
    EXPECT_EQ(others.count(), kChunkCount - 1);
    // Not within the unheld-chunk time (made long here, so that a slow
    // machine cannot pass it); past it, linked.
    SetShmRecoveryTimesForTesting({50, 600000});
    EXPECT_EQ(ReclaimUnheldChunks(3072, true), 0u);
    SetShmRecoveryTimesForTesting({50, 50});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ReclaimUnheldChunks(3072, true), 1u);
    EXPECT_EQ(storage.get<std::uint8_t>(kFreeHeadOffset), lost->id);
    // The relinked chunk carries the next large message whole.
    const auto msg = shm_test::Pattern(3000, 4);
    ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0));
    RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__offlist");
    EXPECT_EQ(q.get<std::uint8_t>(Elem(0) + kStoredFlagOffset), 1);
    EXPECT_EQ(Bytes(receiver->Receive(1000)), msg);
  }
  // Once every holder let go, all 32 are on the list again, each once.
  ReclaimUnheldChunks(3072, true);
  std::uint32_t listed = 0;
  for (std::uint8_t at = storage.get<std::uint8_t>(kFreeHeadOffset); at < kChunkCount;
       at = storage.get<std::uint8_t>(kNextLinksOffset + at)) {
    ASSERT_EQ(listed & (1u << at), 0u);
    listed |= 1u << at;
  }
  EXPECT_EQ(listed, 0xFFFFFFFFu);
}

TEST_F(ShmRecovery, ChunkTakenByADeadSenderComesBack) {
  auto sender = ipc::ShmChannel::Open("leak", false);
  auto receiver = ipc::ShmChannel::Open("leak", false);
  ASSERT_TRUE(receiver->Connect(true));
  // Taken and never stored: what a sender killed while copying leaves.
  std::vector<AcquiredChunk> taken;
  while (auto c = AcquireChunk(2000, receiver->receiver_id(), 77)) taken.push_back(*c);
  ASSERT_EQ(taken.size(), kChunkCount);
  RawView storage(u"Global\\__IPC_SHM____CHUNK_INFO__2048");
  EXPECT_EQ(storage.get<std::uint8_t>(kFreeHeadOffset), kChunkCount);
  // Not within the unheld-chunk time (made long here, so that a slow
  // machine cannot pass it); past it, taken back.
  SetShmRecoveryTimesForTesting({50, 600000});
  EXPECT_EQ(ReclaimUnheldChunks(2048, true), 0u);
  SetShmRecoveryTimesForTesting({50, 50});
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(ReclaimUnheldChunks(2048, true), kChunkCount);
  const auto msg = shm_test::Pattern(2000, 3);
  ASSERT_TRUE(sender->Send(msg.data(), msg.size(), 0));
  RawView q(u"Local\\__IPC_SHM____QU_CONN__64__8__leak");
  EXPECT_EQ(q.get<std::uint8_t>(Elem(0) + kStoredFlagOffset), 1);  // sent whole in a chunk
  {
    ShmBuffer got = receiver->Receive(1000);
    EXPECT_EQ(Bytes(got), msg);
    // Held by a live receiver: never taken back under its buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ReclaimUnheldChunks(2048, true), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(ReclaimUnheldChunks(2048, true), 0u);
    EXPECT_EQ(Bytes(got), msg);
  }
}

}  // namespace
