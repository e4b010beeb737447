/*
 * Implements the window base. Create adds a top-level window to the platform window table and runs
 * OnCreate to build the control tree. It then sizes the window, registers it with the thread's
 * MessageLoop, and starts a reader task that copies the native queue's messages into the loop's
 * inbox before making the presenter. Messages return through DispatchPosted or SendMessage into
 * HandleMessage, which handles close, session end, show, activation and system commands itself and
 * passes the rest to HandleCustomMessage. DestroyWindow undoes Create in reverse after ending the
 * owned windows; alive_ gates most operations.
 */
#include "ui/window_impl_base.h"

#include <vector>

#include "base/logger.h"
#include "platform/wide.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "ui/presenter.h"

namespace ui {
namespace {

// A WM_NULL with this WPARAM tells the reader thread to end.
constexpr WPARAM kStopReaderMark = 0x5354'4F50;
// How long the reader waits on the queue before it looks at its stop flag
// again (the stop message normally wakes it at once).
constexpr platform::DWORD kReaderPollMs = 500;

}  // namespace

WindowImplBase::WindowImplBase() = default;

// Only a window that was never destroyed gets here with alive_ set. The reader task captures
// `this`, so it is stopped and joined before the window leaves the loop and its members go.
WindowImplBase::~WindowImplBase() {
  if (alive_) {
    alive_ = false;
    StopReader();
    MessageLoop::ForThisThread().Unregister(this);
  }
}

bool WindowImplBase::Create(platform::HWND owner, std::string_view title, const Rect& rect, WindowLayer layer) {
  owner_ = owner;
  rect_ = rect;
  thread_ = std::this_thread::get_id();
  // A null result from the table is reported as a full table; no other cause is distinguished
  // here.
  top_level_ = platform::TopLevelWindow::Create(platform::FromUtf8(GetWindowClassName()), platform::FromUtf8(title),
                                                platform::RECT{rect.left, rect.top, rect.right, rect.bottom});
  if (!top_level_) {
    create_error_ = "the window table is full";
    LogFormat("ui: window {} not made: {}")(GetWindowClassName(), create_error_);
    return false;
  }
  handle_ = top_level_->handle();
  // On refusal the native window is dropped and the root detached, so the manager holds no
  // half-built tree. alive_ stays false, so the other calls do nothing on this object.
  if (OnCreate() == -1) {
    if (create_error_.empty()) create_error_ = "refused by OnCreate";
    LogFormat("ui: window {} not made: {}")(GetWindowClassName(), create_error_);
    top_level_.reset();
    handle_ = nullptr;
    manager_.AttachRoot(nullptr);
    return false;
  }
  // A rectangle with no area keeps its top left corner and takes the layout size through
  // manager_.Scale. For example, (100,100,100,100) with a 400x300 layout becomes (100, 100,
  // 100+Scale(400), 100+Scale(300)).
  if (rect_.empty()) {
    const Size layout = manager_.window_attributes().size;
    rect_ = Rect{rect.left, rect.top, rect.left + manager_.Scale(layout.cx), rect.top + manager_.Scale(layout.cy)};
  }
  top_level_->SetRect(platform::RECT{rect_.left, rect_.top, rect_.right, rect_.bottom});
  manager_.Resize(rect_.width(), rect_.height());
  // alive_ is set before the reader starts, because DispatchPosted drops every message while it is
  // false.
  alive_ = true;
  MessageLoop& loop = MessageLoop::ForThisThread();
  loop.Register(this);
  // The inbox is shared and the queue pointer is raw. StopReader joins the reader before
  // top_level_ is reset, so the pointer outlives every use.
  std::shared_ptr<Inbox> inbox = loop.inbox();
  platform::TopLevelWindow* queue = top_level_.get();
  (void)reader_.Post("window message reader", [this, inbox, queue](const base::CancellationToken&) {
    while (!stop_reader_.load()) {
      platform::MSG msg;
      // A timeout returns false, and the loop goes back to check the stop flag at least every
      // kReaderPollMs.
      if (!queue->WaitMessage(&msg, kReaderPollMs)) continue;
      // The stop mark exists only to wake the wait above, so it is not forwarded to the inbox.
      if (msg.message == platform::WM_NULL && msg.wParam == kStopReaderMark) continue;
      inbox->Push(msg);
    }
  });
  std::uint64_t owner_window = 0;
  // The presenter gets its owner's native window only when the owner is registered on this loop
  // and already has a presenter; otherwise it gets 0.
  if (WindowImplBase* owner = loop.Find(owner_); owner != nullptr && owner->presenter() != nullptr) {
    owner_window = owner->presenter()->native_window();
  }
  presenter_ = CreatePresenter(this, title, rect_, owner_window, layer);
  return true;
}

LRESULT WindowImplBase::OnCreate() { return BuildRoot(GetSkinFile()) ? 0 : -1; }

bool WindowImplBase::BuildRoot(std::string_view skin_file) {
  BuildResult built = BuildLayout(skin_file, manager_, this);
  if (!built.root) {
    create_error_ = built.error;
    return false;
  }
  manager_.AttachRoot(std::move(built.root));
  manager_.AddNotifier(this);
  InitWindow();
  // InitWindow refuses the window by setting create_error_. The root stays attached here, and
  // Create then detaches it.
  if (!create_error_.empty()) {
    manager_.RemoveNotifier(this);
    return false;
  }
  return true;
}

void WindowImplBase::StopReader() {
  stop_reader_.store(true);
  // The posted mark wakes the reader at once. Without a handle the reader sees the flag within
  // kReaderPollMs. After Join no more Push calls happen.
  if (handle_ != nullptr) (void)platform::PostMessageW(handle_, platform::WM_NULL, kStopReaderMark, 0);
  reader_.Join();
}

void WindowImplBase::DestroyWindow() {
  if (!alive_) return;
  // The windows this one owns end with it, answering as if dismissed: a
  // card left without its window would keep its modal loop, and with it
  // the process, waiting for an answer that no longer matters.
  MessageLoop& loop = MessageLoop::ForThisThread();
  // Owned windows are collected first because destroying them unregisters them, which would change
  // the set ForEachWindow walks.
  std::vector<WindowImplBase*> owned;
  loop.ForEachWindow([&](WindowImplBase& window) {
    if (window.owner_ == handle_ && &window != this) owned.push_back(&window);
  });
  // The windows are ended newest first. A pointer that Find no longer maps to its handle was
  // unregistered during an earlier pass, so it is skipped.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    if (loop.Find((*it)->handle_) != *it) continue;  // already gone with another
    (*it)->close_result_ = 0;
    (*it)->DestroyWindow();
  }
  // alive_ is cleared before the teardown, so ShowModal's RunUntil predicate sees the end. Any
  // call made from OnFinalMessage also finds the window gone.
  alive_ = false;
  StopReader();
  presenter_.reset();
  top_level_.reset();
  loop.Unregister(this);
  OnFinalMessage();
}

