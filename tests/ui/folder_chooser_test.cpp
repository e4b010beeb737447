// The desktop's folder chooser: through a portal of the test's own on a
// private session bus, through a stand-in zenity on the search path, and the
// modal question for a window with a scripted chooser.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/test_skin.h"
#include "test_window.h"
#include "ui/folder_chooser.h"
#include "ui/window_messages.h"

namespace {

constexpr char kPortalIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

struct PortalAnswer {
  guint32 response = 0;  // 0 chosen, 1 cancelled
  std::string uri;
};

// A dbus-daemon of the test's own; with `with_portal` the test also serves
// the portal's file chooser on it, answering every request with `answer`.
class FakeSessionBus {
 public:
  FakeSessionBus(bool with_portal, PortalAnswer answer)
      : answer_(std::move(answer)),
        bus_("chooser-bus", with_portal ? std::optional(test_support::SessionBus::Service{
                                              kPortalIntrospection, "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Desktop", &FakeSessionBus::OnCall, this})
                                        : std::nullopt) {}

  // The options of the last OpenFile call: directory, title.
  bool asked_directory() const { return asked_directory_.load(); }
  int requests() const { return requests_.load(); }

 private:
  static void OnCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeSessionBus*>(self_ptr);
    if (std::string(method) != "OpenFile") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
    gboolean directory = FALSE;
    g_variant_lookup(options, "directory", "b", &directory);
    self->asked_directory_.store(directory == TRUE);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string unique = sender;
    unique.erase(0, 1);
    for (char& c : unique) {
      if (c == '.') c = '_';
    }
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
    g_variant_unref(options);
    ++self->requests_;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (!self->answer_.uri.empty()) {
      const gchar* uris[] = {self->answer_.uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->answer_.response, &results), nullptr);
  }

  PortalAnswer answer_;
  std::atomic<bool> asked_directory_{false};
  std::atomic<int> requests_{0};
  // Last: the portal's calls, which use the members above, end first.
  test_support::SessionBus bus_;
};

TEST(FolderChooser, PortalAnswersWithTheChosenFolderOrNothingWhenCancelled) {
  test_support::TempDir chosen("chosen folder");
  {
    gchar* uri = g_filename_to_uri(chosen.path().c_str(), nullptr, nullptr);
    FakeSessionBus bus(true, PortalAnswer{0, uri});
    g_free(uri);
    auto folder = ui::MakeDesktopFolderChooser()->ChooseFolder("");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, chosen.path());
    EXPECT_TRUE(bus.asked_directory());
  }
  {
    FakeSessionBus bus(true, PortalAnswer{1, ""});
    EXPECT_FALSE(ui::MakeDesktopFolderChooser()->ChooseFolder("").has_value());
    EXPECT_EQ(bus.requests(), 1);
  }
}

// Without a portal on the bus the chooser falls back to zenity; a stand-in
// prints its arguments' verdict: a folder when asked for a directory.
// The installer blocks its stop signals from its first code on: the dialog
// program still starts with none blocked (it answers nothing otherwise).
TEST(FolderChooser, ZenityAnswersWhenNoPortalDoes) {
  FakeSessionBus bus(false, PortalAnswer{});
  test_support::TempDir bin("chooser-bin");
  test_support::TempDir chosen("zenity chose");
  const auto zenity = bin.path() / "zenity";
  {
    std::ofstream script(zenity);
    script << "#!/bin/sh\n"
              "case \" $* \" in *' --directory '*) ;; *) exit 2;; esac\n"
              "while read -r key value; do\n"
              "  [ \"$key\" = SigBlk: ] && [ \"$value\" != 0000000000000000 ] && exit 3\n"
              "done < /proc/$$/status\n"
              "[ -f \"$0.cancel\" ] && exit 1\n"
              "printf '%s\\n' '"
           << chosen.path().string() << "'\n";
  }
  chmod(zenity.c_str(), 0755);
  setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  // Blocked in this thread only once the test's own bus runs.
  sigset_t stops;
  sigset_t before;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
  struct RestoreMask {
    sigset_t mask;
    ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{before};
  auto folder = ui::MakeDesktopFolderChooser()->ChooseFolder("");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, chosen.path());
  std::ofstream(zenity.string() + ".cancel") << "";
  EXPECT_FALSE(ui::MakeDesktopFolderChooser()->ChooseFolder("").has_value());
}

class ScriptedChooser : public ui::FolderChooser {
 public:
  explicit ScriptedChooser(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> ChooseFolder(const std::string&) override {
    ++asked;
    return answer_;
  }
  std::atomic<int> asked{0};

 private:
  std::optional<std::filesystem::path> answer_;
};

// The question is modal: the owner gets WM_ENABLE 0 before and 1 after, and
// the host folder comes back as the environment's Windows path.
TEST(FolderChooser, BrowseDisablesTheOwnerAndAnswersAWindowsPath) {
  test_support::TempDir skin("chooser-skin");
  ui_test::LoadTestSkin(skin.path());
  ui_test::TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "owner", ui::Rect{})) << window.GetCreateError();
  const auto c_root = platform::ToHostPath(std::string_view("C:\\"));
  ASSERT_TRUE(c_root.has_value());
  std::filesystem::create_directories(*c_root / "Games");
  auto chooser = std::make_shared<ScriptedChooser>(*c_root / "Games");
  ui::SetFolderChooser(chooser);
  auto chosen = ui::BrowseForFolder(&window, "");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, u"C:\\Games");
  EXPECT_EQ(chooser->asked.load(), 1);
  std::vector<ui::WPARAM> enables;
  for (const auto& m : window.messages) {
    if (m.message == ui::WM_ENABLE) enables.push_back(m.w_param);
  }
  EXPECT_EQ(enables, (std::vector<ui::WPARAM>{0, 1}));
  EXPECT_TRUE(window.IsWindowEnabled());

  ui::SetFolderChooser(std::make_shared<ScriptedChooser>(std::nullopt));
  EXPECT_FALSE(ui::BrowseForFolder(&window, "").has_value());
  ui::SetFolderChooser(nullptr);
  window.DestroyWindow();
}

}  // namespace
