#pragma once
// Chunk storages of the shared-memory channel: per chunk size one "Global"
// segment of 32 chunks that carry large messages whole, shared by every
// channel of every process. The table of mapped storages is process-wide,
// thread-safe, and released at process exit (tests may let go of it
// earlier: ReleaseChunkStoragesForTesting).
//
// Crash consistency. A chunk is taken (receiver mask not 0) from the moment
// a sender takes it until its last receiver lets go of it. Beside the mask
// each chunk carries a stamp of the message in it (its reserved word), and a
// receiver holds a chunk with a byte hold of the storage (file_mapping.h)
// while its buffer lives. A chunk that stays taken, unchanged and held by no
// live process for the unheld-chunk time (shm_wait.h) is taken back by the
// next sender that finds no free chunk: its receivers died or never came.
// A receiver checks mask and stamp after it holds a chunk, so a chunk that
// was taken back, reused, or lost with its storage (the storage disappears
// with the last process that had it open, and comes back zero-filled) is
// never delivered as the message a piece names: that message is dropped.
// A free chunk (mask 0) that stays off the list as long is linked again.
// The free list is guarded by a spin lock whose stuck holder is taken over;
// after a take-over, or on a list that makes no sense, the list is rebuilt
// from the masks.
#include <cstdint>
#include <functional>
#include <optional>

namespace ipc {

struct AcquiredChunk {
  std::int32_t id = -1;
  std::uint8_t* message = nullptr;  // c - 8 bytes
};

// The stamp of a message in a chunk, from the ids its pieces carry.
std::uint32_t ChunkStamp(std::uint32_t sender_id, std::uint32_t message_id);

// Takes a free chunk for a message of `size` bytes and marks it with the
// receivers that have to release it and the message's stamp; nothing when
// none is free (after taking back what dead processes left).
std::optional<AcquiredChunk> AcquireChunk(std::uint64_t size, std::uint32_t receivers,
                                          std::uint32_t stamp = 0);

// Address of the message in chunk `id` for a message of `size` bytes.
std::uint8_t* FindStorage(std::int64_t id, std::uint64_t size);

// A receiver holds chunk `id` for its buffer: true when the chunk still
// carries the message `stamp` for `receiver_id`; else nothing is held.
[[nodiscard]] bool HoldChunk(std::int64_t id, std::uint64_t size, std::uint32_t receiver_id,
                             std::uint32_t stamp);

// Puts chunk `id` back on the free list at once (a sender that could not
// store the piece naming it).
void ReleaseStorage(std::int64_t id, std::uint64_t size);

// The piece naming chunk `id` (message `stamp`) is being overwritten while
// the receivers in `unread` had not read it: they no longer hold the chunk.
// The chunk is freed when no receiver holds it any more.
void ClearMessage(std::int64_t id, std::int64_t size, std::uint32_t unread, std::uint32_t stamp);

// Release record of a receiver's buffer over a chunk.
struct ChunkReleaseRecord {
  std::int32_t chunk_id;
  std::uint32_t connection_mask;
  std::uint32_t receiver_id;
};
// Release function of such a buffer: lets go of the chunk and its hold;
// frees the record.
void RecycleStorage(void* record, std::uint64_t size);

// A receiver keeps the byte hold of a chunk it let go of for a while, as
// the chunk is often taken again soon; this gives up those kept longer than
// `older_than_ms` (0: all). Run before sleeping for a message and when a
// channel lets go of its receiver slot.
void GiveUpKeptChunkHolds(std::uint64_t older_than_ms);

// Takes back the chunks of size `chunk_size` that stayed taken and unheld
// for the unheld-chunk time, and links the free chunks that stayed off the
// free list as long (their releaser died before linking them); at most one
// look per quarter of that time and storage, unless `now` is set. The
// number of chunks given back to the list.
std::size_t ReclaimUnheldChunks(std::uint64_t chunk_size, bool now = false);

// A chunk storage lives only while some process has it open, so a message
// in a chunk would go with its sender's process if that ended before every
// receiver had opened the storage (a receiver opens it when it reads the
// message, and then keeps it for its life): the storage would come back
// empty, and the message be dropped. A sender therefore notes each message
// it stored in a chunk, and a process that leaves the messaging layer waits
// until those were taken: released by all their readers, held by one of
// them (whose process then has the storage open), or reused. A reader that
// left its channel (`connected_readers`, the channel's connection mask now,
// no longer names it) never takes it and is not waited for.
void NoteChunkSent(std::int64_t id, std::uint64_t size, std::uint32_t stamp,
                   std::function<std::uint32_t()> connected_readers);
// Waits, at most `timeout_ms` (steady clock), until every chunk noted by
// NoteChunkSent was taken; true when all were. A reader that never reads
// (stopped, or gone) keeps the wait to its limit. Any thread.
bool WaitUntilSentChunksTaken(std::uint64_t timeout_ms);

// Tests only: unmaps every chunk storage of this process and forgets what
// this process saw of them (kept holds, sightings, times of its last look),
// as if it had just started: a storage no other process has open vanishes,
// and the next message of its size finds it new. Call only while no channel
// of this process is alive (a found storage is used without a lock). False,
// and nothing released, while a buffer of this process still holds a chunk.
[[nodiscard]] bool ReleaseChunkStoragesForTesting();

}  // namespace ipc
