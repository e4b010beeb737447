#pragma once
// A shared data section of the program's image (a section declared
// readable, writable and shared): bytes that every process running the same
// executable file sees, zero-filled when the first of them maps it, and gone
// when the last one ends, as a section reloaded with a fresh image starts
// from its zeros again.
//
// Here the section is a named file mapping (file_mapping.h) in the running
// user's namespace, named after the section and a digest of the executable's
// resolved path, so two copies of the program at different paths have
// sections of their own. Owner-only, as every named object.
//
// Ownership: the object owns its handle and view and gives both up when it
// goes away. Thread-safe: several threads may use the memory at once
// (through atomics); the object must outlive their use of it.
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/sync.h"

namespace platform {

class SharedImageSection {
 public:
  // Maps the section `name` of the running executable with `bytes` bytes.
  // Null when the mapping cannot be made (last error set). A section opened
  // twice in one process is the same memory, mapped twice.
  [[nodiscard]] static std::unique_ptr<SharedImageSection> Open(std::string_view name, std::size_t bytes);
  ~SharedImageSection();
  SharedImageSection(const SharedImageSection&) = delete;
  SharedImageSection& operator=(const SharedImageSection&) = delete;

  [[nodiscard]] void* data() const { return view_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The mapping, for byte holds (HoldMappingByte) that tell the other
  // processes that this one is alive and at work on a part.
  [[nodiscard]] KernelHandle mapping() const { return mapping_; }

 private:
  SharedImageSection(KernelHandle mapping, void* view, std::size_t size)
      : mapping_(mapping), view_(view), size_(size) {}
  KernelHandle mapping_ = nullptr;
  void* view_ = nullptr;
  std::size_t size_ = 0;
};

// The mapping name Open uses for section `name` of the executable at the
// host path `executable` ("Local\<name>.<digest>").
[[nodiscard]] WString SharedImageSectionName(std::string_view name, std::string_view executable);

}  // namespace platform
