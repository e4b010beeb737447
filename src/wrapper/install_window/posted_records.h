#pragma once
// The heap copies of the records that other threads hand to the installer
// window (a task status, an app-store status, new installer parameters) on
// their way through the window's message queue.
//
// A copy travels as the WPARAM of a posted message, but it is owned here
// from the moment it is made until the window thread takes it: a post that
// fails (the window gone, its queue full) frees the copy at once, and a
// copy whose message is never handled (the window closed with it still
// queued) is freed with this object. Records that come before the window
// exists are kept and posted, in order, once it does. The window's queue
// also takes posts from other processes of the user, so a WPARAM is only
// trusted when it names a copy made here of the record type its message
// carries: any other value is refused rather than read as an address.
//
// Threads: Post from any thread, Attach and Take on the window thread; all
// lock. The object must outlive every thread that posts through it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "impl/control_messages.h"
#include "impl/install_status.h"
#include "platform/window.h"

namespace wrapper {

class PostedRecords {
 public:
  using Record = std::variant<impl::InstallStatus, impl::AppInstallCtrl, impl::InstallerParams>;

  PostedRecords() = default;
  PostedRecords(const PostedRecords&) = delete;
  PostedRecords& operator=(const PostedRecords&) = delete;

  // Copies `record` and posts `message` with the copy as WPARAM (LPARAM 0)
  // to the attached window, or keeps it until Attach. False when the post
  // failed; the copy is then already freed.
  bool Post(platform::UINT message, Record record);

  // The window exists: posts what was kept, in order; later records go
  // straight to it.
  void Attach(platform::HWND window);

  // The copy that `w_param` names, now the caller's; null when it names no
  // copy of type T posted here (taken already, or a value someone else
  // posted).
  template <typename T>
  [[nodiscard]] std::unique_ptr<T> Take(platform::WPARAM w_param) {
    std::lock_guard lock(mutex_);
    const auto it = copies_.find(w_param);
    if (it == copies_.end() || !std::holds_alternative<T>(*it->second)) return nullptr;
    auto copy = std::make_unique<T>(std::move(std::get<T>(*it->second)));
    copies_.erase(it);
    return copy;
  }

  // Copies made and not yet taken or freed.
  [[nodiscard]] std::size_t Outstanding() const;

 private:
  struct Kept {
    platform::UINT message;
    platform::WPARAM key;
  };
  // Posts under mutex_; frees the copy when the post fails.
  bool PostLocked(platform::UINT message, platform::WPARAM key);

  mutable std::mutex mutex_;
  platform::HWND window_ = nullptr;
  std::unordered_map<platform::WPARAM, std::unique_ptr<Record>> copies_;
  std::vector<Kept> kept_;  // before Attach, in posting order
};

}  // namespace wrapper
