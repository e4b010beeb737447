#pragma once
// A dbus-daemon of the test's own, made this process's session bus
// (DBUS_SESSION_BUS_ADDRESS), and the test's connection to it. A service the
// test plays on the bus (a desktop's notification service, a portal) is
// named at construction; its calls are dispatched on a context of the bus's
// own, served by a thread of its own. The daemon is ended with the object.
// For tests that link gio (pelrin_test_session_bus).
//
// One thread owns an instance. After construction connection() is the
// connection, or null when the daemon did not answer within 30 s (a failed
// expectation says so); the service owns its name on the bus.
#include <gio/gio.h>
#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace test_support {

class SessionBus {
 public:
  struct Service {
    const char* introspection_xml;  // one interface
    const char* object_path;
    const char* bus_name;
    GDBusInterfaceMethodCallFunc on_call;  // gets `user_data` as its last argument
    gpointer user_data;
  };

  // `folder_name` names the scratch folder that holds the bus's socket.
  SessionBus(const std::string& folder_name, const std::optional<Service>& service);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  GDBusConnection* connection() const { return connection_; }

 private:
  TempDir dir_;
  pid_t daemon_ = -1;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusInterfaceVTable vtable_{};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace test_support
