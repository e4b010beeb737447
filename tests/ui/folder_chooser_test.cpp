// The desktop's folder chooser: through a portal of the test's own on a
// private session bus, through stand-ins for zenity and kdialog on the search
// path, the modal question for a window with a scripted chooser, and the
// dialog of a scripted dialog program on a desktop of the test's own.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/private_display.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/test_skin.h"
#include "test_window.h"
#include "ui/display.h"
#include "ui/folder_chooser.h"
#include "ui/message_loop.h"
#include "ui/presenter.h"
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

constexpr char kRequestIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

struct PortalAnswer {
  guint32 response = 0;  // 0 chosen, 1 cancelled
  std::string uri;
  bool held = false;  // no answer at all: the user has not answered yet
};

// A dbus-daemon of the test's own; with `with_portal` the test also serves
// the portal's file chooser on it, answering every request with `answer`.
// Each request's handle serves Request.Close, as the portal's do.
class FakeSessionBus {
 public:
  FakeSessionBus(bool with_portal, PortalAnswer answer)
      : answer_(std::move(answer)),
        request_node_(g_dbus_node_info_new_for_xml(kRequestIntrospection, nullptr)),
        bus_("chooser-bus", with_portal ? std::optional(test_support::SessionBus::Service{
                                              kPortalIntrospection, "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Desktop", &FakeSessionBus::OnCall, this})
                                        : std::nullopt) {}
  ~FakeSessionBus() = default;

  // The options of the last OpenFile call: directory, title.
  bool asked_directory() const { return asked_directory_.load(); }
  int requests() const { return requests_.load(); }
  // The parent window the last request named, and its handle.
  std::string parent_window() const {
    std::lock_guard lock(mutex_);
    return parent_window_;
  }
  std::string handle() const {
    std::lock_guard lock(mutex_);
    return handle_;
  }
  // The handles of the requests closed, in order.
  std::vector<std::string> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  static void OnRequestCall(GDBusConnection*, const gchar*, const gchar* object_path, const gchar*,
                            const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeSessionBus*>(self_ptr);
    if (std::string(method) == "Close") {
      std::lock_guard lock(self->mutex_);
      self->closed_.emplace_back(object_path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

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
    static const GDBusInterfaceVTable request_vtable{&FakeSessionBus::OnRequestCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, handle.c_str(), self->request_node_->interfaces[0],
                                      &request_vtable, self, nullptr, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      self->parent_window_ = parent;
      self->handle_ = handle;
    }
    ++self->requests_;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    if (self->answer_.held) return;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (!self->answer_.uri.empty()) {
      const gchar* uris[] = {self->answer_.uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", self->answer_.response, &results), nullptr);
  }

  struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* node) const { g_dbus_node_info_unref(node); }
  };

  PortalAnswer answer_;
  std::atomic<bool> asked_directory_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string parent_window_;       // under mutex_
  std::string handle_;              // under mutex_
  std::vector<std::string> closed_;  // under mutex_
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> request_node_;
  // Last: the portal's calls, which use the members above, end first.
  test_support::SessionBus bus_;
};

TEST(FolderChooser, PortalAnswersWithTheChosenFolderOrNothingWhenCancelled) {
  test_support::TempDir chosen("chosen folder");
  {
    gchar* uri = g_filename_to_uri(chosen.path().c_str(), nullptr, nullptr);
    FakeSessionBus bus(true, PortalAnswer{0, uri});
    g_free(uri);
    auto folder = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {});
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, chosen.path());
    EXPECT_TRUE(bus.asked_directory());
    // A window without an X window (headless) names no parent.
    EXPECT_EQ(bus.parent_window(), "");
    EXPECT_TRUE(bus.closed().empty());
  }
  {
    FakeSessionBus bus(true, PortalAnswer{1, ""});
    EXPECT_FALSE(ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {}).has_value());
    EXPECT_EQ(bus.requests(), 1);
  }
}

