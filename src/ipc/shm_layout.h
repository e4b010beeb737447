#pragma once
// Byte layout of the shared segments of the shared-memory channel. Other
// processes of the product read and write the same bytes; nothing here may
// change.
#include <cstddef>
#include <cstdint>

namespace ipc::shm_layout {

// Queue segment.
inline constexpr std::size_t kQueueSegmentBytes = 24832;
inline constexpr std::size_t kConnectionMaskOffset = 0;
inline constexpr std::size_t kInitLockOffset = 4;
inline constexpr std::size_t kInitialisedOffset = 8;
inline constexpr std::size_t kWriteIndexOffset = 64;
inline constexpr std::size_t kEpochOffset = 128;
inline constexpr std::size_t kElementsOffset = 192;
inline constexpr std::size_t kElementCount = 256;
inline constexpr std::size_t kElementBytes = 96;
inline constexpr std::uint64_t kEpochStep = 1ull << 56;

// Queue element.
inline constexpr std::size_t kSenderIdOffset = 0;
inline constexpr std::size_t kMessageIdOffset = 4;
inline constexpr std::size_t kRemainOffset = 8;
inline constexpr std::size_t kStoredFlagOffset = 12;
inline constexpr std::size_t kDataOffset = 16;
inline constexpr std::size_t kPieceDataBytes = 64;
inline constexpr std::size_t kPieceBytes = 80;  // sender id to the end of the data
inline constexpr std::size_t kReaderWordOffset = 80;
inline constexpr std::size_t kSlotFlagOffset = 88;

// Counters: 4 bytes each.
inline constexpr std::size_t kCounterSegmentBytes = 4;

// Chunk storage of one chunk size.
inline constexpr std::size_t kChunkCount = 32;
inline constexpr std::size_t kNextLinksOffset = 0;
inline constexpr std::size_t kFreeHeadOffset = 32;
inline constexpr std::size_t kChunkInitialisedOffset = 33;
inline constexpr std::size_t kChunkLockOffset = 36;
inline constexpr std::size_t kChunksOffset = 40;
inline constexpr std::size_t kChunkMessageOffset = 8;  // receiver mask, reserved, message

inline constexpr std::uint64_t ChunkStorageBytes(std::uint64_t chunk_size) {
  return kChunkCount * chunk_size + kChunksOffset;
}

// The least multiple of 1024 not below n + 8.
inline constexpr std::uint64_t ChunkSizeOf(std::uint64_t n) {
  return ((n + 7) & ~std::uint64_t{1023}) + 1024;
}

}  // namespace ipc::shm_layout
