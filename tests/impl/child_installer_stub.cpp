// Stands for the new installer of a self update. It writes its arguments,
// one per line, to the file $PELRIN_TESTING_STUB_RECORD, then acts as
// $PELRIN_TESTING_STUB_MODE says: "ready" posts WM_USER+20 to the window its
// parent-installer-window-handle option names and exits; "exit" exits at
// once; "stay" waits until the record file is removed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/window.h"

int main(int argc, char** argv) {
  const char* record = std::getenv("PELRIN_TESTING_STUB_RECORD");
  const char* mode_text = std::getenv("PELRIN_TESTING_STUB_MODE");
  const std::string mode = mode_text != nullptr ? mode_text : "ready";
  std::string parent;
  if (record != nullptr) {
    const std::string partial = std::string(record) + ".part";
    {
      std::ofstream out(partial, std::ios::trunc);
      for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    std::rename(partial.c_str(), record);
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--parent-installer-window-handle") parent = argv[i + 1];
  }
  if (mode == "ready") {
    if (parent.empty()) return 2;
    const auto handle = platform::NumberToHandle(std::stoull(parent));
    return platform::PostMessageW(handle, platform::WM_USER + 20, 0, 0) ? 0 : 3;
  }
  if (mode == "stay") {
    // At most a minute, so that a test that died leaves nothing behind.
    for (int i = 0; i < 3000 && record != nullptr && access(record, F_OK) == 0; ++i) usleep(20000);
  }
  return 0;
}
