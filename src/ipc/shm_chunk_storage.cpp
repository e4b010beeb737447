#include "ipc/shm_chunk_storage.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "ipc/shm_layout.h"
#include "ipc/shm_segment.h"
#include "ipc/shm_wait.h"

namespace ipc {
namespace {
using namespace shm_layout;

constexpr std::uint32_t kWriterBit = 0x80000000u;
constexpr std::uint8_t kNoChunk = static_cast<std::uint8_t>(kChunkCount);

// Chunk size -> its storage segment, guarded by a reader-writer spin lock
// (bit 31 a writer, bits 0-30 the readers). Entries live until the process
// exits.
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
ShmSegment* ChunkStorages(std::uint64_t chunk_size) {
  StorageTable& t = Table();
  if (ShmSegment* s = FindMapped(t, chunk_size)) return s;
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    std::uint32_t v = t.lock.load();
    if ((v & kWriterBit) == 0 && t.lock.compare_exchange_weak(v, v | kWriterBit)) break;
    SpinBackoff(k);
  }
  for (unsigned k = 0; (t.lock.load() & ~kWriterBit) != 0; k = k < 32 ? k + 1 : k) SpinBackoff(k);
  auto& entry = t.storages[chunk_size];
  if (!entry) entry = std::make_unique<ShmSegment>();
  if (!entry->mapped() &&
      !entry->Acquire("__CHUNK_INFO__" + std::to_string(chunk_size),
                      ChunkStorageBytes(chunk_size), true)) {
    std::fprintf(stderr, "[chunk_storages] chunk_shm.id_info_.acquire failed: chunk_size = %zd\n",
                 static_cast<ssize_t>(chunk_size));
  }
  ShmSegment* result = entry->mapped() ? entry.get() : nullptr;
  t.lock.store(0);
  return result;
}

std::uint8_t* Base(ShmSegment* s) { return static_cast<std::uint8_t*>(s->address()); }

std::atomic_ref<std::uint32_t> ReceiverMask(ShmSegment* s, std::uint64_t chunk_size, std::int64_t id) {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(
      Base(s) + kChunksOffset + static_cast<std::uint64_t>(id) * chunk_size));
}

class SpinLockGuard {
 public:
  explicit SpinLockGuard(std::uint8_t* base)
      : word_(*reinterpret_cast<std::uint32_t*>(base + kChunkLockOffset)) {
    for (unsigned k = 0; word_.exchange(1) != 0; k = k < 32 ? k + 1 : k) SpinBackoff(k);
  }
  ~SpinLockGuard() { word_.store(0); }

 private:
  std::atomic_ref<std::uint32_t> word_;
};

void PushFree(ShmSegment* s, std::int64_t id) {
  std::uint8_t* base = Base(s);
  SpinLockGuard lock(base);
  base[kNextLinksOffset + id] = base[kFreeHeadOffset];
  base[kFreeHeadOffset] = static_cast<std::uint8_t>(id);
}

bool ValidId(std::int64_t id) { return id >= 0 && id < static_cast<std::int64_t>(kChunkCount); }

}  // namespace

std::optional<AcquiredChunk> AcquireChunk(std::uint64_t size, std::uint32_t receivers) {
  const std::uint64_t c = ChunkSizeOf(size);
  ShmSegment* s = ChunkStorages(c);
  if (s == nullptr) return std::nullopt;
  std::uint8_t* base = Base(s);
  std::uint8_t head;
  {
    SpinLockGuard lock(base);
    if (base[kChunkInitialisedOffset] == 0) {
      bool zero = true;
      for (std::size_t i = 0; i < 34; ++i) zero = zero && base[i] == 0;
      if (zero) {
        for (std::size_t k = 0; k < kChunkCount; ++k) base[kNextLinksOffset + k] = static_cast<std::uint8_t>(k + 1);
      }
      base[kChunkInitialisedOffset] = 1;
    }
    head = base[kFreeHeadOffset];
    if (head >= kNoChunk) {
      // 32 is "none free"; anything above is a corrupt list: treat it alike.
      return std::nullopt;
    }
    const std::uint8_t next = base[kNextLinksOffset + head];
    base[kFreeHeadOffset] = next <= kNoChunk ? next : kNoChunk;
  }
  ReceiverMask(s, c, head).store(receivers);
  return AcquiredChunk{head, base + kChunksOffset + head * c + kChunkMessageOffset};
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
  return Base(s) + kChunksOffset + static_cast<std::uint64_t>(id) * c + kChunkMessageOffset;
}

void ReleaseStorage(std::int64_t id, std::uint64_t size) {
  if (!ValidId(id)) {
    std::fprintf(stderr, "[release_storage] id is invalid: id = %ld, size = %zd\n",
                 static_cast<long>(id), static_cast<ssize_t>(size));
    return;
  }
  if (ShmSegment* s = ChunkStorages(ChunkSizeOf(size))) PushFree(s, id);
}

void ClearMessage(std::int64_t id, std::int64_t size, std::uint32_t unread) {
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
  // Receivers that read the message may still hold their buffer over the
  // chunk; it is freed only when the last of them lets go, never under them.
  auto mask = ReceiverMask(s, c, id);
  std::uint32_t old = mask.load();
  for (unsigned k = 0;; k = k < 32 ? k + 1 : k) {
    if (old == 0) return;  // already free: freeing twice would corrupt the list
    if (mask.compare_exchange_weak(old, old & ~unread)) break;
    SpinBackoff(k);
  }
  if ((old & ~unread) == 0) PushFree(s, id);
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
    if (old == 0) return;
    now = old & record->connection_mask & ~record->receiver_id;
    if (mask.compare_exchange_weak(old, now)) break;
    SpinBackoff(k);
  }
  if (now == 0) PushFree(s, record->chunk_id);
}

}  // namespace ipc
