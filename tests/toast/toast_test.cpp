// A toast shown through a private session bus, where the test itself is the
// desktop's notification service and records what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scoped_setting.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "toast/toast.h"

namespace {

// Describes the interface the fake service exports. Notify's argument types are the ones unpacked
// in OnCall, and its single out argument is the id returned there.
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

// One Notify call as the service received it.
struct Shown {
  std::string app_name, summary, body;
  int timeout_ms = 0;
};

// A dbus-daemon of the test's own and a notification service on it.
class FakeDesktop {
 public:
  // Waits up to 30 seconds for a Notify call. It returns the first call recorded, even if more
  // have arrived, or nullopt if none came in time.
  std::optional<Shown> WaitShown() {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(30), [&] { return !shown_.empty(); });
    if (shown_.empty()) return std::nullopt;
    return shown_.front();
  }

 private:
  // GDBus calls this for every method on the exported object; self_ptr is the FakeDesktop passed
  // in the Service.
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
      // The "&s" strings point into `parameters` and are copied into Shown while the lock is held.
      // The two array iterators are allocated by g_variant_get and freed below.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({app, summary, body, timeout});
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      // Waiters are woken after the lock is released, so WaitShown can take it at once.
      self->cond_.notify_all();
      // Every Notify gets id 1.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Shown> shown_;
  // Last: the service's calls, which use the members above, end first.
  test_support::SessionBus bus_{"toast-bus", test_support::SessionBus::Service{
      kIntrospection, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", &FakeDesktop::OnCall, this}};
};

// Each case sets toasts up as a new process does, on the session bus it
// finds, and leaves the bus settings as it found them.
class Toast : public testing::Test {
 protected:
  // InitToast keeps its first answer, as the second case checks, so without this a previous case's
  // result would carry over into the next one.
  void TearDown() override { toast::ForgetToastSetUpForTesting(); }

  // The cases unset or overwrite these variables directly. These scoped settings restore them when
  // the case ends.
  test_support::ScopedSetting bus_{"DBUS_SESSION_BUS_ADDRESS"};
  test_support::ScopedSetting display_{"DISPLAY"};
  test_support::ScopedSetting runtime_dir_{"XDG_RUNTIME_DIR"};
};

}  // namespace

TEST_F(Toast, ShownUnderTheInstallersNameOnTheSessionBus) {
  // Created before InitToast so that its bus and service exist when toasts are set up.
  FakeDesktop desktop;
  ASSERT_TRUE(toast::InitToast());
  // The texts are given as UTF-16, and D-Bus carries UTF-8. The narrow literals below therefore
  // check the conversion as well as the fields.
  toast::ShowToast(u"Pelrin开始下载", u"Pelrin将为您在电脑上启动手机软件，请稍候");
  const auto shown = desktop.WaitShown();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->app_name, "Pelrin安装器");
  EXPECT_EQ(shown->summary, "Pelrin开始下载");
  EXPECT_EQ(shown->body, "Pelrin将为您在电脑上启动手机软件，请稍候");
  EXPECT_EQ(shown->timeout_ms, toast::kLongDisplayMs);
}

TEST_F(Toast, UnavailableWithoutASessionBus) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  // With no bus address, no display and a runtime directory that does not exist, no session bus
  // can be found.
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  EXPECT_FALSE(toast::InitToast());
  toast::ShowToast(u"t", u"b");  // logged, nothing else
  EXPECT_FALSE(toast::InitToast()) << "the first answer stays";
}
