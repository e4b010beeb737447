#include "support/private_display.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace test_support {

PrivateDisplay::PrivateDisplay(const std::string& options) {
  const auto number_file = dir_.path() / "display";
  std::string pid;
  RunCommand("Xvfb -displayfd 1 -nolisten tcp -noreset " + options + " > '" + number_file.string() +
                 "' 2>/dev/null & echo $!",
             &pid);
  pid_ = std::atoi(pid.c_str());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string number = ReadFile(number_file);
    if (!number.empty() && number.back() == '\n') {
      number.pop_back();
      name_ = ":" + number;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void PrivateDisplay::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  pid_ = -1;
}

int PrivateDisplay::SetResources(const std::string& text) const {
  return RunCommand("printf '" + text + "' | DISPLAY=" + name_ + " xrdb -merge");
}

std::string PrivateDisplay::Query(const std::string& command) const {
  std::string output;
  RunCommand("DISPLAY=" + name_ + " " + command, &output);
  return output;
}

std::string PrivateDisplay::UnreachableSessionBus() const {
  return "unix:path=" + (dir_.path() / "no-session-bus").string();
}

}  // namespace test_support
