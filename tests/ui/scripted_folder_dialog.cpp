// A folder dialog program for the tests, in place of zenity or kdialog: it
// maps a real window on DISPLAY as those do, a dialog of the window named by
// --attach=<XID> (zenity) or --attachto <XID> (kdialog), and waits for the
// user, who never answers: a close by the window manager cancels it (exit 1,
// as zenity's cancel), a kill or the display's end ends it otherwise.
//
// Usage: scripted_folder_dialog <report file> <the dialog program's arguments>
// Once its window is shown it writes "window <XID>" to the report file, and
// after each time its window gets the focus "focus <count>" below it; each
// report replaces the last one whole (written aside, then renamed).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Report(const std::string& path, unsigned long window, int focus_count) {
  const std::string aside = path + ".new";
  FILE* file = std::fopen(aside.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "window %lu\nfocus %d\n", window, focus_count);
  std::fclose(file);
  std::rename(aside.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string report = argv[1];
  Window parent = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--attach=", 0) == 0) parent = std::strtoul(arg.c_str() + 9, nullptr, 0);
    if (arg == "--attachto" && i + 1 < argc) parent = std::strtoul(argv[i + 1], nullptr, 0);
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 240, 120, 0, 0, 0xDDDDDD);
  XStoreName(display, window, "Select a folder");
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  if (parent != 0) XSetTransientForHint(display, window, parent);
  const Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
  XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window);
  int focus_count = 0;
  bool shown = false;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);  // the display's end ends the program here
    if (event.type == MapNotify && !shown) {
      shown = true;
      Report(report, window, focus_count);
    } else if (event.type == FocusIn && event.xfocus.detail != NotifyPointer) {
      ++focus_count;
      if (shown) Report(report, window, focus_count);
    } else if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window) {
      XCloseDisplay(display);
      return 1;
    }
  }
}
