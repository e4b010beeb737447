#include "ipc/shm_chunk_storage.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel_object_names.h"
#include "ipc/shm_layout.h"
#include "ipc/shm_segment.h"
#include "ipc/shm_wait.h"
#include "platform/file_mapping.h"

namespace ipc {
namespace {
using namespace shm_layout;

constexpr std::uint32_t kWriterBit = 0x80000000u;
constexpr std::uint8_t kNoChunk = static_cast<std::uint8_t>(kChunkCount);

// Chunk size -> its storage segment, guarded by a reader-writer spin lock
// (bit 31 a writer, bits 0-30 the readers). Entries live until the process
// exits, or until a test lets go of them all.
struct StorageTable {
  std::atomic<std::uint32_t> lock{0};
  std::map<std::uint64_t, std::unique_ptr<ShmSegment>> storages;
};
StorageTable& Table() {
  static StorageTable table;
  return table;
}

ShmSegment* FindMapped(StorageTable& t, std::uint64_t chunk_size) {
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    std::uint32_t v = t.lock.load();
    if ((v & kWriterBit) == 0 && t.lock.compare_exchange_weak(v, v + 1)) break;
    SpinBackoff(k);
  }
  ShmSegment* found = nullptr;
  auto it = t.storages.find(chunk_size);
  if (it != t.storages.end() && it->second->mapped()) found = it->second.get();
  t.lock.fetch_sub(1);
  return found;
}

// The mapped storage for chunk size c, created or opened on first use.
void LockForWriting(StorageTable& t) {
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    std::uint32_t v = t.lock.load();
    if ((v & kWriterBit) == 0 && t.lock.compare_exchange_weak(v, v | kWriterBit)) break;
    SpinBackoff(k);
  }
  for (unsigned k = 0; (t.lock.load() & ~kWriterBit) != 0; k = k < 32 ? k + 1 : k) SpinBackoff(k);
}

ShmSegment* ChunkStorages(std::uint64_t chunk_size) {
  StorageTable& t = Table();
  if (ShmSegment* s = FindMapped(t, chunk_size)) return s;
  LockForWriting(t);
  auto& entry = t.storages[chunk_size];
  if (!entry) entry = std::make_unique<ShmSegment>();
  if (!entry->mapped() &&
      !entry->Acquire(base::object_names::kShmChunkStoragePrefix + std::to_string(chunk_size),
                      ChunkStorageBytes(chunk_size), true)) {
    std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
                 static_cast<ssize_t>(chunk_size));
  }
  ShmSegment* result = entry->mapped() ? entry.get() : nullptr;
  t.lock.store(0);
  return result;
}

std::uint8_t* Base(ShmSegment* s) { return static_cast<std::uint8_t*>(s->address()); }

std::uint64_t ChunkOffset(std::uint64_t chunk_size, std::int64_t id) {
  return kChunksOffset + static_cast<std::uint64_t>(id) * chunk_size;
}

std::atomic_ref<std::uint32_t> ReceiverMask(ShmSegment* s, std::uint64_t chunk_size, std::int64_t id) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(Base(s) + ChunkOffset(chunk_size, id)));
}

// The chunk's reserved word: the stamp of the message in it.
std::atomic_ref<std::uint32_t> Stamp(ShmSegment* s, std::uint64_t chunk_size, std::int64_t id) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(Base(s) + ChunkOffset(chunk_size, id) + 4));
}

bool ValidId(std::int64_t id) { return id >= 0 && id < static_cast<std::int64_t>(kChunkCount); }

// Links every chunk that nobody has taken (mask 0), lowest first.
void RebuildFreeList(ShmSegment* s, std::uint64_t c) {
  std::uint8_t* base = Base(s);
  std::uint8_t head = kNoChunk;
  for (int k = static_cast<int>(kChunkCount) - 1; k >= 0; --k) {
    if (ReceiverMask(s, c, k).load() != 0) continue;
    base[kNextLinksOffset + k] = head;
    head = static_cast<std::uint8_t>(k);
  }
  base[kFreeHeadOffset] = head;
}

