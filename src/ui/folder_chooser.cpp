#include "ui/folder_chooser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/cancellation.h"
#include "base/logger.h"
#include "base/task_runner.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signal_dispositions.h"
#include "ui/display.h"
#include "ui/message_loop.h"
#include "ui/presenter.h"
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
// How long closing a stopped request may take: the question's end waits
// for it.
constexpr int kPortalCloseTimeoutMs = 2000;
// How long a dialog program killed for a stopped question may take to end
// (its process is gone well within; the limit only guards the wait).
constexpr std::uint32_t kDialogEndLimitMs = 5000;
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

// The portal's name of the X window a dialog is shown for: "x11:" and the
// window's id in hex; empty for none.
std::string PortalParentWindow(std::uint64_t parent_window) {
  return parent_window == 0 ? std::string() : fmt::format("x11:{:x}", parent_window);
}

// Ends the portal's dialog of a question that was stopped before the user
// answered (no Response comes then).
void ClosePortalRequest(GDBusConnection* bus, const std::string& handle) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalService, handle.c_str(), kRequestInterface, "Close",
                                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCloseTimeoutMs,
                                                nullptr, &error);
  if (reply == nullptr) {
    LogFormat("folder chooser: portal request {} not closed: {}")(handle,
                                                                   error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

// Asks the portal's FileChooser.OpenFile for a directory, for the X window
// `parent_window`. The Response signal is subscribed before the call, on the
// handle the portal will use, so an answer that comes at once is not missed.
// A cancel of `stop` ends the call or the wait for the answer at once and
// closes the request; the question counts as answered (with nothing) then,
// so no other dialog is tried.
PortalOutcome ChooseThroughPortal(const std::string& title, std::uint64_t parent_window,
                                  const base::CancellationToken& stop, std::optional<std::filesystem::path>& folder) {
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
  GCancellable* cancellable = g_cancellable_new();
  std::optional<base::CancellationCallback> on_stop;
  on_stop.emplace(stop, [cancellable, context] {
    g_cancellable_cancel(cancellable);
    g_main_context_wakeup(context);
  });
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
  const std::string parent = PortalParentWindow(parent_window);
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalService, kPortalPath, kFileChooserInterface, "OpenFile",
                                                g_variant_new("(ssa{sv})", parent.c_str(), title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs,
                                                cancellable, &error);
  PortalOutcome outcome = PortalOutcome::kAnswered;
  if (reply == nullptr && stop.IsCancelled()) {
    // The portal may have made the request before the call was given up.
    if (error != nullptr) g_error_free(error);
    ClosePortalRequest(bus, handle);
  } else if (reply == nullptr) {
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
    while (!wait.done && !stop.IsCancelled() && !g_dbus_connection_is_closed(bus)) {
      g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    if (!wait.done && stop.IsCancelled()) {
      ClosePortalRequest(bus, handle);
    } else if (!wait.done) {
      LogFormat("folder chooser: session bus closed before the portal answered")();
    }
    if (wait.done) folder = wait.folder;
  }
  // No callback touches the context or the cancellable after this.
  on_stop.reset();
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(cancellable);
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

// How much of a dialog program's error output is kept for the log: its
// end, where a failure is told (toolkits warn at length before).
constexpr std::size_t kDialogErrorKeptBytes = 2048;

// What zenity and kdialog say when they could not show their dialog at all.
// A user's cancel ends them with 1 too, after their toolkits' warnings of
// every kind (no accessibility bus, no settings service, a HOME that cannot
// be written...), which tell no failure of the dialog; these messages do.
constexpr std::string_view kDisplayFailureMarkers[] = {
    // GTK (zenity) when the display cannot be opened; zenity then ends with 1.
    "cannot open display",
    // Qt's X platform plugin (kdialog) when it cannot reach the X server.
    "could not connect to display",
    // Qt when no platform plugin started, so no window can be shown; kdialog
    // usually aborts then, but a Qt built otherwise ends with 1.
    "Qt platform plugin",
};

// A dialog program's error output, taken as it streams: every line is
// looked at for a failure to reach the display, whatever the output's
// length; only the log's copy is bounded.
class DialogErrorOutput {
 public:
  void Append(std::string_view chunk) {
    // A marker may be split across two reads: the tail of the earlier one
    // is looked at again with the new one. No marker holds a line's end.
    scanned_.append(chunk);
    for (const std::string_view marker : kDisplayFailureMarkers) {
      if (scanned_.find(marker) != std::string::npos) reports_display_failure_ = true;
    }
    if (scanned_.size() > kLongestMarkerBytes) scanned_.erase(0, scanned_.size() - kLongestMarkerBytes);
    kept_.append(chunk);
    if (kept_.size() > kDialogErrorKeptBytes) {
      kept_.erase(0, kept_.size() - kDialogErrorKeptBytes);
      // From the start of a line on where the kept end holds one, so every
      // kept line is whole but perhaps the first (a line longer than the
      // kept end is kept as its end).
      const std::size_t line_end = kept_.find('\n');
      if (line_end != std::string::npos && line_end + 1 < kept_.size()) kept_.erase(0, line_end + 1);
    }
  }
  // Whether a line said the program could not reach its display.
  [[nodiscard]] bool reports_display_failure() const { return reports_display_failure_; }
  // The output's end for the log, without its last line breaks.
  [[nodiscard]] std::string End() const {
    std::string end = kept_;
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.pop_back();
    return end;
  }

 private:
  static constexpr std::size_t kLongestMarkerBytes = [] {
    std::size_t longest = 0;
    for (const std::string_view marker : kDisplayFailureMarkers) longest = std::max(longest, marker.size());
    return longest;
  }();
  std::string kept_;
  std::string scanned_;  // the last bytes a split marker may begin in
  bool reports_display_failure_ = false;
};

// Reads what is there to read without waiting and hands it to `take`;
// false once the writing ends are all closed (or the pipe failed).
template <typename Take>
bool ReadAvailable(int fd, Take&& take) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      take(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// Whether a dialog program's end is the user's cancel. zenity and kdialog
// both end with 1 then, whatever their toolkits warned of meanwhile. They
// end with 1 when they could not show the dialog too (zenity with no
// display to show on), and then say so: unless a window of theirs was
// shown for the installer's (`showed_window`), so the dialog did reach the
// display. Any other code is a failure: a signal's end (a crash, a kill,
// Qt's abort without a display) included.
bool IsCancel(std::uint32_t code, const DialogErrorOutput& errors, bool showed_window) {
  return code == 1 && (showed_window || !errors.reports_display_failure());
}

// What running a dialog program came to.
struct DialogRun {
  bool started = false;
  // What it printed, when it exited with 0.
  std::optional<std::string> output;
};

// A pipe whose reading end waits for nothing; both ends close on exec.
bool MakeReadPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  (void)fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return true;
}

// Runs a dialog program in a process group of its own and returns what it
// printed when it exited with 0. The answer is the program's end, not its
// output's: a helper it leaves behind may hold the output open. While it
// runs, its process group is noted as showing the dialog of
// `parent_window` (NoteOtherProgramsDialog). The user's cancel (IsCancel)
// is logged as such; any other end but 0 is logged with its code and the
// end of its error output. A cancel of `stop` kills the
// group (the program and whatever it started) and waits a bounded time for
// the program's end.
DialogRun RunDialog(const std::string& program, const std::vector<std::string>& args, std::uint64_t parent_window,
                    const base::CancellationToken& stop) {
  DialogRun run;
  if (stop.IsCancelled()) return run;
  int out_fds[2];
  int err_fds[2];
  if (!MakeReadPipe(out_fds)) return run;
  if (!MakeReadPipe(err_fds)) {
    close(out_fds[0]);
    close(out_fds[1]);
    return run;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto close_reading_ends = [&] {
    close(out_fds[0]);
    close(err_fds[0]);
    if (wake >= 0) close(wake);
  };
  if (wake < 0) {
    close(out_fds[1]);
    close(err_fds[1]);
    close_reading_ends();
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Process group 0: the program leads a group of its own.
  const int spawned = posix_spawn(&pid, program.c_str(), &actions,
                                  platform::DefaultSignalsSpawnAttr(POSIX_SPAWN_SETPGROUP).get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_fds[1]);
  close(err_fds[1]);
  if (spawned != 0) {
    close_reading_ends();
    LogFormat("folder chooser: {} not started ({})")(program, spawned);
    return run;
  }
  run.started = true;
  platform::ProcessHandle process = platform::AdoptChildProcess(static_cast<platform::ProcessId>(pid));
  if (!process) {
    // Nothing to watch its end with (no descriptor left): it is reaped in
    // the background and ended here, before it can have been.
    (void)::kill(-pid, SIGKILL);
    close_reading_ends();
    LogFormat("folder chooser: {} cannot be watched; ended")(program);
    return run;
  }
  if (parent_window != 0) NoteOtherProgramsDialog(parent_window, pid);
  std::string output;
  DialogErrorOutput errors;
  const auto take_output = [&output](std::string_view chunk) { output.append(chunk); };
  const auto take_errors = [&errors](std::string_view chunk) { errors.Append(chunk); };
  bool stopped = false;
  {
    base::CancellationCallback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    int output_fd = out_fds[0];
    int error_fd = err_fds[0];
    for (;;) {
      pollfd fds[4] = {{process.native_handle(), POLLIN, 0},
                       {wake, POLLIN, 0},
                       {output_fd, POLLIN, 0},
                       {error_fd, POLLIN, 0}};
      // The user answers when they answer; the program's end or the stop
      // ends the wait. A closed pipe's place is -1, which poll passes over.
      if (poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        LogFormat("folder chooser: waiting for {} failed (errno {})")(program, errno);
        stopped = true;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        stopped = true;
        break;
      }
      if (output_fd >= 0 && fds[2].revents != 0 && !ReadAvailable(output_fd, take_output)) output_fd = -1;
      if (error_fd >= 0 && fds[3].revents != 0 && !ReadAvailable(error_fd, take_errors)) error_fd = -1;
      if (fds[0].revents != 0) break;
    }
  }
  if (stopped) {
    // Not reaped yet, so the group's id is still the program's.
    (void)platform::KillProcessGroup(process);
    if (process.Wait(kDialogEndLimitMs) != platform::WAIT_OBJECT_0) {
      LogFormat("folder chooser: {} did not end within {} ms of its kill")(program, kDialogEndLimitMs);
    }
    if (parent_window != 0) ForgetOtherProgramsDialog(parent_window, pid);
    close_reading_ends();
    return run;
  }
  const bool showed_window = parent_window != 0 && ForgetOtherProgramsDialog(parent_window, pid);
  // What it wrote just before its end.
  (void)ReadAvailable(out_fds[0], take_output);
  (void)ReadAvailable(err_fds[0], take_errors);
  close_reading_ends();
  std::uint32_t code = platform::STILL_ACTIVE;
  if (!process.GetExitCode(&code) || code != 0) {
    if (IsCancel(code, errors, showed_window)) {
      LogFormat("folder chooser: {} cancelled")(program);
      return run;
    }
    const std::string said = errors.End();
    LogFormat("folder chooser: {} ended with {}: {}")(program, code, said.empty() ? "no error output" : said);
    return run;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  run.output = std::move(output);
  return run;
}

class DesktopFolderChooser : public FolderChooser {
 public:
  FolderChoice ChooseFolder(const std::string& title, std::uint64_t parent_window,
                            const base::CancellationToken& stop) override {
    FolderChoice choice;
    if (stop.IsCancelled()) return choice;
    if (ChooseThroughPortal(title, parent_window, stop, choice.folder) == PortalOutcome::kAnswered) return choice;
    // Both take the X window's id in decimal.
    const std::string parent = std::to_string(parent_window);
    DialogRun run;
    if (const std::string zenity = FindOnPath("zenity"); !zenity.empty()) {
      std::vector<std::string> args = {"--file-selection", "--directory", "--title=" + title};
      if (parent_window != 0) args.push_back("--attach=" + parent);
      run = RunDialog(zenity, args, parent_window, stop);
    } else if (const std::string kdialog = FindOnPath("kdialog"); !kdialog.empty()) {
      std::vector<std::string> args = {"--title", title};
      if (parent_window != 0) args.insert(args.end(), {"--attach", parent});
      args.insert(args.end(), {"--getexistingdirectory", "."});
      run = RunDialog(kdialog, args, parent_window, stop);
    } else {
      LogFormat("folder chooser: neither a portal nor zenity or kdialog")();
      choice.asked = false;
      return choice;
    }
    choice.asked = run.started;
    if (run.output && !run.output->empty()) choice.folder = std::filesystem::path(*run.output);
    return choice;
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

BrowseAnswer BrowseForFolder(WindowImplBase* owner, const std::string& title) {
  std::shared_ptr<FolderChooser> chooser = GetFolderChooser();
  MessageLoop& loop = MessageLoop::ForThisThread();
  std::shared_ptr<Inbox> inbox = loop.inbox();
  const bool has_owner = owner != nullptr && owner->IsAlive();
  // The owner may be gone (and its object with it) by the time the chooser
  // answers: it is known by its handle from here on.
  const platform::HWND owner_handle = has_owner ? owner->GetHWND() : nullptr;
  const std::uint64_t parent_window =
      has_owner && owner->presenter() != nullptr ? owner->presenter()->native_window() : 0;
  const bool disable_owner = has_owner && owner->IsWindowEnabled();
  if (disable_owner) owner->EnableWindow(false);
  const auto owner_alive = [&] { return has_owner && loop.Find(owner_handle) == owner; };
  // The question ends with its window: nobody is left to answer it, and a
  // dialog left up would keep the process after its window is gone.
  const auto window_ended = [&] { return (has_owner && !owner_alive()) || inbox->SessionEnded() || IsDisplayLost(); };

  std::atomic<bool> answered{false};
  FolderChoice choice;
  base::CancellationSource window_end;
  // A throw out of the chooser ends the process where it was thrown, as on
  // a thread of its own; caught, it would leave the loop waiting for good.
  base::TaskRunner asker(1);
  if (!asker.PostTerminatingOnThrow("folder chooser", [&, stop = window_end.Token()](const base::CancellationToken&) {
        choice = chooser->ChooseFolder(title, parent_window, stop);
        answered.store(true, std::memory_order_release);
        inbox->Push(platform::MSG{});  // wakes the loop
      })) {
    if (disable_owner && owner_alive()) owner->EnableWindow(true);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "folder chooser not started");
  }
  loop.RunUntil([&] { return answered.load(std::memory_order_acquire) || window_ended(); });
  const bool ended = !answered.load(std::memory_order_acquire);
  if (ended) {
    LogFormat("folder chooser: its window ended; the dialog ends with it")();
    window_end.Cancel();
    // The chooser's waits for its dialog's end are bounded.
    loop.RunUntil([&] { return answered.load(std::memory_order_acquire); });
  }
  asker.Join();

  if (disable_owner && owner_alive()) owner->EnableWindow(true);
  BrowseAnswer answer;
  answer.asked = ended || choice.asked;
  if (ended || !choice.folder || choice.folder->empty()) return answer;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(*choice.folder, ec);
  if (ec) return answer;
  answer.folder = platform::ToWindowsPath(absolute.lexically_normal());
  return answer;
}

}  // namespace ui
