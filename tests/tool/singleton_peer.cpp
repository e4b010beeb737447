// Takes an installer singleton and keeps it until killed:
//   tool_singleton_peer <channel id> <install action> <global 0|1> <ready file>
// writes "held", "busy" (another process holds it) or "failed" (it could be
// neither opened nor made) to the ready file, a Windows path.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "tool/installer_singleton.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  platform::WinError failure = platform::ERROR_SUCCESS;
  const bool busy = tool::AcquireSingletonMutex(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]),
                                                std::atoi(argv[3]) != 0, &failure);
  const std::string ready = platform::ToHostPath(std::string_view(argv[4])).value_or("").string();
  {
    std::ofstream out(ready + ".part", std::ios::trunc);
    out << (!busy ? "held" : failure != platform::ERROR_SUCCESS ? "failed" : "busy");
  }
  std::filesystem::rename(ready + ".part", ready);
  while (true) pause();
}
