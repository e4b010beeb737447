#pragma once
// The owning buffer that ShmChannel::Receive returns: the bytes of one
// message, on the heap or in place in a shared chunk. Its release function
// runs once when the buffer goes away. Move-only; not thread-safe.
#include <cstdint>
#include <utility>

namespace ipc {

class ShmBuffer {
 public:
  // Called with the release argument (or, when that is null, the data) and
  // the size.
  using ReleaseFn = void (*)(void* arg, std::uint64_t size);

  ShmBuffer() = default;
  ShmBuffer(void* data, std::uint64_t size, void* release_arg, ReleaseFn release)
      : data_(data), size_(size), release_arg_(release_arg), release_(release) {}
  ~ShmBuffer() { Reset(); }
  ShmBuffer(ShmBuffer&& o) noexcept { *this = std::move(o); }
  ShmBuffer& operator=(ShmBuffer&& o) noexcept {
    if (this != &o) {
      Reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      release_arg_ = std::exchange(o.release_arg_, nullptr);
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
  std::uint8_t* mutable_data() { return static_cast<std::uint8_t*>(data_); }
  std::uint64_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

  void Reset() {
    if (release_ != nullptr) release_(release_arg_ != nullptr ? release_arg_ : data_, size_);
    data_ = nullptr;
    size_ = 0;
    release_arg_ = nullptr;
    release_ = nullptr;
  }

 private:
  void* data_ = nullptr;
  std::uint64_t size_ = 0;
  void* release_arg_ = nullptr;
  ReleaseFn release_ = nullptr;
};

}  // namespace ipc