void WindowImplBase::ShowWindow(bool show) {
  if (std::this_thread::get_id() != thread_) {
    // Hiding must show at once to callers on other threads (the exit path
    // hides the window from any thread), so the flag changes now and the
    // display follows on the window's thread.
    visible_ = show;
    (void)PostMessage(WM_SHOWWINDOW, show ? 1 : 0, 0);
    return;
  }
  // On the window's own thread a dead window ignores the request.
  if (!alive_) return;
  visible_ = show;
  if (presenter_) {
    presenter_->Show(show);
    if (show) {
      manager_.Invalidate();
      // Showing repaints everything, so the presenter gets a whole frame rather than only the
      // parts pending before it was hidden.
      Render();
    }
  }
}

void WindowImplBase::EnableWindow(bool enable) {
  // Repeating the current state is ignored, so WM_ENABLE goes out only on a change. Disabling also
  // sends a mouse leave, which drops any hover state.
  if (!alive_ || enabled_ == enable) return;
  enabled_ = enable;
  manager_.EnableInput(enable);
  if (!enable) manager_.MouseLeave();
  SendMessage(WM_ENABLE, enable ? 1 : 0, 0);
}

void WindowImplBase::MoveWindow(const Rect& screen_rect) {
  rect_ = KeepInside(screen_rect, manager_.GetLayeredInset(), GetWorkArea(screen_rect));
  if (top_level_) top_level_->SetRect(platform::RECT{rect_.left, rect_.top, rect_.right, rect_.bottom});
  manager_.Resize(rect_.width(), rect_.height());
  if (presenter_) presenter_->Move(rect_);
}

void WindowImplBase::FollowDisplayMove(int left, int top) {
  if (!alive_) return;
  // The display has already put the window here, so only the size-keeping rectangle and the native
  // window follow; the manager and presenter are left as they are.
  rect_ = Rect{left, top, left + rect_.width(), top + rect_.height()};
  if (top_level_) top_level_->SetRect(platform::RECT{rect_.left, rect_.top, rect_.right, rect_.bottom});
}

void WindowImplBase::ResizeClient(int width, int height) {
  MoveWindow(Rect{rect_.left, rect_.top, rect_.left + width, rect_.top + height});
}

void WindowImplBase::SetIcon(WPARAM which, std::shared_ptr<const IconImage> icon) {
  (which == ICON_BIG ? big_icon_ : small_icon_) = std::move(icon);
  // The big icon is preferred, and the small one is shown only when there is no big one.
  const std::shared_ptr<const IconImage>& shown = big_icon_ ? big_icon_ : small_icon_;
  if (presenter_ && shown) presenter_->SetIcon(*shown);
}

std::shared_ptr<const IconImage> WindowImplBase::GetIcon(WPARAM which) const {
  return which == ICON_BIG ? big_icon_ : small_icon_;
}

void WindowImplBase::CenterWindow() {
  Rect area = GetWorkArea(rect_);
  // An owner registered on this loop replaces the work area. For example, area (0,0,1920,1080) and
  // a 400x300 window give left 760 and top 390.
  if (WindowImplBase* owner = MessageLoop::ForThisThread().Find(owner_)) area = owner->GetWindowRect();
  const int left = area.left + (area.width() - rect_.width()) / 2;
  const int top = area.top + (area.height() - rect_.height()) / 2;
  MoveWindow(Rect{left, top, left + rect_.width(), top + rect_.height()});
}

