#pragma once
// Notifications: what a control tells its window ("click", "selectchanged",
// "timer", "windowinit"), delivered on the window's thread to every
// receiver the window's paint manager lists, in order.
#include <cstdint>
#include <string>

namespace ui {

class Control;

inline constexpr const char* kNotifyClick = "click";
inline constexpr const char* kNotifySelectChanged = "selectchanged";
inline constexpr const char* kNotifyTimer = "timer";
inline constexpr const char* kNotifyWindowInit = "windowinit";

struct Notification {
  std::string type;
  // The control the notification is about; null for "windowinit".
  Control* sender = nullptr;
  // "timer": the timer id.
  std::uintptr_t w_param = 0;
  std::intptr_t l_param = 0;
};

class INotifyUI {
 public:
  virtual void Notify(Notification& notification) = 0;

 protected:
  ~INotifyUI() = default;
};

}  // namespace ui
