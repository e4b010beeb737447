// The desktop's folder chooser: through a portal of the test's own on a
// private session bus, through the real zenity and kdialog (each test skips
// the program that is not installed), the modal question for a window with
// a scripted chooser, and the real dialog programs on a desktop of the
// test's own, driven as a user does.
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
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "platform/paths.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/private_display.h"
#include "support/proc_files.h"
#include "support/scoped_setting.h"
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

// Closes the display when the scope ends, however it ends (a failed
// assertion included), so the next test opens one of its own.
struct DisplayClosedAtScopeEnd {
  ~DisplayClosedAtScopeEnd() { ui::CloseDisplay(); }
};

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
    auto folder = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {}).folder;
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, chosen.path());
    EXPECT_TRUE(bus.asked_directory());
    // A window without an X window (headless) names no parent.
    EXPECT_EQ(bus.parent_window(), "");
    EXPECT_TRUE(bus.closed().empty());
  }
  {
    FakeSessionBus bus(true, PortalAnswer{1, ""});
    const ui::FolderChoice choice = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0, {});
    EXPECT_TRUE(choice.asked);
    EXPECT_FALSE(choice.folder.has_value());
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
    folder = ui::MakeDesktopFolderChooser()->ChooseFolder("", 0x2a00005, stop.Token()).folder;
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

