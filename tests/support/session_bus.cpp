#include "support/session_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <vector>

#include "support/wait_for.h"

extern char** environ;

namespace test_support {

SessionBus::SessionBus(const std::string& folder_name, const std::optional<Service>& service) : dir_(folder_name) {
  const std::string socket = (dir_.path() / "bus").string();
  const std::string address = "unix:path=" + socket;
  // The session bus's own rules, without its service folders: a program
  // that asks the bus to start a service (GTK's accessibility bus, dconf)
  // is told there is none, rather than given daemons that outlive the bus
  // and hold the test's output open.
  const std::filesystem::path config = dir_.path() / "bus.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>" + address + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_TRUE(WaitForFile(socket));
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The service's calls are dispatched on a context of its own, served by
  // a thread of its own.
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  // The socket file appears when the daemon binds it, a moment before it
  // listens: connect until it answers.
  GError* error = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (connection_ == nullptr && std::chrono::steady_clock::now() < deadline) {
    if (error != nullptr) g_clear_error(&error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
  if (connection_ != nullptr && service) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(service->introspection_xml, nullptr);
    vtable_.method_call = service->on_call;
    g_dbus_connection_register_object(connection_, service->object_path, node->interfaces[0], &vtable_,
                                      service->user_data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", service->bus_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        &error);
    EXPECT_NE(owned, nullptr);
    if (owned) g_variant_unref(owned);
  }
  g_main_context_pop_thread_default(context_);
  loop_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    while (!stop_.load()) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  });
}

SessionBus::~SessionBus() {
  stop_.store(true);
  g_main_context_wakeup(context_);
  if (loop_.joinable()) loop_.join();
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_context_unref(context_);
  kill(daemon_, SIGTERM);
  waitpid(daemon_, nullptr, 0);
}

}  // namespace test_support
