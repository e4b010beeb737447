#pragma once
// An X server of the test's own (Xvfb) on a display number it picks itself,
// so tests never use the developer's DISPLAY. It keeps its resources when the
// last client leaves (-noreset), as a desktop's server does while its session
// runs. The server is killed with the object.
//
// One thread owns an instance. After construction name() is ":N", or empty
// when Xvfb did not start within 30 s (tests assert on it).
#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace test_support {

class PrivateDisplay {
 public:
  // `options` go to Xvfb as they are, e.g. "-screen 0 1920x1080x24 -dpi 144".
  explicit PrivateDisplay(const std::string& options = "-screen 0 640x480x24");
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Ends the server at once (SIGKILL), as the server of a crashed session
  // ends: its clients lose their connection.
  void Kill();
  // Merges X resources ("name:\tvalue\n" lines, printf escapes allowed) as a
  // desktop's settings daemon does; the exit code of xrdb.
  int SetResources(const std::string& text) const;
  // The standard output of `command` run with DISPLAY naming this server.
  std::string Query(const std::string& command) const;
  // A session-bus address that fails at once, for a program the test shows
  // on this display (DBUS_SESSION_BUS_ADDRESS). Without any, libdbus (which
  // SDL opens with the display) forks to launch a bus for the X display: a
  // fork of a many-threaded program, which a sanitizer build can deadlock in.
  std::string UnreachableSessionBus() const;

 private:
  TempDir dir_{"xvfb"};
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace test_support
