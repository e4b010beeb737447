// Takes an installer singleton and keeps it until killed:
//   tool_singleton_peer <channel id> <install action> <global 0|1> <ready file>
// writes "held" or "busy" (another process holds it) to the ready file, a
// Windows path.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "tool/installer_singleton.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const bool busy = tool::AcquireSingletonMutex(std::strtoull(argv[1], nullptr, 10), std::atoi(argv[2]),
                                                std::atoi(argv[3]) != 0);
  const std::string ready = platform::ToHostPath(std::string_view(argv[4])).value_or("").string();
  {
    std::ofstream out(ready + ".part", std::ios::trunc);
    out << (busy ? "busy" : "held");
  }
  std::filesystem::rename(ready + ".part", ready);
  while (true) pause();
}