class SpinLockGuard {
 public:
  SpinLockGuard(ShmSegment* s, std::uint64_t c)
      : word_(*reinterpret_cast<std::uint32_t*>(Base(s) + kChunkLockOffset)) {
    // A holder that died (or never lets go) may have left the list half
    // linked.
    if (LockSharedWord(word_)) RebuildFreeList(s, c);
  }
  ~SpinLockGuard() { word_.store(0); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  std::atomic_ref<std::uint32_t> word_;
};

// Under the lock. A chunk already on the list is not linked twice (a
// rebuild may have put it there first); a list that loops or leads outside
// the chunks is rebuilt.
void PushFreeLocked(ShmSegment* s, std::uint64_t c, std::int64_t id) {
  std::uint8_t* base = Base(s);
  std::uint8_t at = base[kFreeHeadOffset];
  for (std::size_t steps = 0; at != kNoChunk; ++steps) {
    if (at > kNoChunk || steps > kChunkCount) {
      RebuildFreeList(s, c);
      return;
    }
    if (at == id) return;
    at = base[kNextLinksOffset + at];
  }
  base[kNextLinksOffset + id] = base[kFreeHeadOffset];
  base[kFreeHeadOffset] = static_cast<std::uint8_t>(id);
}

void PushFree(ShmSegment* s, std::uint64_t c, std::int64_t id) {
  SpinLockGuard lock(s, c);
  PushFreeLocked(s, c, id);
}

// This process's holds of chunks: the byte hold of the storage is one per
// descriptor, so holders in this process are counted here. A hold whose
// count fell to 0 is kept for a short while (a chunk is often taken again
// soon, and every hold or release is a system call); kept holds are given up
// before the process sleeps for a message, when it lets go of a channel, and
// when there are too many.
constexpr std::size_t kMaxKeptHolds = 8;

struct HoldTable {
  std::mutex mu;
  std::map<std::pair<std::uint64_t, std::int64_t>, int> counts;
  // Kept holds: (chunk size, id) -> storage segment and since when.
  struct Kept {
    ShmSegment* storage;
    std::uint64_t since_ms;
  };
  std::map<std::pair<std::uint64_t, std::int64_t>, Kept> kept;
  struct Sighting {
    std::uint32_t mask;
    std::uint32_t stamp;
    std::uint64_t since_ms;
  };
  std::map<std::pair<std::uint64_t, std::int64_t>, Sighting> sightings;
  std::map<std::uint64_t, std::uint64_t> last_look_ms;
};
HoldTable& Holds() {
  static HoldTable* table = new HoldTable();
  return *table;
}

void Hold(ShmSegment* s, std::uint64_t c, std::int64_t id) {
  HoldTable& t = Holds();
  std::lock_guard lock(t.mu);
  if (t.counts[{c, id}]++ != 0) return;
  if (t.kept.erase({c, id}) != 0) return;
  platform::HoldMappingByte(s->handle(), ChunkOffset(c, id), true);
}

void Unhold(ShmSegment* s, std::uint64_t c, std::int64_t id) {
  HoldTable& t = Holds();
  std::lock_guard lock(t.mu);
  auto it = t.counts.find({c, id});
  if (it == t.counts.end()) return;
  if (--it->second != 0) return;
  t.counts.erase(it);
  if (t.kept.size() < kMaxKeptHolds) {
    t.kept[{c, id}] = HoldTable::Kept{s, SteadyNowMs()};
  } else {
    platform::HoldMappingByte(s->handle(), ChunkOffset(c, id), false);
  }
}

bool HeldByAnyone(ShmSegment* s, std::uint64_t c, std::int64_t id) {
  {
    HoldTable& t = Holds();
    std::lock_guard lock(t.mu);
    if (t.counts.count({c, id}) != 0) return true;
  }
  return platform::MappingByteHeldElsewhere(s->handle(), ChunkOffset(c, id));
}

// Chunks on the free list, one bit each; a list that loops or leads outside
// the chunks is rebuilt first. Under the lock.
std::uint32_t ListedChunks(ShmSegment* s, std::uint64_t c) {
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint8_t* base = Base(s);
    std::uint32_t listed = 0;
    std::uint8_t at = base[kFreeHeadOffset];
    bool sane = true;
    for (std::size_t steps = 0; at != kNoChunk; ++steps) {
      if (at > kNoChunk || steps >= kChunkCount || (listed & (1u << at)) != 0) {
        sane = false;
        break;
      }
      listed |= 1u << at;
      at = base[kNextLinksOffset + at];
    }
    if (sane) return listed;
    RebuildFreeList(s, c);
  }
  return 0;
}

