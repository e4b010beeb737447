/*
 * Wraps one named kernel file mapping. Acquire builds the object name from a scope word, a fixed
 * prefix and the caller's name, then creates or opens the mapping, maps a view of it and checks
 * the view's size; Release undoes all of it. The owner-only security attributes are built once and
 * shared by every segment in the process. Acquire and the destructor both release whatever the
 * segment still holds, so one segment can be acquired again under another name.
 */
#include "ipc/shm_segment.h"

#include <cstdio>
#include <mutex>

#include "base/kernel_object_names.h"
#include "platform/file_mapping.h"

namespace ipc {

// The scope word goes in front of the kernel object name, so the same name in the global and the
// local scope names two different objects.
const char* ScopeWord(bool global) {
  return global ? base::object_names::kGlobalNamespace : base::object_names::kLocalNamespace;
}

// Other processes of the product open these objects too; the product grants
// that with a NULL DACL, here they are limited to their owner (an elevated
// run on behalf of the user creates them as that user).
const platform::SECURITY_ATTRIBUTES* ShmNullDaclAttributes() {
  static std::once_flag once;
  static platform::SECURITY_DESCRIPTOR descriptor;
  static platform::SECURITY_ATTRIBUTES attributes;
  static const platform::SECURITY_ATTRIBUTES* result = nullptr;
  // Built once per process: if either step fails, result stays null and every later call returns
  // null without trying again.
  std::call_once(once, [] {
    if (!platform::InitializeSecurityDescriptor(&descriptor,
                                                platform::SECURITY_DESCRIPTOR_REVISION)) {
      std::fprintf(stderr, "fail InitializeSecurityDescriptor[%d]\n",
                   static_cast<int>(platform::GetLastError()));
      return;
    }
    if (!platform::SetSecurityDescriptorOwnerOnly(&descriptor)) {
      std::fprintf(stderr, "fail SetSecurityDescriptorDacl[%d]\n",
                   static_cast<int>(platform::GetLastError()));
      return;
    }
    // The handle is not inheritable, so child processes do not get the mapping through it.
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = false;
    result = &attributes;
  });
  return result;
}

ShmSegment::~ShmSegment() {
  if (mapping_ != nullptr || address_ != nullptr) Release();
}

bool ShmSegment::Acquire(const std::string& name, std::uint64_t size, std::optional<bool> global) {
  if (mapping_ != nullptr || address_ != nullptr) Release();
  // An empty optional keeps the scope chosen by an earlier Acquire.
  if (global) global_ = *global;
  name_ = name;
  if (name.empty()) {
    std::fprintf(stderr, "fail acquire: name is empty\n");
    return false;
  }
  const std::string kernel_name =
      std::string(ScopeWord(global_)) + "\\" + base::object_names::kShmSegmentPrefix + name;
  // The 64-bit size is split into high and low 32-bit words; for example 0x100002000 becomes 1 and
  // 0x2000.
  mapping_ = platform::CreateFileMappingW(
      ShmNullDaclAttributes(), platform::PAGE_READWRITE | platform::SEC_COMMIT, static_cast<platform::DWORD>(size >> 32),
      static_cast<platform::DWORD>(size & 0xFFFFFFFFu), platform::FromUtf8(kernel_name));
  if (mapping_ == nullptr) {
    std::fprintf(stderr, "fail CreateFileMapping/OpenFileMapping[%d]: %s\n",
                 static_cast<int>(platform::GetLastError()), name.c_str());
    std::fprintf(stderr, "fail get_mem: invalid id (null)\n");
    return false;
  }
  // A length of 0 maps the whole object, whether this call created it or opened one that already
  // existed.
  address_ = platform::MapViewOfFile(mapping_, platform::FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (address_ == nullptr) {
    std::fprintf(stderr, "fail MapViewOfFile[%d]\n", static_cast<int>(platform::GetLastError()));
    platform::CloseHandle(mapping_);
    mapping_ = nullptr;
    return false;
  }
  platform::MemoryBasicInformation info;
  if (platform::VirtualQuery(address_, &info, sizeof info) == 0) {
    std::fprintf(stderr, "fail VirtualQuery[%d]\n", static_cast<int>(platform::GetLastError()));
    platform::UnmapViewOfFile(address_);
    platform::CloseHandle(mapping_);
    mapping_ = nullptr;
    address_ = nullptr;
    return false;
  }
  // RegionSize is whole pages, so it may exceed size: a 32,808-byte storage reports 36,864 with 4
  // KiB pages.
  mapped_size_ = info.RegionSize;
  // A segment that some process created smaller than this layout would be
  // read and written past its end.
  if (mapped_size_ < size) {
    std::fprintf(stderr, "fail acquire: %s has %llu bytes, %llu needed\n", name.c_str(),
                 static_cast<unsigned long long>(mapped_size_),
                 static_cast<unsigned long long>(size));
    Release();
    return false;
  }
  return true;
}

void ShmSegment::Release() {
  // After a partial Acquire it logs the part that is missing, yet still resets all three fields.
  if (address_ != nullptr && mapped_size_ != 0) {
    platform::UnmapViewOfFile(address_);
  } else {
    std::fprintf(stderr, "fail release: invalid id (mem = %p, size = %zd)\n", address_,
                 static_cast<ssize_t>(mapped_size_));
  }
  if (mapping_ != nullptr) {
    platform::CloseHandle(mapping_);
  } else {
    std::fprintf(stderr, "fail release: invalid id (h = null)\n");
  }
  mapping_ = nullptr;
  address_ = nullptr;
  mapped_size_ = 0;
}

}  // namespace ipc
