#include "platform/display.h"

#include <X11/Xlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/x_connections.h"

namespace platform {

struct DeviceContext {
  int dpi_x = kDefaultLogicalDpi;
  int dpi_y = kDefaultLogicalDpi;
  int width_px = 0;
  int height_px = 0;
  int width_mm = 0;
  int height_mm = 0;
  int refresh_hz = 0;
};

namespace {

// A reply of libxcb, freed with free() as libxcb allocates it.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// The reply to `cookie` through `wait` (one of libxcb's *_reply functions);
// null when the server refused the request or the connection broke. A
// refusal is freed here: asked for with an error slot, libxcb never queues
// it among the events.
template <typename T, typename Cookie>
Reply<T> Await(xcb_connection_t* connection, T* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
               Cookie cookie) {
  xcb_generic_error_t* refusal = nullptr;
  Reply<T> reply(wait(connection, cookie, &refusal));
  std::free(refusal);
  return reply;
}

// What the server lists of its outputs and modes (RandR's screen
// resources), whichever request gave it.
struct ScreenResources {
  xcb_timestamp_t config_timestamp = 0;
  std::vector<xcb_randr_output_t> outputs;
  std::vector<xcb_randr_mode_info_t> modes;
};

// The screen resources of `root`; nothing when the server has no RandR 1.2
// or the connection broke. The server's current ones (RandR 1.3) need no
// new look at the outputs, which would take a monitor's time to answer;
// older servers have only the request that looks.
std::optional<ScreenResources> ReadScreenResources(xcb_connection_t* connection, xcb_window_t root,
                                                   std::uint32_t& randr_minor) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return std::nullopt;
  const auto version = Await(connection, &xcb_randr_query_version_reply, xcb_randr_query_version(connection, 1, 3));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2)) {
    return std::nullopt;
  }
  randr_minor = version->major_version > 1 ? 3 : version->minor_version;
  ScreenResources resources;
  if (randr_minor >= 3) {
    const auto current = Await(connection, &xcb_randr_get_screen_resources_current_reply,
                               xcb_randr_get_screen_resources_current(connection, root));
    if (!current) return std::nullopt;
    resources.config_timestamp = current->config_timestamp;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(current.get());
    resources.outputs.assign(outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(current.get()));
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(current.get());
    resources.modes.assign(modes, modes + xcb_randr_get_screen_resources_current_modes_length(current.get()));
  } else {
    const auto polled =
        Await(connection, &xcb_randr_get_screen_resources_reply, xcb_randr_get_screen_resources(connection, root));
    if (!polled) return std::nullopt;
    resources.config_timestamp = polled->config_timestamp;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(polled.get());
    resources.outputs.assign(outputs, outputs + xcb_randr_get_screen_resources_outputs_length(polled.get()));
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(polled.get());
    resources.modes.assign(modes, modes + xcb_randr_get_screen_resources_modes_length(polled.get()));
  }
  return resources;
}

// The primary output's facts, or the first connected output's; false when
// the server has no RandR or no connected output with a mode.
bool ReadPrimaryOutput(xcb_connection_t* connection, xcb_window_t root, DeviceContext& facts) {
  std::uint32_t randr_minor = 0;
  const std::optional<ScreenResources> resources = ReadScreenResources(connection, root, randr_minor);
  if (!resources) return false;
  // Only RandR 1.3 names a primary output.
  xcb_randr_output_t primary = XCB_NONE;
  if (randr_minor >= 3) {
    if (const auto reply = Await(connection, &xcb_randr_get_output_primary_reply,
                                 xcb_randr_get_output_primary(connection, root))) {
      primary = reply->output;
    }
  }
  // First pass: the primary output only; second pass: any connected one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const xcb_randr_output_t output_id : resources->outputs) {
      if (pass == 0 && output_id != primary) continue;
      const auto output = Await(connection, &xcb_randr_get_output_info_reply,
                                xcb_randr_get_output_info(connection, output_id, resources->config_timestamp));
      if (!output || output->connection != XCB_RANDR_CONNECTION_CONNECTED || output->crtc == XCB_NONE) continue;
      const auto crtc = Await(connection, &xcb_randr_get_crtc_info_reply,
                              xcb_randr_get_crtc_info(connection, output->crtc, resources->config_timestamp));
      if (!crtc || crtc->mode == XCB_NONE) continue;
      facts.width_px = crtc->width;
      facts.height_px = crtc->height;
      facts.width_mm = static_cast<int>(output->mm_width);
      facts.height_mm = static_cast<int>(output->mm_height);
      for (const xcb_randr_mode_info_t& mode : resources->modes) {
        if (mode.id == crtc->mode) {
          facts.refresh_hz = ModeRefreshHz(mode.dot_clock, mode.htotal, mode.vtotal,
                                           (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0,
                                           (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0);
        }
      }
      return true;
    }
  }
  return false;
}

