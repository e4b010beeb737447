#pragma once
// The process's connections to an X server, found by their sockets rather
// than by the library that made them: SDL's several, the UI kit's short
// one, the held one of the screen's facts, and one still inside
// XOpenDisplay (whose Display does not exist yet) all count.
//
// Threads: any. Nothing here talks to the X server or to Xlib; it works on
// the sockets only, so it may run while another thread waits in Xlib for
// that server's answer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Where a display name ("[protocol/][host]:number[.screen]") points, as
// Xlib reads it: a local server (its socket /tmp/.X11-unix/X<number>, in the
// abstract namespace or as the file) or a remote one (TCP port 6000 +
// number of `host`, of the address family the protocol names).
struct XServerName {
  bool local = true;
  std::string unix_path;  // local: the socket's path (also its abstract name)
  std::string host;       // remote: the host to look up
  int family = 0;         // remote: AF_INET, AF_INET6 or AF_UNSPEC
  std::string tcp_port;   // remote: the port, as getaddrinfo takes it
};
// Nothing for a name without a display number or a DECnet one ("host::n").
[[nodiscard]] std::optional<XServerName> ParseXDisplayName(std::string_view name);

// Shuts down (both ways) every socket of this process connected to the X
// server that the display name `name` ("[protocol/][host]:number[.screen]")
// points at: a local server's socket at /tmp/.X11-unix/X<number>, in the
// abstract namespace or as the file; a remote one's TCP port 6000 + number
// on any address of its host. Each connection then reads the end of its
// stream, as it does when the server ends: whatever waits in Xlib for that
// server's answer returns through the connection's I/O error handling, and
// no later call on those connections reaches the server. The descriptors
// stay open for their owners to close. Returns how many sockets were shut
// down; 0 for a name it cannot parse (DECnet, no number).
std::size_t ShutDownConnectionsToDisplay(std::string_view name);

}  // namespace platform
