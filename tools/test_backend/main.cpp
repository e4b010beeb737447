// The local test backend as a program: serves until SIGINT or SIGTERM.
//   pelrin_test_backend --state-dir DIR [--port N] [--static DIR]
// Writes DIR/ca.pem (the CA to trust) and DIR/port (the port it listens on)
// and prints the base URL on standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_backend/test_backend.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  fprintf(stderr, "usage: pelrin_test_backend --state-dir DIR [--port N] [--static DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state_dir;
  std::string static_dir;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--state-dir") {
      state_dir = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--static") {
      static_dir = argv[++i];
    } else {
      return Usage();
    }
  }
  if (state_dir.empty() || port < 0 || port > 65535) return Usage();

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGPIPE, SIG_IGN);

  test_backend::TestBackend backend;
  if (!static_dir.empty()) backend.AddHostDirectory(static_dir);
  if (!backend.Start(state_dir, port)) return 1;
  printf("%s\n", backend.BaseUrl().c_str());
  fflush(stdout);
  while (!g_stop) pause();
  backend.Stop();
  return 0;
}
