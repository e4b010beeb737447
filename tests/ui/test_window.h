/*
 * Records what a window of the tests receives, so tests can check it afterwards. Each notification
 * is stored with its sender's name, whether the "check" option was selected at that moment, and
 * the receiving thread. Each custom message is stored the same way. The on_notify and on_message
 * callbacks run after the record is made, so a callback already sees its own entry. Close requests
 * are counted, and refuse_close sets how each one is answered. The "Disc" tag builds a Disc, an
 * orange filled circle.
 */
#pragma once
// A window of the tests: records its notifications and messages, makes the
// custom tag "Disc" through its builder callback.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_skin.h"
#include "ui/control.h"
#include "ui/option.h"
#include "ui/window_impl_base.h"

namespace ui_test {

// A filled circle: the program's own kind of control.
class Disc : public ui::Control {
 public:
  std::string_view GetClass() const override { return "DiscUI"; }
  void PaintStatusImage(cairo_t* cr) override {
    const ui::Rect& r = GetPos();
    // The circle is centred in the control's rect with half the shorter side as radius: a 40 by 20
    // rect gives radius 10.
    cairo_arc(cr, r.left + r.width() / 2.0, r.top + r.height() / 2.0, std::min(r.width(), r.height()) / 2.0, 0,
              2 * 3.14159265358979);
    cairo_set_source_rgba(cr, 0.9, 0.5, 0.1, 1);
    cairo_fill(cr);
  }
};

struct SeenNotification {
  std::string type;
  std::string sender;
  std::uintptr_t w_param;
  bool check_selected;  // "check" as it was when the notification came
  std::thread::id thread;
};

struct SeenMessage {
  ui::UINT message;
  ui::WPARAM w_param;
  ui::LPARAM l_param;
  std::thread::id thread;
};

class TestWindow : public ui::WindowImplBase {
 public:
  explicit TestWindow(std::string layout = kControlsLayout) : layout_(std::move(layout)) {}

  std::vector<SeenNotification> notifications;
  std::vector<SeenMessage> messages;
  std::function<void(ui::Notification&)> on_notify;
  std::function<void(ui::UINT, ui::WPARAM)> on_message;
  bool refuse_close = false;
  int close_requests = 0;
  bool init_called = false;

 protected:
  std::string GetWindowClassName() const override { return "ui_test_window"; }
  std::string GetSkinFile() override { return layout_; }
  void InitWindow() override { init_called = true; }
  void Notify(ui::Notification& n) override {
    auto* check = GetPaintManager().FindControlAs<ui::Option>("check");
    // A null sender is recorded as an empty name, and a missing "check" option as not selected.
    notifications.push_back(SeenNotification{n.type, n.sender ? n.sender->GetName() : "", n.w_param,
                                             check != nullptr && check->IsSelected(), std::this_thread::get_id()});
    if (on_notify) on_notify(n);
  }
  std::unique_ptr<ui::Control> CreateControl(std::string_view name) override {
    if (name == "Disc") return std::make_unique<Disc>();
    // Any other tag name builds nothing here.
    return nullptr;
  }
  ui::LRESULT HandleCustomMessage(ui::UINT m, ui::WPARAM w, ui::LPARAM l, bool& handled) override {
    messages.push_back(SeenMessage{m, w, l, std::this_thread::get_id()});
    // Only messages from WM_USER upward are marked handled; lower ones are recorded but left
    // unhandled.
    handled = m >= platform::WM_USER;
    if (on_message) on_message(m, w);
    return 0;
  }
  ui::LRESULT OnClose(ui::UINT, ui::WPARAM, ui::LPARAM, bool& handled) override {
    // Every request is counted, whether refused or not.
    ++close_requests;
    handled = refuse_close;
    return 0;
  }

 private:
  std::string layout_;
};

}  // namespace ui_test
