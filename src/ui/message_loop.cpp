#include "ui/message_loop.h"

#include <algorithm>

#include "ui/display.h"
#include "ui/presenter.h"
#include "ui/window_impl_base.h"
#include "ui/window_messages.h"

namespace ui {
namespace {

// The longest a loop sleeps without a reason to wake (it still wakes at
// once for a message, a display event or a due timer).
constexpr std::chrono::milliseconds kMaxIdleWait{1000};

}  // namespace

void Inbox::Push(const platform::MSG& msg) {
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(msg);
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
}

std::deque<platform::MSG> Inbox::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<platform::MSG> out;
  out.swap(messages_);
  return out;
}

void Inbox::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [this] { return !messages_.empty(); });
}

void Inbox::SetWaker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(mutex_);
  waker_ = std::move(waker);
}

void Inbox::EndSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ended_ = true;
  }
  // A message for no window wakes the loop wherever it waits; the loop
  // drops it and tells its windows.
  Push(platform::MSG{});
}

bool Inbox::SessionEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_ended_;
}

MessageLoop::MessageLoop() : inbox_(std::make_shared<Inbox>()) {}

MessageLoop& MessageLoop::ForThisThread() {
  thread_local MessageLoop loop;
  return loop;
}

void MessageLoop::Register(WindowImplBase* window) {
  windows_.push_back(window);
  if (IsDisplayThread()) inbox_->SetWaker(&WakeDisplay);
}

void MessageLoop::Unregister(WindowImplBase* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  told_session_end_.erase(std::remove(told_session_end_.begin(), told_session_end_.end(), window),
                          told_session_end_.end());
}

void MessageLoop::TellSessionEnd() {
  const std::vector<WindowImplBase*> windows = windows_;
  for (WindowImplBase* w : windows) {
    if (!w->IsAlive() || std::find(told_session_end_.begin(), told_session_end_.end(), w) != told_session_end_.end()) {
      continue;
    }
    // Told only once the message is posted: a window without its handle
    // yet is told in a later round.
    if (w->PostMessage(WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP)) told_session_end_.push_back(w);
  }
}

WindowImplBase* MessageLoop::Find(platform::HWND handle) const {
  if (handle == nullptr) return nullptr;
  for (WindowImplBase* w : windows_) {
    if (w->GetHWND() == handle && w->IsAlive()) return w;
  }
  return nullptr;
}

WindowImplBase* MessageLoop::FindByPresenterId(std::uint32_t id) const {
  for (WindowImplBase* w : windows_) {
    if (w->IsAlive() && w->presenter() != nullptr && w->presenter()->id() == id) return w;
  }
  return nullptr;
}

void MessageLoop::ForEachWindow(const std::function<void(WindowImplBase&)>& visit) const {
  const std::vector<WindowImplBase*> windows = windows_;
  for (WindowImplBase* w : windows) {
    if (w->IsAlive()) visit(*w);
  }
}

bool MessageLoop::HandlePosted() {
  // Windows made after the end are told in the round after they exist; a
  // loop wakes at least every kMaxIdleWait.
  if (inbox_->SessionEnded()) TellSessionEnd();
  std::deque<platform::MSG> messages = inbox_->TakeAll();
  for (const platform::MSG& msg : messages) {
    // A window may be gone by the time its message is handled; the message
    // is dropped then, as Windows drops messages of destroyed windows.
    if (WindowImplBase* w = Find(msg.hwnd)) w->DispatchPosted(msg);
  }
  return !messages.empty();
}

std::chrono::steady_clock::time_point MessageLoop::FireTimers() {
  auto next = std::chrono::steady_clock::time_point::max();
  // Handlers may make or end windows; walk a copy and skip the gone.
  const std::vector<WindowImplBase*> windows = windows_;
  for (WindowImplBase* w : windows) {
    if (std::find(windows_.begin(), windows_.end(), w) == windows_.end() || !w->IsAlive()) continue;
    if (!w->GetPaintManager().HasTimers()) continue;
    next = std::min(next, w->GetPaintManager().FireDueTimers(std::chrono::steady_clock::now()));
  }
  return next;
}

void MessageLoop::RepaintAll() {
  const std::vector<WindowImplBase*> windows = windows_;
  for (WindowImplBase* w : windows) {
    if (std::find(windows_.begin(), windows_.end(), w) == windows_.end()) continue;
    if (w->IsWindowVisible() && w->GetPaintManager().NeedsRender()) w->Render();
  }
}

bool MessageLoop::RunPending() {
  if (IsDisplayThread()) PumpDisplayEvents(0, *this);
  bool worked = HandlePosted();
  FireTimers();
  RepaintAll();
  return worked;
}

void MessageLoop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    HandlePosted();
    if (done()) break;
    const auto next_timer = FireTimers();
    if (done()) break;
    RepaintAll();
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = std::min(next_timer, now + kMaxIdleWait);
    if (IsDisplayThread()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      PumpDisplayEvents(static_cast<int>(std::max<long long>(wait, 0)), *this);
    } else {
      inbox_->WaitUntil(deadline);
    }
  }
}

}  // namespace ui
