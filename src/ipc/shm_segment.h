#pragma once
// One named shared segment of the shared-memory channel as this process
// sees it. Not thread-safe: one owner uses it at a time. After a successful
// Acquire the segment is mapped with at least the asked size; after a
// failure (line on standard error) it holds nothing.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sync.h"

namespace ipc {

class ShmSegment {
 public:
  ShmSegment() = default;
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  // Creates or opens the segment "<Global|Local>\__IPC_SHM__<name>". An
  // existing segment keeps its size; one smaller than `size` is refused.
  bool Acquire(const std::string& name, std::uint64_t size,
               std::optional<bool> global = std::nullopt);
  void Release();

  bool mapped() const { return address_ != nullptr; }
  void* address() const { return address_; }
  std::uint64_t mapped_size() const { return mapped_size_; }
  bool global() const { return global_; }
  platform::KernelHandle handle() const { return mapping_; }
  const std::string& name() const { return name_; }

 private:
  bool global_ = false;
  std::string name_;
  platform::KernelHandle mapping_ = nullptr;
  void* address_ = nullptr;
  std::uint64_t mapped_size_ = 0;
};

// "Global" or "Local".
const char* ScopeWord(bool global);

// The security attributes of every mutex, semaphore and file mapping of the
// channel, built once per process (thread-safe): owner-only, belonging to
// the user the program runs for. Null when they could not be built (the
// objects then get default security).
const platform::SECURITY_ATTRIBUTES* ShmNullDaclAttributes();

}  // namespace ipc