std::size_t Reclaim(ShmSegment* s, std::uint64_t c, bool now) {
  const std::uint64_t bound = GetShmRecoveryTimes().unheld_chunk_ms;
  const std::uint64_t t_now = SteadyNowMs();
  HoldTable& t = Holds();
  {
    std::lock_guard lock(t.mu);
    std::uint64_t& last = t.last_look_ms[c];
    if (!now && last != 0 && t_now - last < bound / 4) return 0;
    last = t_now;
  }
  std::size_t taken_back = 0;
  std::size_t relinked = 0;
  SpinLockGuard guard(s, c);
  const std::uint32_t listed = ListedChunks(s, c);
  for (std::int64_t k = 0; k < static_cast<std::int64_t>(kChunkCount); ++k) {
    auto mask = ReceiverMask(s, c, k);
    std::uint32_t m = mask.load();
    const std::uint32_t stamp = Stamp(s, c, k).load();
    bool due = false;
    {
      std::lock_guard lock(t.mu);
      auto it = t.sightings.find({c, k});
      if (m == 0) {
        if ((listed & (1u << k)) != 0) {
          if (it != t.sightings.end()) t.sightings.erase(it);
          continue;
        }
        // Free but off the list: its last holder died between clearing the
        // mask and linking it. A live one links it within instructions, so
        // it is linked here only when it stays so for the unheld-chunk time
        // (linking twice is harmless: the list never holds a chunk twice).
        if (it == t.sightings.end() || it->second.mask != 0 || it->second.stamp != stamp) {
          t.sightings[{c, k}] = HoldTable::Sighting{0, stamp, t_now};
          if (bound != 0) continue;
        } else if (t_now - it->second.since_ms < bound) {
          continue;
        }
        t.sightings.erase({c, k});
        PushFreeLocked(s, c, k);
        ++relinked;
        continue;
      }
      if (it == t.sightings.end() || it->second.mask != m || it->second.stamp != stamp) {
        t.sightings[{c, k}] = HoldTable::Sighting{m, stamp, t_now};
        due = bound == 0;
      } else {
        due = t_now - it->second.since_ms >= bound;
      }
    }
    if (!due || HeldByAnyone(s, c, k)) continue;
    // Cleared first and looked at again: a receiver that took its hold in
    // between finds the mask cleared and drops the message, or keeps the
    // chunk when its hold is seen here.
    if (!mask.compare_exchange_strong(m, 0)) continue;
    if (HeldByAnyone(s, c, k)) {
      std::uint32_t zero = 0;
      mask.compare_exchange_strong(zero, m);
      continue;
    }
    PushFreeLocked(s, c, k);
    ++taken_back;
  }
  if (taken_back + relinked != 0) {
    std::fprintf(stderr,
                 "[chunk_storages] %zu chunks of dead holders freed, %zu free chunks relinked: "
                 "chunk_size = %zd\n",
                 taken_back, relinked, static_cast<ssize_t>(c));
  }
  return taken_back + relinked;
}

std::optional<AcquiredChunk> TakeFree(ShmSegment* s, std::uint64_t c, std::uint32_t receivers,
                                      std::uint32_t stamp) {
  std::uint8_t* base = Base(s);
  SpinLockGuard lock(s, c);
  if (base[kChunkInitialisedOffset] == 0) {
    bool zero = true;
    for (std::size_t i = 0; i < 34; ++i) zero = zero && base[i] == 0;
    if (zero) {
      for (std::size_t k = 0; k < kChunkCount; ++k) {
        base[kNextLinksOffset + k] = static_cast<std::uint8_t>(k + 1);
      }
    }
    base[kChunkInitialisedOffset] = 1;
  }
  std::uint8_t head = base[kFreeHeadOffset];
  // 32 is "none free"; a head beyond, or a free chunk that is taken, means a
  // list that makes no sense.
  if (head > kNoChunk || (head < kNoChunk && ReceiverMask(s, c, head).load() != 0)) {
    RebuildFreeList(s, c);
    head = base[kFreeHeadOffset];
  }
  if (head >= kNoChunk) return std::nullopt;
  const std::uint8_t next = base[kNextLinksOffset + head];
  base[kFreeHeadOffset] = next <= kNoChunk ? next : kNoChunk;
  Stamp(s, c, head).store(stamp);
  ReceiverMask(s, c, head).store(receivers);
  return AcquiredChunk{head, base + ChunkOffset(c, head) + kChunkMessageOffset};
}

}  // namespace