// The longest resource database the facts read from the server, in 4-byte
// units (as Xlib asks for it when it opens a display).
constexpr std::uint32_t kResourceDatabaseLongestUnits = 100'000'000 / 4;

// The server's resource database (the RESOURCE_MANAGER property of the
// first screen's root window, where xrdb and desktops put it), up to its
// first NUL as a C reader sees it; empty when there is none.
std::string ReadResourceDatabase(xcb_connection_t* connection, xcb_window_t first_root) {
  const auto property = Await(connection, &xcb_get_property_reply,
                              xcb_get_property(connection, 0, first_root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING,
                                               0, kResourceDatabaseLongestUnits));
  if (!property || property->format != 8) return {};
  std::string_view text(static_cast<const char*>(xcb_get_property_value(property.get())),
                        static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
  return std::string(text.substr(0, text.find('\0')));
}

// Reads of ReadScreen, for ScreenReadCountForTesting.
std::atomic<std::uint64_t> g_screen_reads{0};

// Every screen fact of screen `screen_number` of `connection`'s display;
// nothing when the connection broke before they were all read (the server
// ended meanwhile).
std::optional<DeviceContext> ReadScreen(xcb_connection_t* connection, int screen_number) {
  g_screen_reads.fetch_add(1, std::memory_order_relaxed);
  DeviceContext facts;
  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
  if (roots.rem == 0) return std::nullopt;
  const xcb_window_t first_root = roots.data->root;
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::nullopt;
  const xcb_screen_t& screen = *roots.data;
  if (!ReadPrimaryOutput(connection, screen.root, facts)) {
    facts.width_px = screen.width_in_pixels;
    facts.height_px = screen.height_in_pixels;
  }
  // Outputs that do not know their size (virtual ones) report 0 mm; the
  // screen's size is what the server advertises for them.
  if (facts.width_mm <= 0 || facts.height_mm <= 0) {
    facts.width_mm = screen.width_in_millimeters;
    facts.height_mm = screen.height_in_millimeters;
  }
  if (const auto dpi = XftDpiFromResources(ReadResourceDatabase(connection, first_root))) {
    facts.dpi_x = facts.dpi_y = *dpi;
  }
  if (xcb_connection_has_error(connection) != 0) return std::nullopt;
  return facts;
}

// Closes a socket when it goes.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() { Close(); }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  SocketFd(SocketFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SocketFd& operator=(SocketFd&& other) noexcept {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

using SteadyDeadline = std::chrono::steady_clock::time_point;

int MillisecondsLeft(SteadyDeadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// What a probe of a display found.
enum class Probe {
  kAnswered,   // the server answered (or refused) the connection setup
  kSilent,     // no connection, or no answer, within the limit
  kUnreached,  // not reached at all, or a name the probe does not know: Xlib decides
};

// Connects `fd` (non-blocking) to `address`; kSilent when the connection
// was not made before `deadline`.
Probe ConnectBefore(int fd, const sockaddr* address, socklen_t length, SteadyDeadline deadline) {
  // A local server whose queue of connections waiting to be accepted is
  // full refuses at once (EAGAIN): it is asked again until the deadline.
  constexpr int kFullQueueRetryMs = 50;
  int connected = ::connect(fd, address, length);
  while (connected != 0 && errno == EAGAIN) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return Probe::kSilent;
    (void)::poll(nullptr, 0, std::min(left, kFullQueueRetryMs));
    connected = ::connect(fd, address, length);
  }
  if (connected == 0) return Probe::kAnswered;
  if (errno != EINPROGRESS && errno != EINTR) return Probe::kUnreached;
  pollfd wait{fd, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&wait, 1, MillisecondsLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Probe::kSilent;
  int error = 0;
  socklen_t size = sizeof error;
  if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return Probe::kUnreached;
  return Probe::kAnswered;
}

// A connected socket to the X server the display name `name` points at
// ("[protocol/][host]:number[.screen]"), found as Xlib finds it: a local
// server's socket in the abstract namespace first, then its file; a remote
// one on TCP port 6000 + number. `probe` says whether it was reached in time.
SocketFd ConnectToServer(std::string_view name, SteadyDeadline deadline, Probe& probe) {
  probe = Probe::kUnreached;
  const std::optional<XServerName> server = ParseXDisplayName(name);
  if (!server) return {};
  if (server->local) {
    const std::string& path = server->unix_path;
    for (const bool abstract : {true, false}) {
      SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) return {};
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The abstract name is the path after a leading NUL.
      const size_t offset = abstract ? 1 : 0;
      std::memcpy(address.sun_path + offset, path.data(), path.size());
      const size_t terminator = abstract ? 0 : 1;
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + terminator);
      probe = ConnectBefore(fd.get(), reinterpret_cast<const sockaddr*>(&address), length, deadline);
      if (probe != Probe::kUnreached) return probe == Probe::kAnswered ? std::move(fd) : SocketFd();
    }
    return {};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = server->family;
  addrinfo* found = nullptr;
  if (::getaddrinfo(server->host.c_str(), server->tcp_port.c_str(), &hints, &found) != 0) return {};
  SocketFd connected;
  for (addrinfo* at = found; at != nullptr && probe != Probe::kAnswered && MillisecondsLeft(deadline) > 0;
       at = at->ai_next) {
    SocketFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol));
    if (fd.get() < 0) continue;
    probe = ConnectBefore(fd.get(), at->ai_addr, at->ai_addrlen, deadline);
    if (probe == Probe::kAnswered) connected = std::move(fd);
  }
  ::freeaddrinfo(found);
  if (probe != Probe::kAnswered && MillisecondsLeft(deadline) == 0) probe = Probe::kSilent;
  return connected;
}