class ScriptedChooser : public ui::FolderChooser {
 public:
  explicit ScriptedChooser(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  ui::FolderChoice ChooseFolder(const std::string&, std::uint64_t parent, const base::CancellationToken&) override {
    parent_window.store(parent);
    ++asked;
    return {true, answer_};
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
  auto chosen = ui::BrowseForFolder(&window, "").folder;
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
  EXPECT_FALSE(ui::BrowseForFolder(&window, "").folder.has_value());
  ui::SetFolderChooser(nullptr);
  window.DestroyWindow();
}

// ---- the real dialog programs ----------------------------------------------


// For the scope: a search path that holds the one dialog program `program`
// (its installed file; none when empty) and nothing else, so the chooser
// finds that one and never the other. The test's own tools are called by
// their full paths meanwhile.
class OnlyDialogOnPath {
 public:
  explicit OnlyDialogOnPath(const std::string& program) {
    if (!program.empty()) {
      std::filesystem::create_symlink(program, bin_.path() / std::filesystem::path(program).filename());
    }
  }

 private:
  test_support::TempDir bin_{"chooser-bin"};
  test_support::ScopedSetting path_{"PATH", bin_.path().string()};
};

// The X window ids that xprop prints ("0x..."), in order.
std::vector<unsigned long> WindowIds(const std::string& xprop) {
  std::vector<unsigned long> ids;
  for (std::size_t at = xprop.find("0x"); at != std::string::npos; at = xprop.find("0x", at + 2)) {
    ids.push_back(std::stoul(xprop.substr(at), nullptr, 16));
  }
  return ids;
}

// The number after the last '=' of what xprop printed; 0 when there is none.
long XpropNumber(const std::string& xprop) {
  const std::size_t at = xprop.rfind('=');
  return at == std::string::npos ? 0 : std::atol(xprop.c_str() + at + 1);
}


// The desktop as a user looks at it, through the X tools (xprop, xwininfo,
// xdotool) run by their full paths: what the X server shows, and the user's
// actions on it.
class DesktopUser {
 public:
  explicit DesktopUser(const test_support::PrivateDisplay& server)
      : server_(server),
        xprop_(test_support::InstalledProgram("xprop")),
        xwininfo_(test_support::InstalledProgram("xwininfo")),
        xdotool_(test_support::InstalledProgram("xdotool")) {}
  [[nodiscard]] bool HasTools() const { return !xprop_.empty() && !xwininfo_.empty() && !xdotool_.empty(); }

  std::vector<unsigned long> Clients() const { return WindowIds(Root("_NET_CLIENT_LIST")); }
  std::vector<unsigned long> Stacking() const { return WindowIds(Root("_NET_CLIENT_LIST_STACKING")); }
  unsigned long Active() const {
    const std::vector<unsigned long> ids = WindowIds(Root("_NET_ACTIVE_WINDOW"));
    return ids.empty() ? 0 : ids.front();
  }
  // The first window the window manager manages that is none of `known`.
  unsigned long NewClient(const std::vector<unsigned long>& known) const {
    for (const unsigned long id : Clients()) {
      if (std::find(known.begin(), known.end(), id) == known.end()) return id;
    }
    return 0;
  }
  unsigned long TransientFor(unsigned long window) const {
    const std::vector<unsigned long> ids = WindowIds(Of(window, "WM_TRANSIENT_FOR"));
    return ids.empty() ? 0 : ids.front();
  }
  long Pid(unsigned long window) const { return XpropNumber(Of(window, "_NET_WM_PID")); }
  bool Viewable(unsigned long window) const {
    return server_.Query(xwininfo_ + " -id " + std::to_string(window)).find("IsViewable") != std::string::npos;
  }
  // Whether `upper` is stacked above `lower` (both managed).
  bool Above(unsigned long upper, unsigned long lower) const {
    const std::vector<unsigned long> stacking = Stacking();
    const auto upper_at = std::find(stacking.begin(), stacking.end(), upper);
    const auto lower_at = std::find(stacking.begin(), stacking.end(), lower);
    return upper_at != stacking.end() && lower_at != stacking.end() && upper_at > lower_at;
  }
  // The dialog is what the user looks at over its window: shown, above the
  // window, and the active window.
  bool Forward(unsigned long dialog, unsigned long window) const {
    return Active() == dialog && Viewable(dialog) && Above(dialog, window);
  }

  // As a task bar's entry does.
  void Activate(unsigned long window) const { Xdotool("windowactivate " + std::to_string(window)); }
  void Minimise(unsigned long window) const { Xdotool("windowminimize " + std::to_string(window)); }
  void ClickAt(int x, int y) const {
    Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
  void Type(const std::string& text) const { Xdotool("type --delay 20 '" + text + "'"); }
  void Key(const std::string& key) const { Xdotool("key " + key); }

 private:
  std::string Root(const std::string& property) const { return server_.Query(xprop_ + " -root " + property); }
  std::string Of(unsigned long window, const std::string& property) const {
    return server_.Query(xprop_ + " -id " + std::to_string(window) + " " + property);
  }
  void Xdotool(const std::string& args) const { (void)server_.Query(xdotool_ + " " + args); }

  const test_support::PrivateDisplay& server_;
  std::string xprop_;
  std::string xwininfo_;
  std::string xdotool_;
};

// The real programs start slowly on a loaded machine (a sanitized suite
// beside them): the waits for them are generous, and only catch hangs.
constexpr std::chrono::milliseconds kDialogShowsWithinMs{120000};

// With no portal, no zenity and no kdialog there is no dialog to ask with:
// the chooser says so (nothing asked), and so does the question for a
// window, which then leaves its window enabled.
TEST(FolderChooser, WithoutAnyDialogProgramNothingIsAsked) {
  test_support::TempDir skin("chooser-skin");
  ui_test::LoadTestSkin(skin.path());
  FakeSessionBus bus(false, PortalAnswer{});
  OnlyDialogOnPath none("");
  const ui::FolderChoice choice = ui::MakeDesktopFolderChooser()->ChooseFolder("Pick", 0, {});
  EXPECT_FALSE(choice.asked);
  EXPECT_FALSE(choice.folder.has_value());

  ui_test::TestWindow window;
  ASSERT_TRUE(window.Create(nullptr, "owner", ui::Rect{})) << window.GetCreateError();
  ui::SetFolderChooser(nullptr);
  const ui::BrowseAnswer answer = ui::BrowseForFolder(&window, "Pick");
  EXPECT_FALSE(answer.asked);
  EXPECT_FALSE(answer.folder.has_value());
  EXPECT_TRUE(window.IsWindowEnabled());
  window.DestroyWindow();
}

// A dialog program that cannot show its dialog, with no display named or
// one whose server is not running, is logged with its exit code and what it
// said, rather than failing unseen or passing for a cancel; the question
// was asked and answers nothing.
struct FailingCase {
  const char* name;
  const char* program;
  bool display_named;  // DISPLAY names a display number no server runs on
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserFailingDialog : public testing::TestWithParam<FailingCase> {};

TEST_P(FolderChooserFailingDialog, IsLoggedWithItsCodeAndErrorOutput) {
  const FailingCase& c = GetParam();
  const std::string program = test_support::InstalledProgram(c.program);
  if (program.empty()) GTEST_SKIP() << c.program << " is not installed (scripts/packages/desktop.txt)";
  FakeSessionBus bus(false, PortalAnswer{});
  test_support::SilentDisplay no_server(test_support::SilentDisplay::Server::kNone);
  ASSERT_FALSE(no_server.name().empty()) << "no display number left to claim";
  test_support::ScopedSetting display("DISPLAY", c.display_named ? std::optional(no_server.name()) : std::nullopt);
  test_support::LogCapture log;
  OnlyDialogOnPath only(program);
  const ui::FolderChoice choice = ui::MakeDesktopFolderChooser()->ChooseFolder("Pick", 0, {});
  EXPECT_TRUE(choice.asked);
  EXPECT_FALSE(choice.folder.has_value());
  const std::vector<std::string> lines = log.StopAndReadLinesWith("folder chooser: ");
  const auto ended = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(std::string(c.program) + " ended with ") != std::string::npos;
  });
  ASSERT_NE(ended, lines.end()) << testing::PrintToString(lines);
  // Both say they found no display to connect to.
  EXPECT_THAT(*ended, testing::HasSubstr("display"));
  EXPECT_THAT(*ended, testing::Not(testing::HasSubstr("ended with 0:")));
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("cancelled")))) << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(ZenityAndKdialog, FolderChooserFailingDialog,
                         testing::Values(FailingCase{"zenity", "zenity", false}, FailingCase{"kdialog", "kdialog", false},
                                         FailingCase{"ZenityDisplayWithoutServer", "zenity", true},
                                         FailingCase{"KdialogDisplayWithoutServer", "kdialog", true}),
                         [](const testing::TestParamInfo<FailingCase>& info) { return std::string(info.param.name); });

