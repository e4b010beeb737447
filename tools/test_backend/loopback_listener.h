#pragma once
// The listening socket of the test backend's small hostile servers: TCP on
// 127.0.0.1 at a free port. Stateless; any thread.
#include <string>

namespace test_backend {

// A listening, close-on-exec socket on a free loopback port, its port in
// `*port`; -1, with a message naming `server` on stderr, when it cannot.
int ListenOnLoopback(const std::string& server, int* port);

}  // namespace test_backend