// The portal's dialog is shown for the window's X window ("x11:" and its id
// in hex); a stop while the user has not answered closes the request (the
// portal then ends its dialog) and answers nothing, without falling back to
// another dialog.
TEST(FolderChooser, PortalRequestNamesItsWindowAndIsClosedByAStop) {
  FakeSessionBus bus(true, PortalAnswer{0, "", true});
  base::CancellationSource stop;
  std::atomic<bool> returned{false};
  std::optional<std::filesystem::path> folder = std::filesystem::path("not asked");
  std::thread asker([&] {
    folder = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0x2a00005, stop.Token());
    returned.store(true);
  });
  EXPECT_TRUE(test_support::WaitFor([&] { return bus.requests() == 1; }));
  EXPECT_EQ(bus.parent_window(), "x11:2a00005");
  EXPECT_FALSE(returned.load());
  stop.Cancel();
  EXPECT_TRUE(test_support::WaitFor([&] { return returned.load(); }));
  asker.join();
  EXPECT_FALSE(folder.has_value());
  EXPECT_EQ(bus.requests(), 1);
  EXPECT_EQ(bus.closed(), std::vector<std::string>{bus.handle()});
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
  auto folder = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {});
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, chosen.path());
  std::ofstream(zenity.string() + ".cancel") << "";
  EXPECT_FALSE(ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {}).has_value());
}

// Each dialog program is shown for the window's X window (its id in
// decimal, as both read it), in the way it is told so; headless, for none.
struct DialogProgramCase {
  const char* name;
  const char* program;
  std::uint64_t parent_window;
  std::vector<std::string> args;
};

void PrintTo(const DialogProgramCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserDialogProgram : public testing::TestWithParam<DialogProgramCase> {};

TEST_P(FolderChooserDialogProgram, IsShownForTheWindow) {
  FakeSessionBus bus(false, PortalAnswer{});
  test_support::TempDir bin("chooser-bin");
  const auto program = bin.path() / GetParam().program;
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 1\n";
  }
  chmod(program.c_str(), 0755);
  setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_FALSE(ui::MakeDesktopFolderChooser()->ChooseFolder("Pick", GetParam().parent_window, {}).has_value());
  std::ifstream recorded(program.string() + ".args");
  std::vector<std::string> args;
  for (std::string line; std::getline(recorded, line);) args.push_back(line);
  EXPECT_EQ(args, GetParam().args);
}

INSTANTIATE_TEST_SUITE_P(
    ZenityAndKdialog, FolderChooserDialogProgram,
    testing::Values(
        DialogProgramCase{"ZenityHeadless", "zenity", 0, {"--file-selection", "--directory", "--title=Pick"}},
        DialogProgramCase{"ZenityForAWindow",
                          "zenity",
                          0x2a00005,
                          {"--file-selection", "--directory", "--title=Pick", "--attach=44040197"}},
        DialogProgramCase{"KdialogHeadless", "kdialog", 0, {"--title", "Pick", "--getexistingdirectory", "."}},
        DialogProgramCase{"KdialogForAWindow",
                          "kdialog",
                          0x2a00005,
                          {"--title", "Pick", "--attachto", "44040197", "--getexistingdirectory", "."}}),
    [](const testing::TestParamInfo<DialogProgramCase>& info) { return std::string(info.param.name); });