// What zenity and kdialog print on a plain cancel on desktops as users have
// them, as shell functions. `settings_warnings`: the settings store's
// warnings where the session bus has no dconf service. `talk`: GTK's note
// that the session bus has no accessibility bus, its and the settings
// store's complaints about a HOME that cannot be written, those warnings,
// Qt's note on its runtime folder, a GLib message. Each far longer than the
// error output the chooser keeps for its log, and every kind of line in them
// is the chooser's to pass over, however it is worded.
constexpr char kToolkitTalk[] =
    R"(settings_warnings() { i=0; while [ $i -lt 30 ]; do )"
    R"(printf '\n(zenity:4242): dconf-WARNING **: 02:05:43.898: failed to commit )"
    R"(changes to dconf: Failed to execute child process "dbus-launch" (No such file or directory)\n' >&2; )"
    R"(i=$((i + 1)); done; }
talk() { )"
    R"(echo '(zenity:4242): dbind-WARNING **: 02:05:43.790: AT-SPI: Error retrieving accessibility bus address: )"
    R"(org.freedesktop.DBus.Error.ServiceUnknown: The name org.a11y.Bus was not provided by any .service files' >&2; )"
    R"(echo "(zenity:4242): Gtk-CRITICAL **: 02:05:43.801: Unable to create user data directory )"
    R"('/nonexistent/.local/share' for storing the recently used files list: Permission denied" >&2; )"
    R"(i=0; while [ $i -lt 20 ]; do )"
    R"(printf "(zenity:4242): dconf-CRITICAL **: 02:05:43.898: unable to create directory )"
    R"('/nonexistent/.cache/dconf': Permission denied.  dconf will not work properly.\n" >&2; )"
    R"(i=$((i + 1)); done; settings_warnings; )"
    R"(echo '(zenity:4242): Gtk-WARNING **: 02:05:44.002: Unable to open server bookmarks: Failed to open file )"
    R"("/nonexistent/.config/gtk-3.0/servers": Permission denied' >&2; )"
    R"(echo "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'" >&2; )"
    R"(echo 'Gtk-Message: 02:05:44.019: GtkDialog mapped without a transient parent. This is discouraged.' >&2; })";