// The result travels in WPARAM, and HandleMessage stores it in close_result_ unless OnClose
// handles the message.
void WindowImplBase::Close(int result) { (void)PostMessage(WM_CLOSE, static_cast<WPARAM>(result), 0); }

int WindowImplBase::ShowModal() {
  // An already ended window returns its last close result without running a loop.
  if (!alive_) return close_result_;
  MessageLoop& loop = MessageLoop::ForThisThread();
  WindowImplBase* owner = loop.Find(owner_);
  if (owner != nullptr) owner->EnableWindow(false);
  ShowWindow(true);
  // The loop serves every window of the thread, including the owner's posts, until this window's
  // DestroyWindow clears alive_.
  loop.RunUntil([this] { return !alive_; });
  // The owner may have gone while the modal window ran.
  if (owner != nullptr && loop.Find(owner_) == owner) owner->EnableWindow(true);
  return close_result_;
}

LRESULT WindowImplBase::SendMessage(UINT message, WPARAM w_param, LPARAM l_param) {
  return HandleMessage(message, w_param, l_param);
}

bool WindowImplBase::PostMessage(UINT message, WPARAM w_param, LPARAM l_param) {
  // Returns false when the window has no handle or the platform post fails.
  return handle_ != nullptr && platform::PostMessageW(handle_, message, w_param, l_param);
}

void WindowImplBase::DispatchPosted(const platform::MSG& msg) {
  // Messages still queued after DestroyWindow are dropped here.
  if (!alive_) return;
  HandleMessage(msg.message, msg.wParam, msg.lParam);
}

LRESULT WindowImplBase::HandleMessage(UINT message, WPARAM w_param, LPARAM l_param) {
  bool handled = false;
  // OnClose can keep the window by setting handled; otherwise the WPARAM becomes the close result.
  if (message == WM_CLOSE) {
    const LRESULT r = OnClose(message, w_param, l_param, handled);
    if (handled) return r;
    close_result_ = static_cast<int>(w_param);
    DestroyWindow();
    return 0;
  }
  // A derived window can answer the session end through HandleCustomMessage; otherwise the window
  // closes with result 0, skipping OnClose.
  if (message == WM_ENDSESSION) {
    const LRESULT r = HandleCustomMessage(message, w_param, l_param, handled);
    if (handled) return r;
    close_result_ = 0;
    DestroyWindow();
    return 0;
  }
  if (message == WM_SHOWWINDOW) {
    ShowWindow(w_param != 0);
    return 0;
  }
  if (message == platform::WM_ACTIVATE) {
    // Another installer asked this one to come forward.
    if (w_param == platform::WA_ACTIVE && presenter_) presenter_->Raise();
    return 0;
  }
  if (message == WM_SYSCOMMAND) {
    const LRESULT r = HandleCustomMessage(message, w_param, l_param, handled);
    if (handled) return r;
    if (w_param == SC_MINIMIZE && presenter_) presenter_->Minimize();
    // SC_CLOSE is turned into a posted WM_CLOSE with 0, so it still passes through OnClose.
    if (w_param == SC_CLOSE) (void)PostMessage(WM_CLOSE, 0, 0);
    return 0;
  }
  return HandleCustomMessage(message, w_param, l_param, handled);
}

LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
  handled = false;
  return 0;
}

void WindowImplBase::Notify(Notification&) {}

std::unique_ptr<Control> WindowImplBase::CreateControl(std::string_view) { return nullptr; }

void WindowImplBase::InjectMouseMove(int x, int y) {
  if (alive_) manager_.MouseMove(x, y);
}
void WindowImplBase::InjectMouseDown(int x, int y) {
  if (alive_) manager_.MouseDown(x, y);
}
void WindowImplBase::InjectMouseUp(int x, int y) {
  if (alive_) manager_.MouseUp(x, y);
}

void WindowImplBase::InjectClick(const Control* control) {
  if (control == nullptr) return;
  // The manager places the controls while it renders, so GetPos is only current after any pending
  // render.
  if (manager_.NeedsRender()) manager_.Render();  // places the controls
  const Rect& r = control->GetPos();
  // The click lands on the centre, so rect (10,20,110,60) gives (60,40).
  const int x = r.left + r.width() / 2;
  const int y = r.top + r.height() / 2;
  InjectMouseMove(x, y);
  InjectMouseDown(x, y);
  InjectMouseUp(x, y);
}

void WindowImplBase::Render() {
  // A dead window still draws when the manager has work pending. An empty drawn rectangle, or a
  // hidden window, presents nothing.
  if (!alive_ && !manager_.NeedsRender()) return;
  const Rect drawn = manager_.Render();
  if (presenter_ && visible_ && !drawn.empty()) presenter_->Present(manager_.surface(), drawn);
}

bool WindowImplBase::SaveToPng(const std::string& path) {
  // Rendering first makes the file match every change made so far.
  Render();
  return manager_.SaveToPng(path);
}

}  // namespace ui
