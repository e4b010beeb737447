#pragma once
// WindowImplBase: the base of every window of the program. A window has a
// handle of the environment's window table (platform/window.h), so any
// thread or process can post to it; a paint manager holding its control
// tree, built from a layout of the skin archive; and a buffer it always
// draws into. With a display open (display.h) it is also shown there.
//
// A derived window names its class and layout and reacts through the
// virtual operations: InitWindow once the tree is built, Notify for its
// controls' notifications, CreateControl for tags the kit does not know,
// OnClose for close requests and HandleCustomMessage for every other
// message (WM_ENABLE and the program's WM_USER + n).
//
// Threads: a window lives on the thread that created it and is served by
// that thread's MessageLoop; everything but PostMessage, Close, ShowWindow
// and IsWindowVisible runs there. Those run on any thread (ShowWindow off
// the window's thread takes effect when the window's thread handles it).
//
// Failure: Create returns false when the layout cannot be built; the
// window then does not exist and GetCreateError says why, so the caller
// can show it and shut down in order.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/task_runner.h"
#include "platform/window.h"
#include "ui/dialog_builder.h"
#include "ui/notify.h"
#include "ui/paint_manager.h"
#include "ui/presenter.h"
#include "ui/window_icon.h"
#include "ui/window_messages.h"

namespace ui {

class Presenter;
class Inbox;

class WindowImplBase : public INotifyUI, public IDialogBuilderCallback {
 public:
  WindowImplBase();
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // Makes the window (hidden) owned by `owner` (null: none) at `rect` in
  // screen pixels; a rectangle of no size takes the layout's size scaled by
  // the paint manager's scale. Runs OnCreate, which builds the layout and
  // calls InitWindow. `layer` is where the window manager keeps it among
  // the other windows.
  [[nodiscard]] bool Create(platform::HWND owner, std::string_view title, const Rect& rect,
                            WindowLayer layer = WindowLayer::kNormal);
  [[nodiscard]] const std::string& GetCreateError() const { return create_error_; }
  [[nodiscard]] platform::HWND GetHWND() const { return handle_; }
  // The window this one was made for (null: none).
  [[nodiscard]] platform::HWND GetOwner() const { return owner_; }
  [[nodiscard]] bool IsAlive() const { return alive_; }
  PaintManager& GetPaintManager() { return manager_; }

  void ShowWindow(bool show = true);
  [[nodiscard]] bool IsWindowVisible() const { return visible_.load(); }
  // Disables or enables input; sends WM_ENABLE.
  void EnableWindow(bool enable);
  [[nodiscard]] bool IsWindowEnabled() const { return enabled_; }
  // Where the window is: where the program last put it, or where the user
  // or the window manager moved it since (FollowDisplayMove).
  [[nodiscard]] Rect GetWindowRect() const { return rect_; }
  // Moves and resizes the window, keeping what it shows (the window less
  // its layered inset) inside the work area of its display (display.h):
  // a window put partly off the area is moved onto it, one larger than the
  // area has its left and top edges on the area's. ResizeClient and
  // CenterWindow go through here; moves by the user do not.
  void MoveWindow(const Rect& screen_rect);
  // Resizes keeping the top left corner (as far as the work area allows).
  void ResizeClient(int width, int height);
  // Centres on the owner, or on the work area of its display (display.h)
  // without one; then kept inside the work area as MoveWindow does.
  void CenterWindow();
  // The display moved the window to (`left`, `top`), screen pixels (a drag
  // by its caption, the window manager): the window's rectangle follows,
  // keeping its size, so later resizes and centring start from there.
  void FollowDisplayMove(int left, int top);

  // WM_SETICON: the window's big (title and task bar, ICON_BIG) or small
  // (ICON_SMALL) icon; the display shows the big one, or the small one while
  // there is no big one. Null clears it.
  void SetIcon(WPARAM which, std::shared_ptr<const IconImage> icon);
  [[nodiscard]] std::shared_ptr<const IconImage> GetIcon(WPARAM which) const;

  // Asks the window to close with `result` (posts WM_CLOSE).
  void Close(int result = 1);
  // Shows the window and serves the thread's windows until this one is
  // gone; the owner is disabled meanwhile and enabled again after. Returns
  // the result of the close that ended the window (0 for a system close).
  int ShowModal();
  [[nodiscard]] int GetCloseResult() const { return close_result_; }
  // Ends the window at once (no OnClose), and first every window of this
  // thread it owns, each as if dismissed (close result 0, no OnClose).
  void DestroyWindow();

  // Handles a message now (window thread).
  LRESULT SendMessage(UINT message, WPARAM w_param = 0, LPARAM l_param = 0);
  // Queues a message for the window's thread (any thread).
  bool PostMessage(UINT message, WPARAM w_param = 0, LPARAM l_param = 0);

  // Input as the display would deliver it, in buffer pixels.
  void InjectMouseMove(int x, int y);
  void InjectMouseDown(int x, int y);
  void InjectMouseUp(int x, int y);
  // Press and release at the centre of the control.
  void InjectClick(const Control* control);

  // Draws what is pending into the buffer (and shows it when shown).
  void Render();
  [[nodiscard]] bool SaveToPng(const std::string& path);
  [[nodiscard]] Presenter* presenter() const { return presenter_.get(); }

  // Handles a message from the thread's inbox (called by the loop).
  void DispatchPosted(const platform::MSG& msg);

 protected:
  [[nodiscard]] virtual std::string GetWindowClassName() const = 0;
  [[nodiscard]] virtual std::string GetSkinFile() = 0;
  virtual void InitWindow() {}
  // Builds the layout: returns -1 to refuse creation (GetCreateError set).
  virtual LRESULT OnCreate();
  // Builds `skin_file` with this window as builder callback, attaches the
  // root, adds this window as a receiver and calls InitWindow. False (and
  // GetCreateError) when the layout does not build, or when InitWindow
  // refused the window by setting create_error_ (a layout that lacks what
  // the window's code needs).
  bool BuildRoot(std::string_view skin_file);
  // WM_CLOSE: leave `handled` false to let the window close.
  virtual LRESULT OnClose(UINT message, WPARAM w_param, LPARAM l_param, bool& handled);
  virtual LRESULT HandleCustomMessage(UINT message, WPARAM w_param, LPARAM l_param, bool& handled);
  virtual LRESULT HandleMessage(UINT message, WPARAM w_param, LPARAM l_param);
  // The window is gone (after DestroyWindow).
  virtual void OnFinalMessage() {}
  void Notify(Notification& notification) override;
  std::unique_ptr<Control> CreateControl(std::string_view class_name) override;

  std::string create_error_;

 private:
  void StopReader();

  PaintManager manager_;
  platform::HWND handle_ = nullptr;
  platform::HWND owner_ = nullptr;
  std::unique_ptr<platform::TopLevelWindow> top_level_;
  std::unique_ptr<Presenter> presenter_;
  base::TaskRunner reader_{1};  // moves the window queue's messages to the inbox
  std::atomic<bool> stop_reader_{false};
  Rect rect_;
  std::shared_ptr<const IconImage> big_icon_;
  std::shared_ptr<const IconImage> small_icon_;
  bool alive_ = false;
  std::atomic<bool> visible_{false};
  std::thread::id thread_;
  bool enabled_ = true;
  int close_result_ = 0;
};

}  // namespace ui
