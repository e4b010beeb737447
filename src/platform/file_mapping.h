#pragma once
// Named file mappings on the paging file (shared memory) with Windows
// semantics, shared by the processes of one environment (see
// named_object.h for names, namespaces and lifetime). A mapping stays alive
// while any process holds a handle or a view of it. Thread-safe.
#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

namespace platform {

inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD SEC_COMMIT = 0x08000000;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// CreateFileMappingW on the paging file: creates the named mapping of the
// given size, zero-filled, or opens the existing one with its existing size
// (last error ERROR_ALREADY_EXISTS). Null on failure, with the last error.
KernelHandle CreateFileMappingW(const SECURITY_ATTRIBUTES* attributes, DWORD protect,
                                DWORD maximum_size_high,
                                DWORD maximum_size_low, WStringView name);

// MapViewOfFile: maps `bytes` of the mapping from the offset (0 bytes: to
// its end), read-write. The offset must be a multiple of the page size.
void* MapViewOfFile(KernelHandle mapping, DWORD desired_access, DWORD offset_high,
                    DWORD offset_low, std::size_t bytes);
bool UnmapViewOfFile(const void* base_address);

struct MemoryBasicInformation {
  void* BaseAddress = nullptr;
  void* AllocationBase = nullptr;
  std::size_t RegionSize = 0;
};

// VirtualQuery for addresses inside views of this layer: the page-rounded
// region from the address's page to the end of its view. Returns the bytes
// written to `info` (0 for an address in no view).
std::size_t VirtualQuery(const void* address, MemoryBasicInformation* info,
                         std::size_t length);

// Byte holds: a process marks one byte of a mapping as held while it uses
// the part of the mapping the byte stands for, and others can ask whether
// anyone does. A hold goes away with the handle and with its process, even
// one killed by SIGKILL, which is what makes it useful: a part held by
// nobody alive is free to take back. Holds are per handle (not counted):
// callers that hold one byte several times count themselves. Thread-safe.
bool HoldMappingByte(KernelHandle mapping, std::uint64_t offset, bool hold);
// True when a handle other than `mapping` (of any process) holds the byte.
bool MappingByteHeldElsewhere(KernelHandle mapping, std::uint64_t offset);

}  // namespace platform
