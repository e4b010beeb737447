#include "test_backend/endless_head_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "test_backend/loopback_listener.h"

namespace test_backend {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the peer lasts before the stop flag is looked at.
constexpr int kPollMs = 100;
// How long the request may take to arrive before it is answered anyway.
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr uint64_t kLinesPerWrite = 64;

// Waits for `events` on `fd` until `deadline` or `stopping`; false then.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  while (!stopping.load() && Clock::now() < deadline) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n > 0) return true;
  }
  return false;
}

}  // namespace

EndlessHeadServer::~EndlessHeadServer() { Stop(); }

bool EndlessHeadServer::Start() {
  listener_ = ListenOnLoopback("endless head server", &port_);
  if (listener_ < 0) return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void EndlessHeadServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::string EndlessHeadServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void EndlessHeadServer::Serve() {
  while (!stopping_.load()) {
    if (!WaitFor(listener_, POLLIN, Clock::now() + std::chrono::milliseconds(kPollMs), stopping_)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    Answer(connection);
    ::close(connection);
  }
}

void EndlessHeadServer::Answer(int connection) {
  // The request itself does not matter; its head is read so that the
  // client is not cut off while it still sends.
  std::string request;
  const auto request_deadline = Clock::now() + kRequestWait;
  while (request.find("\r\n\r\n") == std::string::npos && WaitFor(connection, POLLIN, request_deadline, stopping_)) {
    char buf[4096];
    const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string out = "HTTP/1.1 200 OK\r\n";
  const auto deadline = Clock::now() + kMaxDuration;
  for (uint64_t line = 0; line < kMaxLines;) {
    for (uint64_t i = 0; i < kLinesPerWrite && line < kMaxLines; ++i, ++line) {
      out += "X-Filler-" + std::to_string(line) + ": endless head line\r\n";
    }
    size_t sent = 0;
    while (sent < out.size()) {
      if (!WaitFor(connection, POLLOUT, deadline, stopping_)) return;
      const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has given up
      sent += static_cast<size_t>(n);
    }
    out.clear();
  }
}

}  // namespace test_backend