// A stand-in for zenity that says what it is told and ends with its code:
// 1 is the user's cancel, whatever came before, unless a line said the
// display could not be reached (anywhere in the output, at any length); any
// other code is a failure. A failure is logged with the end of the error
// output.
struct StandInCase {
  const char* name;
  const char* script;  // sh, with nothing on the search path; `talk` is kToolkitTalk
  const char* logged;  // what the log says after the stand-in's name
  const char* said;    // what of its error output the log holds too; "" for none
};

void PrintTo(const StandInCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserStandInDialog : public testing::TestWithParam<StandInCase> {};

TEST_P(FolderChooserStandInDialog, EndIsLoggedAsCancelOrFailure) {
  const StandInCase& c = GetParam();
  test_support::TempDir dir("chooser-stand-in");
  const std::filesystem::path zenity = dir.path() / "zenity";
  std::ofstream(zenity) << "#!/bin/sh\n" << kToolkitTalk << "\n" << c.script << "\n";
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
  FakeSessionBus bus(false, PortalAnswer{});
  test_support::LogCapture log;
  OnlyDialogOnPath only(zenity.string());
  const ui::FolderChoice choice = ui::MakeDesktopFolderChooser()->ChooseFolder("Pick", 0, {});
  EXPECT_TRUE(choice.asked);
  EXPECT_FALSE(choice.folder.has_value());
  const std::string text = log.StopAndRead();
  EXPECT_THAT(text, testing::HasSubstr(std::string("/zenity ") + c.logged)) << text;
  EXPECT_THAT(text, testing::HasSubstr(c.said)) << text;
  if (std::string_view(c.logged) == "cancelled") {
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("ended with"))) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("dconf"))) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FolderChooserStandInDialog,
    testing::Values(
        StandInCase{"SilentCancel", "exit 1", "cancelled", ""},
        StandInCase{"CancelAfterToolkitTalk", "talk; exit 1", "cancelled", ""},
        StandInCase{"CancelAfterAnUnknownComplaint",
                    "talk; echo 'zenity: the folder cannot be read' >&2; talk; exit 1", "cancelled", ""},
        StandInCase{"NoDisplayAfterToolkitTalk", "talk; echo '(zenity:4242): Gtk-WARNING **: 02:05:33.222: "
                                                 "cannot open display: ' >&2; exit 1",
                    "ended with 1: ", "Gtk-WARNING **: 02:05:33.222: cannot open display"},
        // The failure is told first and the toolkit talks on past what the
        // log keeps: the log holds the output's end.
        StandInCase{"NoDisplayBeforeToolkitTalk",
                    "echo 'qt.qpa.xcb: could not connect to display :9' >&2; talk; settings_warnings; exit 1",
                    "ended with 1: ", "failed to commit changes to dconf"},
        // One line far longer than a read, the failure at its end.
        StandInCase{"NoDisplayAtTheEndOfALongLine", "printf '%9000scannot open display: :9\\n' '' >&2; exit 1",
                    "ended with 1: ", "cannot open display: :9"},
        StandInCase{"OtherWithAnError", "echo 'zenity: out of memory' >&2; exit 255",
                    "ended with 255: zenity: out of memory", ""},
        StandInCase{"OtherAfterToolkitTalk", "talk; exit 139", "ended with 139: ", "GtkDialog mapped"},
        StandInCase{"OtherWithoutErrorOutput", "exit 2", "ended with 2: no error output", ""}),
    [](const testing::TestParamInfo<StandInCase>& info) { return std::string(info.param.name); });

// The real dialog, shown for no window (headless), which the user cancels
// (Escape), on the desktops users have, whose toolkits warn at length on
// the way: a session bus without the accessibility bus or the settings
// service (the test's own), no session bus at all, a HOME that cannot be
// written (it lies below a file, so not even root can make it).
enum class Session { kBusWithoutAccessibility, kNoBus, kUnwritableHome };

struct RealDialogCase {
  const char* name;
  const char* program;
  Session session;
};

