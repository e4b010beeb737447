/*
 * Gives each test X display of its own, or a display that never answers. PrivateDisplay launches
 * Xvfb through the shell and learns its number from the file that -displayfd writes. It then
 * drives the server by signals to its pid, by X utilities run with DISPLAY set, and by an Xlib
 * connection opened and closed within each call; only the panel's connection stays open until
 * destruction. The window and compositing managers it starts are kept in desktop_, which the
 * destructor clears before signalling the server. SilentDisplay claims a free display number with
 * the server's own lock file and can add a listening socket that never accepts. IsShadowOver
 * compares screen pixels channel by channel.
 */
#include "support/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait_for.h"

// Xlib's macros clash with other headers' names; it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {
namespace {

// Runs `program` with DISPLAY naming `display`.
ChildProcess StartOn(const std::string& display, const std::string& program) {
  // With exec the shell is replaced by the program, so the started process is the program itself
  // rather than a shell around it.
  return ChildProcess("/bin/sh", {"-c", "DISPLAY=" + display + " exec " + program});
}

// Asks `question` of a connection to `display` until it holds.
template <typename Question>
bool WaitOnDisplay(const std::string& display, Question question,
                   std::chrono::milliseconds timeout = kDefaultWaitMs) {
  // A fresh connection for each wait; when the server cannot be reached, the question counts as
  // never holding.
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const bool held = WaitFor([&] { return question(x); }, timeout);
  XCloseDisplay(x);
  return held;
}

// The lowest row of the window manager's work area; -1 while it has none.
int WorkAreaBottom(Display* d) {
  int bottom = -1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long rest = 0;
  unsigned char* data = nullptr;
  // Reads the four CARDINALs x, y, width and height of the first desktop's work area; the bottom
  // is y + height, e.g. 0 + 456 = 456 on a 480-high screen with a 24 px panel.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL,
                         &type, &format, &items, &rest, &data) == Success &&
      items == 4) {
    // Xlib hands back 32-bit property items as C longs, so the data is read as long even where
    // long is 64 bits.
    const auto* area = reinterpret_cast<const long*>(data);
    bottom = static_cast<int>(area[1] + area[3]);
  }
  // Freed on every path, because data may have been returned even when the item count did not
  // match.
  if (data != nullptr) XFree(data);
  return bottom;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::string& options, Reset reset) {
  const auto number_file = dir_.path() / "display";
  std::string pid;
  // Xvfb runs in the background and writes its chosen number into the file through -displayfd 1;
  // echo $! puts the background pid into `pid`.
  RunCommand(std::string("Xvfb -displayfd 1 -nolisten tcp ") + (reset == Reset::kNever ? "-noreset " : "") + options +
                 " > '" + number_file.string() + "' 2>/dev/null & echo $!",
             &pid);
  // atoi gives 0 for unreadable output, and the later pid_ > 0 checks treat that as no server.
  pid_ = std::atoi(pid.c_str());
  // Polls every 20 ms for up to 30 s; only a number ended by a newline counts as complete, so a
  // half-written number is never taken. On timeout name_ stays empty.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string number = ReadFile(number_file);
    if (!number.empty() && number.back() == '\n') {
      number.pop_back();
      name_ = ":" + number;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateDisplay::~PrivateDisplay() {
  // The panel's connection and the desktop's programs go first, so that they end while the server
  // still runs.
  if (panel_ != nullptr) XCloseDisplay(panel_);
  desktop_.clear();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // A stopped server takes its SIGTERM only once it runs again.
    kill(pid_, SIGCONT);
  }
}

void PrivateDisplay::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  // Set to -1 so that later Stop, Continue and the destructor send nothing to a pid that may since
  // have been reused.
  pid_ = -1;
}

bool PrivateDisplay::Stop() const {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  // SIGSTOP takes effect asynchronously; true only once IsStopped sees the process stopped within
  // the wait.
  return WaitFor([this] { return IsStopped(pid_); });
}

void PrivateDisplay::Continue() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