// Whether the X server of display `name` answers a connection setup (any
// answer: accepted, refused, or asking for more authentication) before
// `deadline`. libxcb waits for that answer without a limit, so a server that
// accepts connections and never answers would hold the caller for ever;
// this asks first, on a socket of its own, with no X library call in
// between and no thread left waiting. A setup the server accepts makes the probe one of
// its clients: the socket goes to `kept`, for the caller to close once its
// own connection is open, so the server never sees its last client leave
// in between.
Probe ProbeDisplay(std::string_view name, SteadyDeadline deadline, SocketFd& kept) {
  Probe probe = Probe::kUnreached;
  SocketFd fd = ConnectToServer(name, deadline, probe);
  if (probe != Probe::kAnswered) return probe;
  // The connection setup without authorisation: byte order, protocol 11.0,
  // no authorisation name or data (the X protocol's client prefix).
  constexpr unsigned char kSetupWithoutAuthorisation[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(fd.get(), kSetupWithoutAuthorisation, sizeof kSetupWithoutAuthorisation, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof kSetupWithoutAuthorisation)) {
    return Probe::kUnreached;
  }
  pollfd answer{fd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&answer, 1, MillisecondsLeft(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Probe::kSilent;
  kept = std::move(fd);
  return Probe::kAnswered;
}

// The facts read of each display, by name; a display that could not be
// opened is kept as having none. The reads, and the opening and closing of
// the held connection, run one at a time under the lock, and each display
// is read once: readers on other threads (analytics parameters at every
// event) then make no X call at all. Never destroyed: a reader may still
// ask while the process's static objects go.
struct KeptScreens {
  std::mutex lock;
  std::map<std::string, std::optional<DeviceContext>, std::less<>> by_display;  // under lock
  // Displays not asked again, with what asking them gave: kNotAnswering for
  // one that did not answer within kDisplayAnswerLimitMs, kUnavailable for
  // one whose server answered and then could not be opened (it refused the
  // connection, or ended while the connection opened or the facts were
  // read). Under lock.
  std::map<std::string, DisplayConnection, std::less<>> given_up;
  // The held connection, the display it belongs to and the screen its name
  // picks; under lock.
  xcb_connection_t* held = nullptr;
  std::string held_name;
  int held_screen = 0;
  // Tests only: run once, at the first connection's opening; under lock.
  std::function<void(int)> before_first_request;
};

// Whether the held connection is open or opening (the server accepted it,
// its answer or the facts may still be awaited): HoldsDisplayConnection
// reads it without the lock, which a wait for a silent server holds.
std::atomic<bool> g_holding{false};

KeptScreens& Kept() {
  static KeptScreens& kept = *new KeptScreens;
  return kept;
}

void ReleaseHeldLocked(KeptScreens& kept) {
  if (kept.held == nullptr) return;
  xcb_disconnect(kept.held);
  g_holding.store(false);
  kept.held = nullptr;
  kept.held_name.clear();
  kept.held_screen = 0;
}

// The connection is made through libxcb, never Xlib: Xlib ends the process
// when the server goes away under one of its calls (its I/O error handler,
// then the connection's exit handler, which a caller can set only once the
// opening has returned), while libxcb only marks the connection broken and
// answers every later request with nothing. A server that ends while the
// connection opens is then one that cannot be opened.
//
// The held connection to display `name`, opened (the server's answer
// awaited within kDisplayAnswerLimitMs) when none is held for it; under the
// lock.
DisplayConnection HoldLocked(KeptScreens& kept, const std::string& name) {
  if (kept.held != nullptr && kept.held_name == name) return DisplayConnection::kHeld;
  if (const auto given_up = kept.given_up.find(name); given_up != kept.given_up.end()) return given_up->second;
  ReleaseHeldLocked(kept);
  SocketFd probe_client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDisplayAnswerLimitMs);
  const Probe probe = ProbeDisplay(name, deadline, probe_client);
  if (probe == Probe::kSilent) {
    kept.given_up.emplace(name, DisplayConnection::kNotAnswering);
    return DisplayConnection::kNotAnswering;
  }
  int screen = 0;
  g_holding.store(true);
  xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
  probe_client.Close();
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    g_holding.store(false);
    if (probe == Probe::kAnswered) kept.given_up.emplace(name, DisplayConnection::kUnavailable);
    return DisplayConnection::kUnavailable;
  }
  if (kept.before_first_request) std::exchange(kept.before_first_request, nullptr)(xcb_get_file_descriptor(connection));
  kept.held = connection;
  kept.held_name = name;
  kept.held_screen = screen;
  return DisplayConnection::kHeld;
}