void PrintTo(const RealDialogCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserRealDialog : public testing::TestWithParam<RealDialogCase> {};

// The installer blocks its stop signals from its first code on: the dialog
// program still runs with none blocked (it would not end on a stop
// otherwise); a cancel answers nothing, as a question that was asked, and
// is logged as a cancel, not as a failure.
TEST_P(FolderChooserRealDialog, RunsWithNoSignalBlockedAndAnswersNothingWhenCancelled) {
  const RealDialogCase& c = GetParam();
  const std::string program = test_support::InstalledProgram(c.program);
  if (program.empty()) GTEST_SKIP() << c.program << " is not installed (scripts/packages/desktop.txt)";
  if (test_support::InstalledProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 1280x1024x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  DesktopUser user(server);
  ASSERT_TRUE(user.HasTools()) << "xprop, xwininfo, xdotool (scripts/packages/test_tools.txt)";
  std::optional<FakeSessionBus> bus;
  std::optional<test_support::ScopedSetting> no_bus;
  if (c.session == Session::kNoBus) {
    no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus());
  } else {
    bus.emplace(false, PortalAnswer{});
  }
  test_support::TempDir home_parent("chooser-home");
  std::ofstream(home_parent.path() / "file") << "not a folder\n";
  std::vector<std::unique_ptr<test_support::ScopedSetting>> home;
  if (c.session == Session::kUnwritableHome) {
    home.push_back(std::make_unique<test_support::ScopedSetting>(
        "HOME", (home_parent.path() / "file" / "home").string()));
    // The toolkits' folders follow HOME.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      home.push_back(std::make_unique<test_support::ScopedSetting>(name, std::nullopt));
    }
  }
  test_support::ScopedSetting display("DISPLAY", server.name());
  OnlyDialogOnPath only(program);

  std::atomic<bool> returned{false};
  unsigned long dialog = 0;
  long pid = 0;
  std::string blocked;
  std::thread user_thread([&] {
    if (!test_support::WaitFor([&] { return (dialog = user.NewClient({})) != 0 && user.Active() == dialog; },
                               kDialogShowsWithinMs)) {
      return;
    }
    pid = user.Pid(dialog);
    blocked = test_support::ProcessStatusField(static_cast<pid_t>(pid), "SigBlk");
    // A key pressed while the dialog still builds itself may be lost: the
    // user presses it again while the dialog is up.
    constexpr int kTries = 6;
    constexpr std::chrono::milliseconds kPerTryWaitMs{15000};
    for (int attempt = 0; attempt < kTries && !returned.load(); ++attempt) {
      user.Key("Escape");
      (void)test_support::WaitFor([&] { return returned.load(); }, kPerTryWaitMs);
    }
    // Left up, the dialog would keep the test waiting for good.
    if (!returned.load()) ::kill(-pid, SIGKILL);
  });
  // Blocked in this thread only once the test's own bus runs.
  sigset_t stops;
  sigset_t before;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
  test_support::LogCapture log;
  const ui::FolderChoice choice = ui::MakeDesktopFolderChooser()->ChooseFolder("Pick", 0, {});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  returned.store(true);
  user_thread.join();

  ASSERT_NE(dialog, 0u) << "the dialog was not shown, or never had the focus";
  EXPECT_GT(pid, 0);
  EXPECT_EQ(blocked, "0000000000000000");
  EXPECT_TRUE(choice.asked);
  EXPECT_FALSE(choice.folder.has_value());
  // The cancel is no failure, whatever its toolkit said on the way.
  const std::vector<std::string> lines = log.StopAndReadLinesWith("folder chooser: ");
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(std::string(c.program) + " cancelled")))
      << testing::PrintToString(lines);
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("ended with"))))
      << testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    ZenityAndKdialog, FolderChooserRealDialog,
    testing::Values(RealDialogCase{"zenity", "zenity", Session::kBusWithoutAccessibility},
                    RealDialogCase{"kdialog", "kdialog", Session::kBusWithoutAccessibility},
                    RealDialogCase{"ZenityWithoutSessionBus", "zenity", Session::kNoBus},
                    RealDialogCase{"KdialogWithoutSessionBus", "kdialog", Session::kNoBus},
                    RealDialogCase{"ZenityWithUnwritableHome", "zenity", Session::kUnwritableHome},
                    RealDialogCase{"KdialogWithUnwritableHome", "kdialog", Session::kUnwritableHome}),
    [](const testing::TestParamInfo<RealDialogCase>& info) { return std::string(info.param.name); });

// ---- on a desktop ------------------------------------------------------------