int PrivateDisplay::SetResources(const std::string& text) const {
  // The text becomes printf's format inside single quotes, which is what lets it carry escapes
  // such as \t and \n.
  return RunCommand("printf '" + text + "' | DISPLAY=" + name_ + " xrdb -merge");
}

std::string PrivateDisplay::Query(const std::string& command) const {
  std::string output;
  RunCommand("DISPLAY=" + name_ + " " + command, &output);
  return output;
}

std::string PrivateDisplay::ShownInstallerWindow(pid_t pid) const {
  // Matches xwininfo tree lines that end in the installer's class pair and captures the window's
  // hex id.
  static const std::regex listed(R"re((0x[0-9a-f]+) .*\("pelrin_install" "pelrin_install"\))re");
  const std::string tree = Query("xwininfo -root -tree 2>/dev/null");
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), listed); it != std::sregex_iterator(); ++it) {
    const std::string id = (*it)[1];
    // Windows that are listed but not viewable are skipped; the _NET_WM_PID line must then match
    // exactly, e.g. "_NET_WM_PID(CARDINAL) = 4242\n" for pid 4242.
    if (Query("xwininfo -id " + id + " 2>/dev/null").find("Map State: IsViewable") == std::string::npos) continue;
    if (Query("xprop -id " + id + " _NET_WM_PID 2>/dev/null") !=
        "_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n") {
      continue;
    }
    return id;
  }
  return {};
}

std::string PrivateDisplay::UnreachableSessionBus() const {
  // A path inside the private temp directory where nothing listens, so a connection attempt fails
  // at once.
  return "unix:path=" + (dir_.path() / "no-session-bus").string();
}

bool PrivateDisplay::PaintDesktop(std::uint32_t rgb) const {
  // As wallpaper setters do: a pixmap that outlives this connection is the
  // root window's background and is named in _XROOTPMAP_ID, where
  // compositing managers take the desktop's picture from (xcompmgr paints
  // grey without one).
  Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) return false;
  const Window root = DefaultRootWindow(x);
  const int screen = DefaultScreen(x);
  // An 8×8 pixmap; as a background it tiles, so its one colour fills the whole root.
  const Pixmap pixmap = XCreatePixmap(x, root, 8, 8, DefaultDepth(x, screen));
  GC gc = XCreateGC(x, pixmap, 0, nullptr);
  // The value is used directly as the pixel, so it reads as 0xRRGGBB only on a visual with that
  // layout, such as a 24-bit TrueColor screen.
  XSetForeground(x, gc, rgb);
  XFillRectangle(x, pixmap, gc, 0, 0, 8, 8);
  XFreeGC(x, gc);
  // The pixmap's id is published under both root properties that wallpaper readers look for.
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    XChangeProperty(x, root, XInternAtom(x, name, False), XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pixmap), 1);
  }
  XSetWindowBackgroundPixmap(x, root, pixmap);
  XClearWindow(x, root);
  // RetainPermanent keeps the pixmap after XCloseDisplay; without it the server would free it
  // along with the connection, and the background would be lost.
  XSetCloseDownMode(x, RetainPermanent);
  XCloseDisplay(x);
  return true;
}

bool PrivateDisplay::StartWindowManager() {
  // Pushed before the check, so a started manager is still ended by the destructor even when the
  // wait below fails.
  desktop_.push_back(StartOn(name_, "openbox"));
  // _NET_SUPPORTING_WM_CHECK holding one window on the root shows that an EWMH window manager has
  // taken the screen.
  return desktop_.back().started() && WaitOnDisplay(name_, [](Display* x) {
           const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
           Atom type = None;
           int format = 0;
           unsigned long items = 0;
           unsigned long rest = 0;
           unsigned char* data = nullptr;
           const bool set = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, AnyPropertyType, &type,
                                               &format, &items, &rest, &data) == Success &&
                            items == 1;
           if (data != nullptr) XFree(data);
           return set;
         });
}

