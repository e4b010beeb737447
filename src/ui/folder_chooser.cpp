#include "ui/folder_chooser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "base/task_runner.h"
#include "platform/launch.h"
#include "platform/paths.h"
#include "ui/message_loop.h"
#include "ui/window_impl_base.h"

extern char** environ;

namespace ui {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kFileChooserInterface[] = "org.freedesktop.portal.FileChooser";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
// Only the request itself is limited; the dialog stays up as long as the
// user needs.
constexpr int kPortalCallTimeoutMs = 10000;
// How often the wait for the user's answer checks that the bus is still there.
constexpr unsigned kBusCheckIntervalMs = 1000;
// The portal's answer codes (Request.Response).
constexpr guint32 kPortalResponseSuccess = 0;

enum class PortalOutcome { kAnswered, kUnavailable };

struct PortalWait {
  bool done = false;
  guint32 response = 2;
  std::optional<std::filesystem::path> folder;
};

void OnPortalResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &wait->response, &results);
  if (wait->response == kPortalResponseSuccess && results != nullptr) {
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
      gchar* file = g_filename_from_uri(uris[0], nullptr, nullptr);
      if (file != nullptr) {
        wait->folder = std::filesystem::path(file);
        g_free(file);
      }
    }
    g_free(uris);
  }
  if (results != nullptr) g_variant_unref(results);
  wait->done = true;
}

gboolean WakeToCheckBus(gpointer) { return G_SOURCE_CONTINUE; }

// The portal's request handle for `token`: the caller's unique name without
// its colon, dots made underscores.
std::string RequestPath(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Asks the portal's FileChooser.OpenFile for a directory. The Response
// signal is subscribed before the call, on the handle the portal will use,
// so an answer that comes at once is not missed.
PortalOutcome ChooseThroughPortal(const std::string& title, std::optional<std::filesystem::path>& folder) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    LogFormat("folder chooser: no session bus: {}")(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return PortalOutcome::kUnavailable;
  }
  static std::atomic<unsigned> next_token{0};
  const std::string token = "pelrin_folder_" + std::to_string(getpid()) + "_" + std::to_string(++next_token);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalWait wait;
  std::string handle = RequestPath(bus, token);
  guint subscription = g_dbus_connection_signal_subscribe(bus, kPortalService, kRequestInterface, "Response",
                                                          handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &OnPortalResponse, &wait, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalService, kPortalPath, kFileChooserInterface, "OpenFile",
                                                g_variant_new("(ssa{sv})", "", title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs,
                                                nullptr, &error);
  PortalOutcome outcome = PortalOutcome::kAnswered;
  if (reply == nullptr) {
    LogFormat("folder chooser: portal not available: {}")(error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    outcome = PortalOutcome::kUnavailable;
  } else {
    const gchar* returned = nullptr;
    g_variant_get(reply, "(&o)", &returned);
    // Portals older than the handle_token rule answer on a handle of their own.
    if (returned != nullptr && handle != returned) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      handle = returned;
      subscription = g_dbus_connection_signal_subscribe(bus, kPortalService, kRequestInterface, "Response",
                                                        handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &OnPortalResponse, &wait, nullptr);
    }
    g_variant_unref(reply);
    GSource* tick = g_timeout_source_new(kBusCheckIntervalMs);
    g_source_set_callback(tick, &WakeToCheckBus, nullptr, nullptr);
    g_source_attach(tick, context);
    while (!wait.done && !g_dbus_connection_is_closed(bus)) g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!wait.done) LogFormat("folder chooser: session bus closed before the portal answered")();
    folder = wait.folder;
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_object_unref(bus);
  return outcome;
}

// The program's file on the search path; empty when it is not there.
std::string FindOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a dialog program and returns what it printed when it exited with 0.
std::optional<std::string> RunDialog(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const platform::ChildSpawnAttributes attr;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    LogFormat("folder chooser: {} not started ({})")(program, spawned);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

class DesktopFolderChooser : public FolderChooser {
 public:
  std::optional<std::filesystem::path> ChooseFolder(const std::string& title) override {
    std::optional<std::filesystem::path> folder;
    if (ChooseThroughPortal(title, folder) == PortalOutcome::kAnswered) return folder;
    std::optional<std::string> chosen;
    if (const std::string zenity = FindOnPath("zenity"); !zenity.empty()) {
      chosen = RunDialog(zenity, {"--file-selection", "--directory", "--title=" + title});
    } else if (const std::string kdialog = FindOnPath("kdialog"); !kdialog.empty()) {
      chosen = RunDialog(kdialog, {"--title", title, "--getexistingdirectory", "."});
    } else {
      LogFormat("folder chooser: neither a portal nor zenity or kdialog")();
      return std::nullopt;
    }
    if (!chosen || chosen->empty()) return std::nullopt;
    return std::filesystem::path(*chosen);
  }
};

std::mutex g_chooser_mutex;
std::shared_ptr<FolderChooser> g_chooser;

}  // namespace

std::unique_ptr<FolderChooser> MakeDesktopFolderChooser() { return std::make_unique<DesktopFolderChooser>(); }

void SetFolderChooser(std::shared_ptr<FolderChooser> chooser) {
  std::lock_guard lock(g_chooser_mutex);
  g_chooser = std::move(chooser);
}

std::shared_ptr<FolderChooser> GetFolderChooser() {
  std::lock_guard lock(g_chooser_mutex);
  if (!g_chooser) g_chooser = MakeDesktopFolderChooser();
  return g_chooser;
}

std::optional<WString> BrowseForFolder(WindowImplBase* owner, const std::string& title) {
  std::shared_ptr<FolderChooser> chooser = GetFolderChooser();
  MessageLoop& loop = MessageLoop::ForThisThread();
  std::shared_ptr<Inbox> inbox = loop.inbox();
  const bool disable_owner = owner != nullptr && owner->IsAlive() && owner->IsWindowEnabled();
  if (disable_owner) owner->EnableWindow(false);

  std::atomic<bool> answered{false};
  std::optional<std::filesystem::path> folder;
  // A throw out of the chooser ends the process where it was thrown, as on
  // a thread of its own; caught, it would leave the loop waiting for good.
  base::TaskRunner asker(1);
  if (!asker.PostTerminatingOnThrow("folder chooser", [&](const base::CancellationToken&) {
        folder = chooser->ChooseFolder(title);
        answered.store(true, std::memory_order_release);
        inbox->Push(platform::MSG{});  // wakes the loop
      })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "folder chooser not started");
  }
  loop.RunUntil([&] { return answered.load(std::memory_order_acquire); });
  asker.Join();

  if (disable_owner && loop.Find(owner->GetHWND()) == owner) owner->EnableWindow(true);
  if (!folder || folder->empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*folder, ec);
  if (ec) return std::nullopt;
  return platform::ToWindowsPath(absolute.lexically_normal());
}

}  // namespace ui
