// A toast shown through a private session bus, where the test itself is the
// desktop's notification service and records what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "toast/toast.h"

extern char** environ;

namespace {

constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

struct Shown {
  std::string app_name, summary, body;
  int timeout_ms = 0;
};

// A dbus-daemon of the test's own and a notification service on it.
class FakeDesktop {
 public:
  FakeDesktop() {
    const std::string socket = (dir_.path() / "bus").string();
    const std::string address = "unix:path=" + socket;
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(test_support::WaitForFile(socket));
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
    if (connection_ == nullptr) {
      g_main_context_pop_thread_default(context_);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeDesktop::OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    EXPECT_NE(owned, nullptr);
    if (owned) g_variant_unref(owned);
    g_main_context_pop_thread_default(context_);
    loop_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      while (!stop_.load()) g_main_context_iteration(context_, TRUE);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeDesktop() {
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

  std::optional<Shown> WaitShown() {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(30), [&] { return !shown_.empty(); });
    if (shown_.empty()) return std::nullopt;
    return shown_.front();
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeDesktop*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariantIter* hints = nullptr;
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({app, summary, body, timeout});
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      self->cond_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  test_support::TempDir dir_{"toast-bus"};
  pid_t daemon_ = -1;
  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Shown> shown_;
};

}  // namespace

TEST(Toast, ShownUnderTheInstallersNameOnTheSessionBus) {
  FakeDesktop desktop;
  ASSERT_TRUE(toast::InitToast());
  toast::ShowToast(u"Pelrin开始下载", u"Pelrin将为您在电脑上启动手机软件，请稍候");
  const auto shown = desktop.WaitShown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->app_name, "Pelrin安装器");
  EXPECT_EQ(shown->summary, "Pelrin开始下载");
  EXPECT_EQ(shown->body, "Pelrin将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(shown->timeout_ms, toast::kLongDisplayMs);
}

TEST(Toast, UnavailableWithoutASessionBus) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  EXPECT_FALSE(toast::InitToast());
  toast::ShowToast(u"t", u"b");  // logged, nothing else
  EXPECT_FALSE(toast::InitToast()) << "the first answer stays";
}