bool PrivateDisplay::StartCompositor() {
  desktop_.push_back(StartOn(name_, "xcompmgr"));
  return desktop_.back().started() && WaitOnDisplay(name_, [](Display* x) {
           // _NET_WM_CM_S0 is the compositing-manager selection of screen 0; having an owner means
           // xcompmgr has taken it.
           return XGetSelectionOwner(x, XInternAtom(x, "_NET_WM_CM_S0", False)) != None;
         });
}

bool PrivateDisplay::AskToClose(unsigned long window) const {
  Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager's, the user's own request
  // Sent to the root with the substructure masks, which is the route by which EWMH requests reach
  // the window manager.
  const bool sent = XSendEvent(x, DefaultRootWindow(x), False, SubstructureNotifyMask | SubstructureRedirectMask,
                               &event) != 0;
  // XSync makes sure that the event has reached the server before the connection closes.
  XSync(x, False);
  XCloseDisplay(x);
  return sent;
}

bool PrivateDisplay::AddBottomPanel(int height_px) {
  // Kept in panel_ for the object's whole life, because a window is destroyed when the connection
  // that created it closes; a second call reuses the connection.
  if (panel_ == nullptr) panel_ = XOpenDisplay(name_.c_str());
  if (panel_ == nullptr) return false;
  Display* x = panel_;
  const int width = DisplayWidth(x, DefaultScreen(x));
  const int height = DisplayHeight(x, DefaultScreen(x));
  // On a 640×480 screen with height_px 24, the window sits at (0, 456), 640 wide and 24 high, in
  // grey 0x303030.
  const Window panel =
      XCreateSimpleWindow(x, DefaultRootWindow(x), 0, height - height_px, width, height_px, 0, 0, 0x303030);
  const Atom dock = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(x, panel, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom; then the start and end of each side's strip.
  const long strut[12] = {0, 0, 0, height_px, 0, 0, 0, 0, 0, 0, 0, width - 1};
  XChangeProperty(x, panel, XInternAtom(x, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  // The older _NET_WM_STRUT takes only the first four values, for window managers that read only
  // that property.
  XChangeProperty(x, panel, XInternAtom(x, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  // A window that names no place of its own is placed by the window manager
  // (openbox centres it on the screen): a panel names its strip.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | USSize | PSize;
  hints.x = 0;
  hints.y = height - height_px;
  hints.width = width;
  hints.height = height_px;
  XSetWMNormalHints(x, panel, &hints);
  // A dock mapped while the window manager is still taking over the screen
  // may be missed by it: mapped again until it is in place.
  constexpr std::chrono::seconds kPerMapWait{10};
  constexpr int kMaps = 6;
  // Six maps with a 10 s wait each, so about 60 s at most before the call gives up.
  for (int map = 0; map < kMaps; ++map) {
    // Unmapping first makes the next map a new request that the window manager sees.
    if (map > 0) XUnmapWindow(x, panel);
    XMapWindow(x, panel);
    XFlush(x);
    const auto in_place = [&](Display* d) {
      int left = -1;
      int top = -1;
      Window child = 0;
      // Both must hold: the work area ends at the panel's top, and the panel's origin lies at (0,
      // height - height_px). A manager that reserved the strip but moved the window therefore
      // still fails the check.
      return WorkAreaBottom(d) == height - height_px &&
             XTranslateCoordinates(d, panel, DefaultRootWindow(d), 0, 0, &left, &top, &child) != 0 && left == 0 &&
             top == height - height_px;
    };
    if (WaitOnDisplay(name_, in_place, kPerMapWait)) {
      return true;
    }
  }
  return false;
}


PrivateDisplay::Picture PrivateDisplay::TakePicture() const {
  Picture picture;
  Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) return picture;
  XWindowAttributes root;
  XGetWindowAttributes(x, DefaultRootWindow(x), &root);
  // A null image leaves the picture at 0×0 with no pixels.
  XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, root.width, root.height, AllPlanes, ZPixmap);
  if (image != nullptr) {
    picture.width = root.width;
    picture.height = root.height;
    // The count is computed in size_t, so width × height is not limited to int.
    picture.rgb.resize(static_cast<std::size_t>(root.width) * root.height);
    for (int y = 0; y < root.height; ++y) {
      for (int px = 0; px < root.width; ++px) {
        picture.rgb[static_cast<std::size_t>(y) * root.width + px] =
            static_cast<std::uint32_t>(XGetPixel(image, px, y)) & 0xFFFFFF;
      }
    }
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return picture;
}

std::pair<int, int> PrivateDisplay::WindowPosition(unsigned long window) const {
  std::pair<int, int> position{-1, -1};
  Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) return position;
  Window child = 0;
  // Translating the window's own (0, 0) into root coordinates gives its corner on the screen,
  // including any offset a manager's frame adds.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &position.first, &position.second, &child);
  XCloseDisplay(x);
  return position;
}

std::pair<int, int> PrivateDisplay::WindowSize(unsigned long window) const {
  std::pair<int, int> size{-1, -1};
  Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) return size;
  XWindowAttributes attributes;
  // The size stays (-1, -1) when the attributes cannot be read.
  if (XGetWindowAttributes(x, window, &attributes) != 0) size = {attributes.width, attributes.height};
  XCloseDisplay(x);
  return size;
}

SilentDisplay::SilentDisplay(Server server) {
  // Far above the numbers servers take first (Xvfb -displayfd counts up from
  // the lowest free one).
  constexpr int kFirstNumber = 700;
  constexpr int kNumbersTried = 200;
  // Tries the numbers 700 to 899 and stops at the first one claimed.
  for (int number = kFirstNumber; number < kFirstNumber + kNumbersTried && name_.empty(); ++number) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
    // O_EXCL makes creating the lock the claim itself: if a server or another test already holds
    // the number, open fails and the next number is tried.
    const int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (lock_fd < 0) continue;
    // The lock file's format: the owner's pid, ten characters and a newline.
    char text[16];
    // Pid 4242, for example, gives six spaces, "4242" and a newline: eleven bytes.
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
    const bool written = ::write(lock_fd, text, length) == length;
    ::close(lock_fd);
    struct stat existing {};
    // An existing socket means a server already uses the number even without a lock, so the new
    // lock is removed and the number skipped.
    if (!written || ::lstat(socket_path.c_str(), &existing) == 0) {
      ::unlink(lock.c_str());
      continue;
    }
    // kNone keeps only the lock: with no socket, connections are refused.
    if (server == Server::kNone) {
      lock_path_ = lock;
      name_ = ":" + std::to_string(number);
      break;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      // Both the descriptor and the lock are released before the next number is tried, so a failed
      // attempt leaves no claim behind.
      if (fd >= 0) ::close(fd);
      ::unlink(lock.c_str());
      continue;
    }
    fd_ = fd;
    socket_path_ = socket_path;
    lock_path_ = lock;
    name_ = ":" + std::to_string(number);
  }
}

SilentDisplay::~SilentDisplay() {
  // Only an opened socket is closed and unlinked; the lock is removed in either mode.
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(socket_path_.c_str());
  }
  if (!lock_path_.empty()) ::unlink(lock_path_.c_str());
}

bool SilentDisplay::HasCaller() const {
  pollfd waiting{fd_, POLLIN, 0};
  // A zero timeout makes this a check and not a wait; POLLIN on a listening socket means a
  // connection is waiting in its backlog.
  return fd_ >= 0 && ::poll(&waiting, 1, 0) > 0;
}

bool IsShadowOver(std::uint32_t desktop, std::uint32_t rgb) {
  // An unchanged colour is not a shadow.
  if (rgb == desktop) return false;
  for (int shift : {16, 8, 0}) {
    const std::uint32_t got = rgb >> shift & 0xFF;
    const std::uint32_t under = desktop >> shift & 0xFF;
    // Example with desktop 0x4080C0 and pixel 0x306090: 0x30 lies in (0x20, 0x40], 0x60 in (0x40,
    // 0x80] and 0x90 in (0x60, 0xC0], so it is a shadow. A channel at exactly half, such as 0x20,
    // fails.
    if (got > under || got <= under / 2) return false;
  }
  return true;
}

}  // namespace test_support