std::uint32_t ChunkStamp(std::uint32_t sender_id, std::uint32_t message_id) {
  return message_id ^ (sender_id * 0x9E3779B1u);
}

std::optional<AcquiredChunk> AcquireChunk(std::uint64_t size, std::uint32_t receivers,
                                          std::uint32_t stamp) {
  const std::uint64_t c = ChunkSizeOf(size);
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return std::nullopt;
  if (auto chunk = TakeFree(s, c, receivers, stamp)) return chunk;
  if (Reclaim(s, c, false) == 0) return std::nullopt;
  return TakeFree(s, c, receivers, stamp);
}

std::uint8_t* FindStorage(std::int64_t id, std::uint64_t size) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[find_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(id), static_cast<ssize_t>(size));
    return nullptr;
  }
  const std::uint64_t c = ChunkSizeOf(size);
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return nullptr;
  return Base(s) + ChunkOffset(c, id) + kChunkMessageOffset;
}

bool HoldChunk(std::int64_t id, std::uint64_t size, std::uint32_t receiver_id,
               std::uint32_t stamp) {
  if (!ValidId(id)) return false;
  const std::uint64_t c = ChunkSizeOf(size);
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return false;
  Hold(s, c, id);
  if ((ReceiverMask(s, c, id).load() & receiver_id) != 0 && Stamp(s, c, id).load() == stamp) {
    return true;
  }
  Unhold(s, c, id);
  return false;
}

void ReleaseStorage(std::int64_t id, std::uint64_t size) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(id), static_cast<ssize_t>(size));
    return;
  }
  const std::uint64_t c = ChunkSizeOf(size);
  if (ShmSegment* s = ChunkStorages(c)) {
    ReceiverMask(s, c, id).store(0);
    PushFree(s, c, id);
  }
}

void ClearMessage(std::int64_t id, std::int64_t size, std::uint32_t unread, std::uint32_t stamp) {
  if (size <= 0) {
    std::fprintf(stderr, "[clear_message] invalid msg size: %d\n", static_cast<int>(size));
    return;
  }
  if (!ValidId(id)) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(id), static_cast<ssize_t>(size));
    return;
  }
  const std::uint64_t c = ChunkSizeOf(static_cast<std::uint64_t>(size));
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return;
  // The chunk may carry another message by now (taken back and reused).
  if (Stamp(s, c, id).load() != stamp) return;
  // Receivers that read the message may still hold their buffer over the
  // chunk; it is freed only when the last of them lets go, never under them.
  auto mask = ReceiverMask(s, c, id);
  std::uint32_t old = mask.load();
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    if (old == 0) return;  // already free: freeing twice would corrupt the list
    if (mask.compare_exchange_weak(old, old & ~unread)) break;
    SpinBackoff(k);
  }
  if ((old & ~unread) == 0) PushFree(s, c, id);
}

void RecycleStorage(void* arg, std::uint64_t size) {
  std::unique_ptr<ChunkReleaseRecord> record(static_cast<ChunkReleaseRecord*>(arg));
  if (!ValidId(record->chunk_id)) {
    std::fprintf(stderr, "[recycle_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(record->chunk_id), static_cast<ssize_t>(size));
    return;
  }
  const std::uint64_t c = ChunkSizeOf(size);
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return;
  auto mask = ReceiverMask(s, c, record->chunk_id);
  std::uint32_t old = mask.load();
  std::uint32_t now = 0;
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    if (old == 0) break;
    now = old & record->connection_mask & ~record->receiver_id;
    if (mask.compare_exchange_weak(old, now)) {
      if (now == 0) PushFree(s, c, record->chunk_id);
      break;
    }
    SpinBackoff(k);
  }
  Unhold(s, c, record->chunk_id);
}

