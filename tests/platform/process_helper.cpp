// A small program that the process, launch and named-mutex tests start as
// another process. Without arguments it waits 20 s (for tests that read the
// command line of a program started with none) and exits 2. Modes:
//   sleep <ms>                     sleeps, exits 0
//   exit <code>                    exits with the code
// File arguments are Windows paths.
//   record <file> [args...]        writes what it was started with to <file>
//                                  (folder, session, user, descriptors,
//                                  ignored and blocked signals, arguments)
//   hold-mutex <name> <ready-file> creates the named mutex, writes "created"
//                                  or "existed" to <ready-file>, then waits to
//                                  be killed
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/paths.h"

namespace {

// File arguments are Windows paths, as for every program of the environment.
void WriteAtomically(const std::string& windows_path, const std::string& text) {
  const std::string path = platform::ToHostPath(std::string_view(windows_path)).value_or("").string();
  const std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
}

int Record(int argc, char** argv) {
  std::string text = "cwd=" + std::filesystem::current_path().string() + "\n";
  text += "own_session=" + std::to_string(getsid(0) == getpid() ? 1 : 0) + "\n";
  text += "uid=" + std::to_string(getuid()) + "\n";
  int extra_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::stoi(e.path().filename().string()) > 2) ++extra_fds;
  }
  // The directory iterator's own descriptor is the one expected extra.
  text += "extra_fds=" + std::to_string(extra_fds - 1) + "\n";
  // The kernel's view of the signals it was started with: "SigIgn" (ignored)
  // and "SigBlk" (blocked), as hexadecimal masks.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) {
      const size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
      text += line.substr(0, 6) + "=" + line.substr(value) + "\n";
    }
  }
  for (int i = 0; i < argc; ++i) text += "arg=" + std::string(argv[i]) + "\n";
  WriteAtomically(argv[2], text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "sleep" && argc >= 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "record" && argc >= 3) return Record(argc, argv);
  if (mode == "hold-mutex" && argc >= 4) {
    bool existed = false;
    platform::WinError error = 0;
    platform::NamedMutexHandle handle = platform::CreateNamedMutex(argv[2], nullptr, &existed, &error);
    if (!handle) return 3;
    WriteAtomically(argv[3], existed ? "existed" : "created");
    while (true) pause();
  }
  return 2;
}
