/*
 * Implements named shared memory over the named-object layer. CreateFileMappingW wraps a
 * NamedObject of the requested size in a handle. MapViewOfFile mmaps that object's descriptor and
 * records each view by base address in a process-wide table, where UnmapViewOfFile and
 * VirtualQuery look it up. A recorded view holds a reference to its object, so the mapping
 * outlives its handle while views remain.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>

#include "platform/kernel_object.h"
#include "platform/win_error.h"

namespace platform {
namespace {


// The size is the length as mapped, not page-rounded; munmap and VirtualQuery both start from it.
struct View {
  std::size_t size;
  std::shared_ptr<NamedObject> object;  // keeps the mapping alive
};

// Views of the process. Never destroyed: views may be released during
// process exit, after ordinary statics are gone.
struct ViewTable {
  std::mutex mu;
  std::map<const char*, View> views;
};
ViewTable& Views() {
  static ViewTable* table = new ViewTable();
  return *table;
}

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

KernelHandle CreateFileMappingW(const SECURITY_ATTRIBUTES* attributes, DWORD protect,
                                DWORD maximum_size_high,
                                DWORD maximum_size_low, WStringView name) {
  // Only the low byte is the page protection, so SEC_COMMIT in the high bits passes, while any
  // protection but read-write is refused.
  if ((protect & 0xFF) != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(maximum_size_high) << 32) | maximum_size_low;
  bool existed = false;
  DWORD error = 0;
  auto object = NamedObject::CreateOrOpen(ObjectKind::kFileMapping, name,
                                          static_cast<std::size_t>(size), attributes, nullptr,
                                          &existed,
                                          &error);
  if (!object) {
    SetLastError(error);
    return nullptr;
  }
  auto* handle = new (std::nothrow) KernelObject{ObjectKind::kFileMapping, std::move(object)};
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Opening an existing mapping still succeeds but reports ERROR_ALREADY_EXISTS; a fresh one
  // clears the last error to 0.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
  return handle;
}

void* MapViewOfFile(KernelHandle mapping, DWORD /*desired_access: always read-write*/,
                    DWORD offset_high, DWORD offset_low, std::size_t bytes) {
  if (mapping == nullptr || mapping->kind != ObjectKind::kFileMapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::uint64_t offset = (static_cast<std::uint64_t>(offset_high) << 32) | offset_low;
  const std::size_t total = mapping->object->size();
  if (offset % PageSize() != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // In a 65536-byte mapping, offset 65536 is refused, and at offset 4096 at most 61440 bytes may
  // be asked for; offset < total keeps total - offset from wrapping.
  if (offset >= total || (bytes != 0 && bytes > total - offset)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // bytes 0 maps to the end: offset 4096 in a 16384-byte mapping maps 12288 bytes.
  const std::size_t size = bytes != 0 ? bytes : static_cast<std::size_t>(total - offset);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping->object->fd(),
                 static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ViewTable& t = Views();
  std::lock_guard lock(t.mu);
  t.views[static_cast<const char*>(p)] = View{size, mapping->object};
  return p;
}

bool UnmapViewOfFile(const void* base_address) {
  // Released only after the table lock is dropped, so destroying the object on its last reference
  // never runs under that lock.
  std::shared_ptr<NamedObject> keep;  // dropped after the table lock
  {
    ViewTable& t = Views();
    std::lock_guard lock(t.mu);
    auto it = t.views.find(static_cast<const char*>(base_address));
    if (it == t.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return false;
    }
    munmap(const_cast<void*>(base_address), it->second.size);
    keep = std::move(it->second.object);
    t.views.erase(it);
  }
  return true;
}

std::size_t VirtualQuery(const void* address, MemoryBasicInformation* info,
                         std::size_t length) {
  if (info == nullptr || length < sizeof(MemoryBasicInformation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* a = static_cast<const char*>(address);
  ViewTable& t = Views();
  std::lock_guard lock(t.mu);
  // upper_bound gives the first view above the address; only the view just before it can contain
  // the address.
  auto it = t.views.upper_bound(a);
  if (it == t.views.begin()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  --it;
  const char* base = it->first;
  const std::size_t page = PageSize();
  // With 4096-byte pages a 5000-byte view spans 8192, so base+6000 is inside; its page_offset is
  // 4096 and RegionSize 4096.
  const std::size_t rounded = (it->second.size + page - 1) / page * page;
  if (a >= base + rounded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::size_t page_offset = static_cast<std::size_t>(a - base) / page * page;
  info->BaseAddress = const_cast<char*>(base + page_offset);
  info->AllocationBase = const_cast<char*>(base);
  info->RegionSize = rounded - page_offset;
  return sizeof(MemoryBasicInformation);
}

namespace {

// Fills in a one-byte record lock at the offset and retries fcntl after EINTR; for F_OFD_GETLK the
// kernel writes its answer back into fl.
int ByteLock(KernelHandle mapping, int command, short type, std::uint64_t offset, struct flock* fl) {
  *fl = {};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = static_cast<off_t>(offset);
  fl->l_len = 1;
  int rc;
  do {
    rc = fcntl(mapping->object->fd(), command, fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

bool HoldMappingByte(KernelHandle mapping, std::uint64_t offset, bool hold) {
  if (mapping == nullptr || mapping->kind != ObjectKind::kFileMapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Open-file-description locks: bound to this handle's descriptor, gone
  // with it and with the process, never lost by closing another descriptor.
  struct flock fl;
  // A read lock is shared, so many handles may hold one byte at once; F_UNLCK drops only this
  // handle's hold.
  if (ByteLock(mapping, F_OFD_SETLK, hold ? F_RDLCK : F_UNLCK, offset, &fl) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

bool MappingByteHeldElsewhere(KernelHandle mapping, std::uint64_t offset) {
  if (mapping == nullptr || mapping->kind != ObjectKind::kFileMapping) return false;
  struct flock fl;
  // Failing to ask counts as held: nothing is taken back on a guess.
  if (ByteLock(mapping, F_OFD_GETLK, F_WRLCK, offset, &fl) != 0) return true;
  // Probing with a write lock conflicts with any other description's read hold but never with this
  // handle's own, so F_UNLCK in the answer means nobody else holds the byte.
  return fl.l_type != F_UNLCK;
}

}  // namespace platform
