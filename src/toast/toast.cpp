/*
 * Decides once per process whether desktop notifications can be shown, then shows them through
 * libnotify. InitToast asks the session bus whether the notification service's name has an owner,
 * and sets up libnotify only if it does. The combined answer is kept in g_initialised, so every
 * later ShowToast reuses it without asking the bus again. ShowToast converts the wide title and
 * body to UTF-8 and hands one notification to the service.
 */
#include "toast/toast.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <string>

#include "base/kept_value.h"
#include "base/logger.h"
#include "base/text_convert.h"

namespace toast {
namespace {

constexpr char kNotificationService[] = "org.freedesktop.Notifications";

// Holds the first InitToast result until ForgetToastSetUpForTesting clears it.
constinit base::KeptValue<bool> g_initialised;

// Whether the session bus can be reached and a notification service owns
// its name there. Asking the bus itself (not the service) keeps the check
// short: a service that would only be started on demand is not waited for.
bool NotificationServiceRuns() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    LogFormat("no session bus: {}")(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kNotificationService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs,
      nullptr, &error);
  // The reply no longer needs the connection, so it is released before the reply is inspected, on
  // both the failure and the success path.
  g_object_unref(bus);
  if (reply == nullptr) {
    LogFormat("session bus did not answer: {}")(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) LogFormat("no notification service on the session bus")();
  return owned == TRUE;
}

}  // namespace

bool InitToast() {
  // The && keeps notify_init from running when no service owns the name, so a machine without a
  // service never sets up the library.
  return g_initialised.Get([] { return NotificationServiceRuns() && notify_init(kToastAppName) == TRUE; });
}

void ForgetToastSetUpForTesting() {
  g_initialised.ForgetForTesting();
  if (notify_is_initted() == TRUE) notify_uninit();
}

void ShowToast(WStringView title, WStringView body) {
  if (!InitToast()) {
    LogFormat("WinToast::initialize fail")();
    return;
  }
  const std::string title_text = WideToUtf8(title);
  const std::string body_text = WideToUtf8(body);
  NotifyNotification* notification = notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
  notify_notification_set_timeout(notification, kLongDisplayMs);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    LogFormat("showToast fail")();
    if (error != nullptr) {
      LogFormat("notification refused: {}")(error->message);
      g_error_free(error);
    }
  }
  // Released whether or not the service accepted the notification.
  g_object_unref(notification);
}

}  // namespace toast