enum class WindowEnd { kStop, kQuit, kDisplayLost };

struct DesktopCase {
  const char* name;
  const char* program;
  bool composited;
  WindowEnd end;
};

// The folder chooser as a desktop user meets it, with the real dialog
// program on a desktop with a window manager, with or without a
// compositing manager. The dialog is shown for the window and stays above
// it; whatever the user does to the disabled window brings the dialog
// forward: activating it (as a task bar does), clicking it, activating it
// while the dialog is minimised (the dialog comes back), asking it to close
// (as a task bar's close does; the close reaches the window not at all).
// The window's end (a stop of the program, its quit, the display's loss)
// ends the dialog and the question.
void PrintTo(const DesktopCase& c, std::ostream* out) { *out << c.name; }

class FolderChooserOnDesktop : public testing::TestWithParam<DesktopCase> {};

TEST_P(FolderChooserOnDesktop, TheDialogIsModalToItsWindowAndEndsWithIt) {
  const std::string program = test_support::InstalledProgram(GetParam().program);
  if (program.empty()) GTEST_SKIP() << GetParam().program << " is not installed (scripts/packages/desktop.txt)";
  if (test_support::InstalledProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 1600x1200x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  if (GetParam().composited) {
    ASSERT_TRUE(server.StartCompositor()) << "xcompmgr (scripts/packages/test_tools.txt)";
  }
  const DesktopUser user(server);
  ASSERT_TRUE(user.HasTools()) << "xprop, xwininfo, xdotool (scripts/packages/test_tools.txt)";
  test_support::ScopedSetting display("DISPLAY", server.name());
  // No portal answers: the dialog program is asked.
  test_support::ScopedSetting bus("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus());
  // The window's side runs on a thread of its own: a stop ends the session
  // of its thread for good (Inbox::EndSession), and this thread's later
  // windows are left as they were.
  std::thread window_thread([&] {
    test_support::TempDir skin("chooser-skin");
    ui_test::LoadTestSkin(skin.path());
    ASSERT_TRUE(ui::OpenDisplay());
    const DisplayClosedAtScopeEnd close_display;
    OnlyDialogOnPath only(program);

    // Large, so the dialog centred over it leaves some of it to click.
    constexpr ui::Rect kOwnerRect{100, 100, 1500, 1100};
    ui_test::TestWindow owner;
    // A close that reached the window would ask the user (the installer's
    // quit card); refused, it is only counted.
    owner.refuse_close = true;
    ASSERT_TRUE(owner.Create(nullptr, "owner", kOwnerRect)) << owner.GetCreateError();
    ASSERT_NE(owner.presenter(), nullptr);
    owner.ShowWindow(true);
    // Another window the user works in meanwhile.
    ui_test::TestWindow other;
    ASSERT_TRUE(other.Create(nullptr, "other", ui::Rect{1300, 1110, 1600, 1200})) << other.GetCreateError();
    other.ShowWindow(true);
    const unsigned long owner_window = owner.presenter()->native_window();
    const unsigned long other_window = other.presenter()->native_window();
    constexpr ui::UINT kQuit = platform::WM_USER + 7;
    // The program's quit ends the window (as the quit card's "退出" does).
    owner.on_message = [&](ui::UINT message, ui::WPARAM) {
      if (message == kQuit) owner.DestroyWindow();
    };
    const std::shared_ptr<ui::Inbox> inbox = ui::MessageLoop::ForThisThread().inbox();

    std::atomic<bool> browse_returned{false};
    unsigned long dialog = 0;
    long dialog_pid = 0;
    bool shown_for_the_window = false;
    bool forward_on_activation = false;
    bool forward_on_click = false;
    bool minimised = false;
    bool back_from_minimised = false;
    bool forward_on_close = false;
    bool ended_the_question = false;
    std::string state_seen;
    // The user's side, while the window's thread waits in BrowseForFolder.
    std::thread user_thread([&] {
      const auto forward = [&] { return user.Forward(dialog, owner_window); };
      // The user turns to the other window first, so only the chooser's own
      // doing brings the dialog forward again.
      const auto turn_away = [&] {
        user.Activate(other_window);
        return test_support::WaitFor([&] { return user.Active() == other_window; });
      };
      shown_for_the_window = test_support::WaitFor(
          [&] {
            if (dialog == 0) dialog = user.NewClient({owner_window, other_window});
            return dialog != 0 && user.TransientFor(dialog) == owner_window && forward();
          },
          kDialogShowsWithinMs);
      if (!shown_for_the_window) {
        std::ostringstream seen;
        seen << "dialog " << dialog << " for " << user.TransientFor(dialog) << ", active " << user.Active()
             << ", owner " << owner_window << ", clients " << testing::PrintToString(user.Clients());
        state_seen = seen.str();
      } else {
        dialog_pid = user.Pid(dialog);
        if (turn_away()) {
          user.Activate(owner_window);
          forward_on_activation = test_support::WaitFor(forward);
        }
        // A point of the window that the dialog (centred over it) leaves
        // uncovered, well inside the window's card.
        if (turn_away()) {
          user.ClickAt(kOwnerRect.left + 80, kOwnerRect.top + 80);
          forward_on_click = test_support::WaitFor(forward);
        }
        user.Minimise(dialog);
        minimised = test_support::WaitFor([&] { return !user.Viewable(dialog); });
        user.Activate(owner_window);
        back_from_minimised = test_support::WaitFor(forward);
        if (turn_away()) {
          server.AskToClose(owner_window);
          forward_on_close = test_support::WaitFor(forward);
        }
      }
      switch (GetParam().end) {
        case WindowEnd::kStop: inbox->EndSession(); break;
        case WindowEnd::kQuit: (void)owner.PostMessage(kQuit); break;
        case WindowEnd::kDisplayLost: server.Kill(); break;
      }
      ended_the_question = test_support::WaitFor([&] { return browse_returned.load(); });
      // Left up, the dialog would keep the test waiting for good.
      if (!ended_the_question && dialog_pid > 0) ::kill(-static_cast<pid_t>(dialog_pid), SIGKILL);
    });
    const ui::BrowseAnswer answer = ui::BrowseForFolder(&owner, "Pick");
    browse_returned.store(true);
    user_thread.join();

    EXPECT_TRUE(shown_for_the_window) << "the dialog was not shown above its window as its dialog: " << state_seen;
    EXPECT_TRUE(forward_on_activation);
    EXPECT_TRUE(forward_on_click);
    EXPECT_TRUE(minimised);
    EXPECT_TRUE(back_from_minimised);
    EXPECT_TRUE(forward_on_close);
    EXPECT_EQ(owner.close_requests, 0);
    EXPECT_TRUE(ended_the_question);
    EXPECT_TRUE(answer.asked);
    EXPECT_FALSE(answer.folder.has_value());
    // The end of the session reaches the window in the loop's next rounds.
    EXPECT_TRUE(test_support::WaitFor([&] {
      (void)ui::MessageLoop::ForThisThread().RunPending();
      return !owner.IsAlive();
    }));
    ASSERT_GT(dialog_pid, 0);
    EXPECT_TRUE(test_support::WaitFor([&] { return test_support::ProcessEnded(static_cast<pid_t>(dialog_pid)); }));
    if (other.IsAlive()) other.DestroyWindow();
  });
  window_thread.join();
}

INSTANTIATE_TEST_SUITE_P(
    ZenityAndKdialog, FolderChooserOnDesktop,
    // The display's loss lasts for the process: that case comes last.
    testing::Values(DesktopCase{"ZenityStoppedShaped", "zenity", false, WindowEnd::kStop},
                    DesktopCase{"ZenityQuitComposited", "zenity", true, WindowEnd::kQuit},
                    DesktopCase{"KdialogQuitShaped", "kdialog", false, WindowEnd::kQuit},
                    DesktopCase{"KdialogStoppedComposited", "kdialog", true, WindowEnd::kStop},
                    DesktopCase{"ZenityDisplayLostShaped", "zenity", false, WindowEnd::kDisplayLost}),
    [](const testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// A dialog whose window was shown for its window did reach the display: its
// end with 1 is the user's cancel, whatever it said before. Here zenity is
// started by a wrapper that first says it could not open a display (as a
// wrapper that tried another display first would), and the user cancels the
// dialog shown for the window (Escape).
TEST(FolderChooserShownForAWindow, ACancelAfterItWasShownIsACancelWhateverWasSaid) {
  const std::string real_zenity = test_support::InstalledProgram("zenity");
  if (real_zenity.empty()) GTEST_SKIP() << "zenity is not installed (scripts/packages/desktop.txt)";
  if (test_support::InstalledProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  test_support::PrivateDisplay server("-screen 0 1280x1024x24");
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(server.StartWindowManager()) << "openbox (scripts/packages/test_tools.txt)";
  const DesktopUser user(server);
  ASSERT_TRUE(user.HasTools()) << "xprop, xwininfo, xdotool (scripts/packages/test_tools.txt)";
  test_support::ScopedSetting display("DISPLAY", server.name());
  test_support::ScopedSetting bus("DBUS_SESSION_BUS_ADDRESS", server.UnreachableSessionBus());
  test_support::TempDir dir("chooser-wrapper");
  const std::filesystem::path zenity = dir.path() / "zenity";
  std::ofstream(zenity) << "#!/bin/sh\necho '(zenity:4242): Gtk-WARNING **: 02:05:33.222: cannot open display: :9' >&2\n"
                        << "exec '" << real_zenity << "' \"$@\"\n";
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);
  std::thread window_thread([&] {
    test_support::TempDir skin("chooser-skin");
    ui_test::LoadTestSkin(skin.path());
    ASSERT_TRUE(ui::OpenDisplay());
    const DisplayClosedAtScopeEnd close_display;
    OnlyDialogOnPath only(zenity.string());
    ui_test::TestWindow owner;
    ASSERT_TRUE(owner.Create(nullptr, "owner", ui::Rect{100, 100, 1100, 900})) << owner.GetCreateError();
    ASSERT_NE(owner.presenter(), nullptr);
    owner.ShowWindow(true);
    const unsigned long owner_window = owner.presenter()->native_window();
    std::atomic<bool> browse_returned{false};
    unsigned long dialog = 0;
    bool shown_for_the_window = false;
    long dialog_pid = 0;
    std::thread user_thread([&] {
      // The dialog counts as shown for the window once it was made its dialog.
      shown_for_the_window = test_support::WaitFor(
          [&] {
            if (dialog == 0) dialog = user.NewClient({owner_window});
            return dialog != 0 && user.TransientFor(dialog) == owner_window && user.Forward(dialog, owner_window);
          },
          kDialogShowsWithinMs);
      if (shown_for_the_window) {
        dialog_pid = user.Pid(dialog);
        // A key pressed while the dialog still builds itself may be lost.
        constexpr int kTries = 6;
        constexpr std::chrono::milliseconds kPerTryWaitMs{15000};
        for (int attempt = 0; attempt < kTries && !browse_returned.load(); ++attempt) {
          user.Key("Escape");
          (void)test_support::WaitFor([&] { return browse_returned.load(); }, kPerTryWaitMs);
        }
      }
      if (!browse_returned.load() && dialog_pid > 0) ::kill(-static_cast<pid_t>(dialog_pid), SIGKILL);
    });
    test_support::LogCapture log;
    const ui::BrowseAnswer answer = ui::BrowseForFolder(&owner, "Pick");
    browse_returned.store(true);
    user_thread.join();
    EXPECT_TRUE(shown_for_the_window) << "the dialog was not shown above its window as its dialog";
    EXPECT_TRUE(answer.asked);
    EXPECT_FALSE(answer.folder.has_value());
    EXPECT_TRUE(owner.IsWindowEnabled());
    const std::vector<std::string> lines = log.StopAndReadLinesWith("folder chooser: ");
    EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("/zenity cancelled"))) << testing::PrintToString(lines);
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::HasSubstr("ended with"))))
        << testing::PrintToString(lines);
    owner.DestroyWindow();
  });
  window_thread.join();
}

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
  const DisplayClosedAtScopeEnd close_display;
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
  const std::optional<WString> chosen = ui::BrowseForFolder(&owner, "Pick").folder;
  browse_returned.store(true);
  user.join();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ended_the_question);
  EXPECT_FALSE(chosen.has_value());
  EXPECT_EQ(bus.parent_window(), parent.str());
  EXPECT_EQ(bus.closed(), std::vector<std::string>{bus.handle()});
}

}  // namespace