void GiveUpKeptChunkHolds(std::uint64_t older_than_ms) {
  HoldTable& t = Holds();
  std::lock_guard lock(t.mu);
  if (t.kept.empty()) return;
  const std::uint64_t now = SteadyNowMs();
  for (auto it = t.kept.begin(); it != t.kept.end();) {
    if (now - it->second.since_ms < older_than_ms) {
      ++it;
      continue;
    }
    platform::HoldMappingByte(it->second.storage->handle(), ChunkOffset(it->first.first, it->first.second),
                              false);
    it = t.kept.erase(it);
  }
}

std::size_t ReclaimUnheldChunks(std::uint64_t chunk_size, bool now) {
  ShmSegment* s = ChunkStorages(chunk_size);
  if (s == nullptr) return 0;
  return Reclaim(s, chunk_size, now);
}

namespace {

// The chunks this process stored a message in that were not seen taken yet.
struct SentChunk {
  std::uint64_t chunk_size;
  std::int64_t id;
  std::uint32_t stamp;
  std::function<std::uint32_t()> connected_readers;
};
struct SentTable {
  std::mutex mu;
  std::vector<SentChunk> chunks;
};
SentTable& Sent() {
  static SentTable* table = new SentTable();
  return *table;
}

// How often a leaving process looks at the chunks it waits for.
constexpr std::chrono::milliseconds kSentChunkLookInterval{2};

bool Taken(const SentChunk& sent) {
  ShmSegment* s = FindMapped(Table(), sent.chunk_size);
  // Let go of (tests only): nothing of this process keeps it any more.
  if (s == nullptr) return true;
  const std::uint64_t c = sent.chunk_size;
  const std::uint32_t waiting = ReceiverMask(s, c, sent.id).load() & sent.connected_readers();
  return waiting == 0 || Stamp(s, c, sent.id).load() != sent.stamp ||
         platform::MappingByteHeldElsewhere(s->handle(), ChunkOffset(c, sent.id));
}

// Forgets the chunks seen taken; true when none is left. Under the lock.
bool ForgetTaken(std::vector<SentChunk>& chunks) {
  std::erase_if(chunks, Taken);
  return chunks.empty();
}

}  // namespace

void NoteChunkSent(std::int64_t id, std::uint64_t size, std::uint32_t stamp,
                   std::function<std::uint32_t()> connected_readers) {
  if (!ValidId(id) || !connected_readers) return;
  SentTable& t = Sent();
  std::lock_guard lock(t.mu);
  // A process that sends for long leaves behind no growing list.
  if (t.chunks.size() >= kChunkCount) ForgetTaken(t.chunks);
  t.chunks.push_back(SentChunk{ChunkSizeOf(size), id, stamp, std::move(connected_readers)});
}

bool WaitUntilSentChunksTaken(std::uint64_t timeout_ms) {
  const std::uint64_t deadline = DeadlineAfterMs(timeout_ms);
  SentTable& t = Sent();
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      if (ForgetTaken(t.chunks)) return true;
    }
    if (MsLeftUntil(deadline) == 0) return false;
    std::this_thread::sleep_for(kSentChunkLookInterval);
  }
}

bool ReleaseChunkStoragesForTesting() {
  HoldTable& holds = Holds();
  {
    std::lock_guard lock(holds.mu);
    if (!holds.counts.empty()) return false;
  }
  // Kept holds go with their storage's descriptor.
  GiveUpKeptChunkHolds(0);
  {
    std::lock_guard lock(holds.mu);
    holds.sightings.clear();
    holds.last_look_ms.clear();
  }
  {
    SentTable& sent = Sent();
    std::lock_guard lock(sent.mu);
    sent.chunks.clear();
  }
  StorageTable& t = Table();
  LockForWriting(t);
  t.storages.clear();
  t.lock.store(0);
  return true;
}

}  // namespace ipc
