#pragma once
// A plain HTTP server on loopback whose answers the test scripts by
// connection number: a fixed answer, or none at all (the connection is held
// open until the server stops), for the retry and watchdog tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace impl_test {

class ScriptedServer {
 public:
  // `answer(n)`: the raw answer to the n-th connection (0-based); nothing to
  // hold that connection without answering.
  explicit ScriptedServer(std::function<std::optional<std::string>(int)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (int s : held_) ::close(s);
    ::close(listener_);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    while (!stopping_) {
      const int s = ::accept(listener_, nullptr, nullptr);
      if (s < 0) return;
      const int n = connections_++;
      char buf[8192];
      (void)!::read(s, buf, sizeof buf);
      const std::optional<std::string> answer = answer_(n);
      if (!answer) {
        std::lock_guard lock(mutex_);
        held_.push_back(s);
        continue;
      }
      (void)!::write(s, answer->data(), answer->size());
      ::close(s);
    }
  }

  std::function<std::optional<std::string>(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace impl_test
