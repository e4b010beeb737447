#pragma once
// Desktop notifications ("toasts") of the installer: a two-line notification
// under the installer's application name, shown through the desktop's
// notification service on the session bus.
//
// Toasts never fail their caller: without a session bus or a notification
// service (a machine without a desktop, a service run as root) they are
// unavailable, which is logged and otherwise ignored. Any thread may call
// these.
#include "platform/wide.h"

namespace toast {

// The application name toasts are shown under: "Pelrin安装器".
inline constexpr char kToastAppName[] = "Pelrin安装器";
// How long a toast stays, the long display duration.
inline constexpr int kLongDisplayMs = 25000;
// Longest wait for the session bus's answer whether a notification service
// runs.
inline constexpr int kBusQueryTimeoutMs = 2000;

// Sets up the notification library under kToastAppName, once per process
// (later calls return the first result): true when a notification service
// is there to show toasts.
[[nodiscard]] bool InitToast();

// Tests only: the next InitToast sets up again, as the first call of a new
// process does (the library forgets its bus connection too). Call while no
// toast is being shown.
void ForgetToastSetUpForTesting();

// Shows a toast with `title` and `body`. Logs "WinToast::initialize fail"
// when toasts are unavailable and "showToast fail" when the service refused
// it.
void ShowToast(WStringView title, WStringView body);

}  // namespace toast
