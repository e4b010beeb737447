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
#include <string_view>

namespace platform {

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