// The facts of the display named by DISPLAY, read at the first ask for it
// through the held connection; nothing without one.
std::optional<DeviceContext> ScreenFacts() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  KeptScreens& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  auto found = kept.by_display.find(std::string_view(name));
  if (found == kept.by_display.end()) {
    std::optional<DeviceContext> facts;
    if (HoldLocked(kept, name) == DisplayConnection::kHeld) {
      facts = ReadScreen(kept.held, kept.held_screen);
      if (!facts) {
        // Its server ended while they were read.
        ReleaseHeldLocked(kept);
        kept.given_up.emplace(name, DisplayConnection::kUnavailable);
      }
    }
    found = kept.by_display.emplace(name, facts).first;
  }
  return found->second;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int ModeRefreshHz(unsigned long dot_clock_hz, unsigned h_total, unsigned v_total, bool double_scan,
                  bool interlace) {
  double lines = v_total;
  if (double_scan) lines *= 2;
  if (interlace) lines /= 2;
  if (dot_clock_hz == 0 || h_total == 0 || lines <= 0) return 0;
  return static_cast<int>(std::lround(static_cast<double>(dot_clock_hz) / (h_total * lines)));
}

std::optional<int> XftDpiFromResources(std::string_view resources) {
  while (!resources.empty()) {
    const size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "Xft.dpi") continue;
    const std::string value(Trim(line.substr(colon + 1)));
    if (value.empty()) return std::nullopt;
    char* rest = nullptr;
    const double dpi = std::strtod(value.c_str(), &rest);
    if (rest == value.c_str() || *rest != '\0' || !(dpi >= 1.0) || dpi > 10000.0) return std::nullopt;
    return static_cast<int>(std::lround(dpi));
  }
  return std::nullopt;
}

