#pragma once
// Chunk storages of the shared-memory channel: per chunk size one "Global"
// segment of 32 chunks that carry large messages whole, shared by every
// channel of every process. The table of mapped storages is process-wide,
// thread-safe, and released at process exit.
#include <cstdint>
#include <optional>

namespace ipc {

struct AcquiredChunk {
  std::int32_t id = -1;
  std::uint8_t* message = nullptr;  // c - 8 bytes
};

// Takes a free chunk for a message of `size` bytes and marks it with the
// receivers that have to release it; nothing when none is free.
std::optional<AcquiredChunk> AcquireChunk(std::uint64_t size, std::uint32_t receivers);

// Address of the message in chunk `id` for a message of `size` bytes.
std::uint8_t* FindStorage(std::int64_t id, std::uint64_t size);

// Puts chunk `id` back on the free list at once (a sender that could not
// store the piece naming it).
void ReleaseStorage(std::int64_t id, std::uint64_t size);

// The piece naming chunk `id` is being overwritten while the receivers in
// `unread` had not read it: they no longer hold the chunk. The chunk is
// freed when no receiver holds it any more.
void ClearMessage(std::int64_t id, std::int64_t size, std::uint32_t unread);

// Release record of a receiver's buffer over a chunk.
struct ChunkReleaseRecord {
  std::int32_t chunk_id;
  std::uint32_t connection_mask;
  std::uint32_t receiver_id;
};
// Release function of such a buffer; frees the record.
void RecycleStorage(void* record, std::uint64_t size);

}  // namespace ipc
