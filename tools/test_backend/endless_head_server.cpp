#include "test_backend/endless_head_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "test_backend/loopback_listener.h"

namespace test_backend {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the peer lasts before the stop flag is looked at.
constexpr int kPollMs = 100;
// How long the request may take to arrive before it is answered anyway.
constexpr auto kRequestWait = std::chrono::seconds(5);
constexpr uint64_t kLinesPerPiece = 64;
constexpr size_t kFillerPieceBytes = 4096;
constexpr std::string_view kStatusStart = "HTTP/1.1 200 ";

// Waits for `events` on `fd` until `deadline` or `stopping`; false then.
bool WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  while (!stopping.load() && Clock::now() < deadline) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, kPollMs);
    if (n > 0) return true;
  }
  return false;
}

bool CarriesSignature(std::string request) {
  std::transform(request.begin(), request.end(), request.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return request.find("\nkex-access-signature:") != std::string::npos;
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
  std::vector<std::thread> answering;
  {
    std::lock_guard lock(answering_mutex_);
    answering.swap(answering_);
  }
  for (std::thread& t : answering) t.join();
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
    std::lock_guard lock(answering_mutex_);
    answering_.emplace_back([this, connection] {
      Respond(connection);
      ::close(connection);
    });
  }
}

std::string EndlessHeadServer::Piece(uint64_t index) const {
  switch (answer_) {
    case Answer::kHeaderLines: {
      if (index == 0) return "HTTP/1.1 200 OK\r\n";
      std::string out;
      for (uint64_t line = (index - 1) * kLinesPerPiece; line < index * kLinesPerPiece; ++line) {
        out += "X-Filler-" + std::to_string(line) + ": endless head line\r\n";
      }
      return out;
    }
    case Answer::kLongStatusLine:
      if (index > 0) return {};
      return std::string(kStatusStart) + std::string(status_line_bytes_ - std::min(status_line_bytes_, kStatusStart.size() + 2), 'x') +
             "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    case Answer::kEndlessChunkSize:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1";
      return std::string(kFillerPieceBytes, '0');
    case Answer::kEndlessChunkExtension:
      if (index == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;name=";
      return std::string(kFillerPieceBytes, 'e');
    case Answer::kWholeChunked:
      if (index > 0) return {};
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChunKed\r\nConnection: close\r\n\r\n"
             "6;name=value\r\nchunke\r\n"
             "D\r\nd body, whole\r\n"
             "0\r\n\r\n";
  }
  return {};
}

bool EndlessHeadServer::Send(int connection, const std::string& data, Clock::time_point deadline, bool* gone) {
  const size_t step = byte_interval_.count() > 0 ? 1 : data.size();
  for (size_t sent = 0; sent < data.size();) {
    if (bytes_sent_.load() >= kMaxBytes) return false;
    if (byte_interval_.count() > 0 && sent > 0) {
      // The pause between two bytes; a client that hangs up meanwhile
      // shows on the next send.
      const auto next = Clock::now() + byte_interval_;
      while (!stopping_.load() && Clock::now() < next) {
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(kPollMs)));
      }
    }
    if (!WaitFor(connection, POLLOUT, deadline, stopping_)) return false;
    const ssize_t n = ::send(connection, data.data() + sent, std::min(step, data.size() - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      *gone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
      return false;
    }
    sent += static_cast<size_t>(n);
    bytes_sent_ += static_cast<uint64_t>(n);
  }
  return true;
}

void EndlessHeadServer::Respond(int connection) {
  // Only whether the request is signed matters; its head is read so that
  // the client is not cut off while it still sends.
  std::string request;
  const auto request_deadline = Clock::now() + kRequestWait;
  while (request.find("\r\n\r\n") == std::string::npos && WaitFor(connection, POLLIN, request_deadline, stopping_)) {
    char buf[4096];
    const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  if (close_signed_ && CarriesSignature(request)) return;
  ++answers_;
  const auto deadline = Clock::now() + kMaxDuration;
  bool gone = false;
  for (uint64_t index = 0;; ++index) {
    const std::string piece = Piece(index);
    if (piece.empty() || !Send(connection, piece, deadline, &gone)) break;
  }
  if (gone) ++cut_by_client_;
}

}  // namespace test_backend