class ScriptedChooser : public ui::FolderChooser {
 public:
  explicit ScriptedChooser(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> ChooseFolder(const std::string&, std::uint64_t parent,
                                                    const base::CancellationToken&) override {
    parent_window.store(parent);
    ++asked;
    return answer_;
  }
  std::atomic<int> asked{0};
  std::atomic<std::uint64_t> parent_window{1};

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
  EXPECT_EQ(chooser->parent_window.load(), 0u);  // headless: no X window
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

// ---- on a desktop ------------------------------------------------------------

// The X window ids that xprop prints ("0x..."), in order.
std::vector<unsigned long> WindowIds(const std::string& xprop) {
  std::vector<unsigned long> ids;
  for (std::size_t at = xprop.find("0x"); at != std::string::npos; at = xprop.find("0x", at + 2)) {
    ids.push_back(std::stoul(xprop.substr(at), nullptr, 16));
  }
  return ids;
}

// What the scripted dialog reported: its window and how often it got the
// focus; 0 for both before it was shown.
struct DialogReport {
  unsigned long window = 0;
  int focus = 0;
};
DialogReport ReadDialogReport(const std::filesystem::path& path) {
  DialogReport report;
  std::ifstream file(path);
  std::string key;
  while (file >> key) {
    if (key == "window") file >> report.window;
    if (key == "focus") file >> report.focus;
  }
  return report;
}

// The number a dialog script wrote into `path`; 0 when it wrote none.
long ReadNumber(const std::filesystem::path& path) {
  std::ifstream file(path);
  long number = 0;
  file >> number;
  return number;
}

// Whether the process is gone: ended and reaped, or a zombie waiting for
// its reaper.
bool ProcessGone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_name = text.rfind(')');
  return after_name != std::string::npos && after_name + 2 < text.size() && text[after_name + 2] == 'Z';
}

enum class WindowEnd { kStop, kQuit, kDisplayLost };

struct DesktopCase {
  const char* name;
  WindowEnd end;
  bool composited;
};

// The folder chooser as a desktop user meets it: the dialog program (the
// scripted one, as zenity, on a desktop with a window manager, with or
// without a compositing manager) is shown for the window; an activation of
// the disabled window (as a task bar does) gives the focus to the dialog,
// which stays above the window; a close asked of the window (a task bar's
// close) reaches it not at all while the dialog is up; and the window's
// end (a stop of the program, its quit, the display's loss) ends the
// dialog, with the helper it started, and the question.
void PrintTo(const DesktopCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserOnDesktop : public testing::TestWithParam<DesktopCase> {};

TEST_P(FolderChooserOnDesktop, TheDialogIsModalToItsWindowAndEndsWithIt) {
  if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 800x600x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  if (GetParam().composited) {
    ASSERT_TRUE(server.StartCompositor()) << "xcompmgr (scripts/packages/test_tools.txt)";
  }
  setenv("DISPLAY", server.name().c_str(), 1);
  // No portal answers: the dialog program is asked.
  setenv("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus().c_str(), 1);
  test_support::TempDir skin("chooser-skin");
  ui_test::LoadTestSkin(skin.path());
  ASSERT_TRUE(ui::OpenDisplay());
  struct CloseDisplay {
    ~CloseDisplay() { ui::CloseDisplay(); }
  } close_display;

  test_support::TempDir bin("chooser-bin");
  const auto zenity = bin.path() / "zenity";
  const auto report = bin.path() / "dialog";
  {
    // The dialog starts a helper of its own, which keeps its output open.
    std::ofstream script(zenity);
    script << "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$0.args\"\n"
              "echo $$ > \"$0.pid\"\n"
              "sleep 300 &\n"
              "echo $! > \"$0.helper\"\n"
              "exec '"
           << SCRIPTED_FOLDER_DIALOG << "' '" << report.string() << "' \"$@\"\n";
  }
  chmod(zenity.c_str(), 0755);
  setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);

  ui_test::TestWindow owner;
  // A close that reached the window would ask the user (the installer's
  // quit card); refused, it is only counted.
  owner.refuse_close = true;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{100, 100, 420, 360})) << owner.GetCreateError();
  ASSERT_NE(owner.presenter(), nullptr);
  owner.ShowWindow(true);
  const unsigned long owner_window = owner.presenter()->native_window();
  constexpr ui::UINT kQuit = platform::WM_USER + 7;
  // The program's quit ends the window (as the quit card's "退出" does).
  owner.on_message = [&](ui::UINT message, ui::WPARAM) {
    if (message == kQuit) owner.DestroyWindow();
  };
  const std::shared_ptr<ui::Inbox> inbox = ui::MessageLoop::ForThisThread().inbox();

  std::atomic<bool> browse_returned{false};
  DialogReport shown;
  bool focus_handed_over = false;
  bool dialog_above = false;
  bool close_handled = false;
  bool ended_the_question = false;
  // The user's side, while the window's thread waits in BrowseForFolder.
  std::thread user([&] {
    const auto dialog_active = [&] {
      return WindowIds(server.Query("xprop -root _NET_ACTIVE_WINDOW")) == std::vector<unsigned long>{shown.window};
    };
    const std::string activate_owner = "xdotool windowactivate " + std::to_string(owner_window);
    // A new dialog takes the focus.
    if (test_support::WaitFor([&] {
          shown = ReadDialogReport(report);
          return shown.window != 0 && shown.focus > 0 && dialog_active();
        })) {
      int focus = ReadDialogReport(report).focus;
      server.Query(activate_owner);
      focus_handed_over = test_support::WaitFor([&] { return ReadDialogReport(report).focus > focus && dialog_active(); });
      const std::vector<unsigned long> stacking = WindowIds(server.Query("xprop -root _NET_CLIENT_LIST_STACKING"));
      const auto owner_at = std::find(stacking.begin(), stacking.end(), owner_window);
      const auto dialog_at = std::find(stacking.begin(), stacking.end(), shown.window);
      dialog_above = owner_at != stacking.end() && dialog_at != stacking.end() && dialog_at > owner_at;

      // The close request reaches the window's display connection before
      // the focus of the activation asked after it; once the dialog has
      // the focus back, the close was handled.
      focus = ReadDialogReport(report).focus;
      server.AskToClose(owner_window);
      server.Query(activate_owner);
      close_handled = test_support::WaitFor([&] { return ReadDialogReport(report).focus > focus && dialog_active(); });
    }
    switch (GetParam().end) {
      case WindowEnd::kStop: inbox->EndSession(); break;
      case WindowEnd::kQuit: (void)owner.PostMessage(kQuit); break;
      case WindowEnd::kDisplayLost: server.Kill(); break;
    }
    ended_the_question = test_support::WaitFor([&] { return browse_returned.load(); });
    // Left up, the dialog would keep the test waiting for good.
    if (!ended_the_question) ::kill(-static_cast<pid_t>(ReadNumber(zenity.string() + ".pid")), SIGKILL);
  });
  const std::optional<WString> chosen = ui::BrowseForFolder(&owner, "Pick");
  browse_returned.store(true);
  user.join();

