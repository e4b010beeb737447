#include "report/tcp_uploader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "report/utils/log/log.h"

namespace {

std::atomic<int> g_connect_wait_ms{TcpUploader::kConnectWaitMs};
std::atomic<int> g_receive_timeout_ms{TcpUploader::kReceiveTimeoutMs};

// Closes the socket on every way out.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool SetTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// The first IPv4 address of `host`, in network byte order.
bool Resolve(const std::string& host, int port, sockaddr_in* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(address, found->ai_addr, sizeof *address);
  ::freeaddrinfo(found);
  address->sin_port = htons(static_cast<std::uint16_t>(port));
  return true;
}

// Connects within `wait_ms`; a connect that completes at once and one that
// completes within the wait go on alike. A socket that becomes writable
// with a pending error is not connected.
bool Connect(int fd, const sockaddr_in& address, int wait_ms) {
  if (!SetBlocking(fd, false)) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) return false;
  if (!SetBlocking(fd, true)) return false;
  if (rc == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// True (logged) once the transport's stop has cut the uploads.
bool CutByStop(const base::CancellationToken& cut) {
  if (!cut.IsCancelled()) return false;
  VIRELO_LOG(Virelo::kLogInfo, "TcpUploader::Upload") << "upload ended by the transport's stop";
  return true;
}

}  // namespace

void TcpUploader::SetRunningWaitsForTesting(std::chrono::milliseconds connect_wait, std::chrono::milliseconds timeout) {
  g_connect_wait_ms = static_cast<int>(connect_wait.count());
  g_receive_timeout_ms = static_cast<int>(timeout.count());
}

bool TcpUploader::Upload(const std::string& host, int port, const std::string& bytes, std::string& reply,
                         bool transport_running, const base::CancellationToken& cut) {
  const int connect_wait_ms = transport_running ? g_connect_wait_ms.load() : kStoppingConnectWaitMs;
  const int timeout_ms = transport_running ? g_receive_timeout_ms.load() : kStoppingReceiveTimeoutMs;
  if (bytes.empty()) return false;
  sockaddr_in address{};
  if (!Resolve(host, port, &address)) {
    VIRELO_LOG(Virelo::kLogError, "TcpUploader::Upload") << "cannot resolve the collector " << host;
    return false;
  }
  Socket socket;
  if (socket.fd() < 0) return false;
  const int buffer_bytes = kSocketBufferBytes;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  // A collector that stops reading must not hold an upload (and so the
  // shut-down) longer than one that stops answering.
  SetTimeout(socket.fd(), SO_RCVTIMEO, timeout_ms);
  SetTimeout(socket.fd(), SO_SNDTIMEO, timeout_ms);
  // A stopped transport waits for no upload: shutting the socket down wakes
  // a connect in flight, a stalled send and a waiting receive at once.
  // Registered after the socket is made and gone before it is closed.
  const base::CancellationCallback cut_off(cut, [fd = socket.fd()] { ::shutdown(fd, SHUT_RDWR); });
  // Asked after registering: a cancel before it is seen here, a later one
  // shuts the connect down.
  if (CutByStop(cut)) return false;
  const bool connected = Connect(socket.fd(), address, connect_wait_ms);
  if (CutByStop(cut) || !connected) return false;

  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      VIRELO_LOG(Virelo::kLogError, "TcpUploader::Upload") << "send failed with error: " << std::int64_t{errno};
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.fd(), SHUT_WR);
  char buffer[kReceiveChunkBytes];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // The end of a reply is no delivery when it is the cut's own shutdown.
      return !CutByStop(cut);
    } else if (errno != EINTR) {
      VIRELO_LOG(Virelo::kLogError, "TcpUploader::Upload") << "recv failed with error: " << std::int64_t{errno};
      return false;
    }
  }
}

bool HttpUploader::Upload(const std::string&, int, const std::string&, std::string&, bool,
                          const base::CancellationToken&) {
  return false;
}