void EnableDisplayThreads() { (void)XInitThreads(); }

DisplayConnection HoldDisplayConnection() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return DisplayConnection::kUnavailable;
  KeptScreens& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  return HoldLocked(kept, name);
}

bool HoldsDisplayConnection() { return g_holding.load(); }

void ReleaseDisplayConnection() {
  KeptScreens& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  ReleaseHeldLocked(kept);
}

std::uint64_t ScreenReadCountForTesting() { return g_screen_reads.load(std::memory_order_relaxed); }

void SetBeforeFirstRequestForTesting(std::function<void(int connection_fd)> pause) {
  KeptScreens& kept = Kept();
  std::lock_guard<std::mutex> hold(kept.lock);
  kept.before_first_request = std::move(pause);
}

HDC GetDC(HWND window) {
  if (window != nullptr) return nullptr;
  const std::optional<DeviceContext> facts = ScreenFacts();
  if (!facts) return nullptr;
  return new DeviceContext(*facts);
}

int GetDeviceCaps(HDC context, int index) {
  if (context == nullptr) return 0;
  if (index == LOGPIXELSX) return context->dpi_x;
  if (index == LOGPIXELSY) return context->dpi_y;
  if (index == HORZSIZE) return context->width_mm;
  if (index == VERTSIZE) return context->height_mm;
  if (index == HORZRES) return context->width_px;
  if (index == VERTRES) return context->height_px;
  if (index == VREFRESH) return context->refresh_hz;
  return 0;
}

int ReleaseDC(HWND, HDC context) {
  if (context == nullptr) return 0;
  delete context;
  return 1;
}

int GetSystemMetrics(int index) {
  if (index == SM_CXICON || index == SM_CYICON) {
    const std::optional<DeviceContext> facts = ScreenFacts();
    if (!facts) return kLargeIconPixelsAt96Dpi;
    const int dpi = index == SM_CXICON ? facts->dpi_x : facts->dpi_y;
    return static_cast<int>((static_cast<long>(kLargeIconPixelsAt96Dpi) * dpi + kDefaultLogicalDpi / 2) /
                            kDefaultLogicalDpi);
  }
  if (index != SM_CXSCREEN && index != SM_CYSCREEN) return 0;
  const std::optional<DeviceContext> facts = ScreenFacts();
  if (!facts) return 0;
  return index == SM_CXSCREEN ? facts->width_px : facts->height_px;
}

namespace {
std::atomic<std::intptr_t> g_dpi_awareness_context{0};
}  // namespace

bool SetProcessDpiAwarenessContext(std::intptr_t context) {
  g_dpi_awareness_context.store(context);
  return true;
}

std::intptr_t GetProcessDpiAwarenessContext() { return g_dpi_awareness_context.load(); }

bool HasDesktopDisplay() {
  const char* x_display = std::getenv("DISPLAY");
  if (x_display != nullptr && *x_display != '\0') return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || *wayland == '\0') return false;
  std::string socket = wayland;
  if (socket.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    socket = std::string(runtime) + "/" + socket;
  }
  struct stat st {};
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool DisplayServerAnswers(int limit_ms) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return true;
  SocketFd answered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  return ProbeDisplay(name, deadline, answered) != Probe::kSilent;
}

}  // namespace platform