  EXPECT_FALSE(chosen.has_value());
  std::ifstream recorded(zenity.string() + ".args");
  std::vector<std::string> args;
  for (std::string line; std::getline(recorded, line);) args.push_back(line);
  EXPECT_THAT(args, testing::Contains("--attach=" + std::to_string(owner_window)));
  EXPECT_NE(shown.window, 0u) << "the dialog was not shown, or never had the focus";
  EXPECT_TRUE(focus_handed_over);
  EXPECT_TRUE(dialog_above);
  EXPECT_TRUE(close_handled);
  EXPECT_EQ(owner.close_requests, 0);
  EXPECT_TRUE(ended_the_question);
  EXPECT_FALSE(owner.IsAlive());
  const long dialog_pid = ReadNumber(zenity.string() + ".pid");
  const long helper_pid = ReadNumber(zenity.string() + ".helper");
  ASSERT_GT(dialog_pid, 0);
  ASSERT_GT(helper_pid, 0);
  EXPECT_TRUE(ProcessGone(dialog_pid));
  // The helper is reaped by whoever inherits it.
  EXPECT_TRUE(test_support::WaitFor([&] { return ProcessGone(helper_pid); }));
  if (!ProcessGone(helper_pid)) ::kill(static_cast<pid_t>(helper_pid), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    StopQuitDisplayLoss, FolderChooserOnDesktop,
    testing::Values(DesktopCase{"StoppedShaped", WindowEnd::kStop, false},
                    DesktopCase{"QuitComposited", WindowEnd::kQuit, true},
                    DesktopCase{"DisplayLostShaped", WindowEnd::kDisplayLost, false}),
    [](const testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// Through the portal, the request names the window's X window, and a stop
// of the program while the user has not answered closes the request (the
// portal then ends its dialog) and ends the question.
TEST(FolderChooserOnADisplay, ThePortalsRequestNamesTheWindowAndIsClosedByAStop) {
  if (test_support::RunCommand("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 800x600x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.name().c_str(), 1);
  FakeSessionBus bus(true, PortalAnswer{0, "", true});
  test_support::TempDir skin("chooser-skin");
  ui_test::LoadTestSkin(skin.path());
  ASSERT_TRUE(ui::OpenDisplay());
  struct CloseDisplay {
    ~CloseDisplay() { ui::CloseDisplay(); }
  } close_display;
  ui_test::TestWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{100, 100, 420, 360})) << owner.GetCreateError();
  ASSERT_NE(owner.presenter(), nullptr);
  owner.ShowWindow(true);
  std::ostringstream parent;
  parent << "x11:" << std::hex << owner.presenter()->native_window();
  const std::shared_ptr<ui::Inbox> inbox = ui::MessageLoop::ForThisThread().inbox();
  std::atomic<bool> browse_returned{false};
  bool asked = false;
  bool ended_the_question = false;
  std::thread user([&] {
    asked = test_support::WaitFor([&] { return bus.requests() == 1; });
    inbox->EndSession();
    ended_the_question = test_support::WaitFor([&] { return browse_returned.load(); });
  });
  const std::optional<WString> chosen = ui::BrowseForFolder(&owner, "Pick");
  browse_returned.store(true);
  user.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ended_the_question);
  EXPECT_FALSE(chosen.has_value());
  EXPECT_EQ(bus.parent_window(), parent.str());
  EXPECT_EQ(bus.closed(), std::vector<std::string>{bus.handle()});
}

}  // namespace
