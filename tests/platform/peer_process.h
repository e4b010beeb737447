#pragma once
// A helper process that a multi-process test starts from one of our own
// binaries: its standard output comes back line by line, and it is killed
// and reaped when the object goes away.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

class PeerProcess {
 public:
  PeerProcess(const std::string& exe, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of the peer's standard output without its newline;
  // nothing when none comes within the time or the peer closed its output.
  std::optional<std::string> ReadLine(int timeout_ms = 10000);
  // SIGKILL, then reap.
  void Kill();
  // The exit status (or 128 + signal) once the peer ended; -1 when it is
  // still running after the time.
  int Wait(int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace test_support
