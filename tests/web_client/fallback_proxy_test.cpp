// The second back end's fall-back on the user's proxy: once a send failed,
// the later attempts go through the proxy the environment named at start,
// https in a CONNECT tunnel to the server (TLS end to end inside it), plain
// http with the whole URL in the request line, both with the proxy's
// credentials, which the log never shows. A binary of its own: the proxy is
// taken from the environment once per process, before anything else here
// asks for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "support/log_capture.h"
#include "test_backend/loopback_listener.h"
#include "web_client/backend_fixture.h"
#include "web_client/user_proxy.h"
#include "web_client/winhttp_client.h"

namespace {

constexpr int kPollMs = 50;
constexpr size_t kMaxHeadBytes = 64 * 1024;

// A proxy on loopback that tunnels every CONNECT to one upstream port,
// whatever the request names, and answers every other request itself with
// kPlainAnswerBody. Serves one connection at a time on a thread of its own;
// heads() from any thread. Stop() (or the destructor) ends it.
class TunnelProxy {
 public:
  static constexpr const char* kPlainAnswerBody = "answered by the proxy";

  explicit TunnelProxy(int upstream_port) : upstream_port_(upstream_port) {}
  ~TunnelProxy() { Stop(); }

  bool Start() {
    listener_ = test_backend::ListenOnLoopback("tunnel proxy", &port_);
    if (listener_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }

  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  int port() const { return port_; }
  // The request heads the proxy got, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Waits for `fd` to be readable; false when stopping.
  bool Readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, kPollMs) > 0) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      Handle(connection);
      ::close(connection);
    }
  }

  void Handle(int connection) {
    std::string head;
    char c = 0;
    while (head.size() < kMaxHeadBytes && !head.ends_with("\r\n\r\n")) {
      if (!Readable(connection) || ::recv(connection, &c, 1, 0) != 1) return;
      head += c;
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(kPlainAnswerBody)) +
                                 "\r\nConnection: close\r\n\r\n" + kPlainAnswerBody;
      Send(connection, answer);
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        Send(connection, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      Relay(connection, upstream);
    }
    ::close(upstream);
  }

  // Copies bytes both ways until either side closes.
  void Relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16 * 1024];
    while (!stopping_) {
      if (::poll(p, 2, kPollMs) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !Send(p[1 - i].fd, std::string(buffer, static_cast<size_t>(n)))) return;
      }
    }
  }

  static bool Send(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;  // under mutex_
};

class FallbackProxyTest : public BackendTest {};

TEST_F(FallbackProxyTest, AFailedSendGoesThroughTheUsersProxy) {
  backend_.AddRoute("POST", "/p", {200, "through the tunnel"});
  TunnelProxy proxy(backend_.port());
  ASSERT_TRUE(proxy.Start());
  const std::string password = "pr0xy-s3cret";
  setenv("https_proxy", ("http://user:" + password + "@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ASSERT_TRUE(web_client::UserProxy()) << "the proxy was taken before the variable was set";
  const std::string authorization = "Proxy-Authorization: Basic " + base::Base64Encode("user:" + password) + "\r\n";
  int dead_port = 0;
  const int refusing = test_backend::RefusingLoopbackPort(&dead_port);
  ASSERT_GE(refusing, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(dead_port);
  test_support::LogCapture log;

  // Refused directly, then tunnelled to the backend; the peer checked as
  // the URL names it.
  const HttpResult post = web_client::WinHttpPost("https://" + dead + "/p", "{}", "");
  EXPECT_EQ(post.error_code, 0);
  EXPECT_EQ(post.http_code, 200);
  EXPECT_EQ(post.body, "through the tunnel");
  ASSERT_EQ(backend_.RequestsTo("/p").size(), 1u);
  EXPECT_FALSE(backend_.RequestsTo("/p").at(0).Header("Proxy-Authorization")) << "the credentials are the proxy's";

  const HttpResult get = web_client::WinHttpGet("http://" + dead + "/f", WinPath("f"));
  EXPECT_EQ(get.error_code, 0);
  EXPECT_EQ(get.http_code, 200);
  EXPECT_EQ(test_support::ReadFile(HostPath("f")), TunnelProxy::kPlainAnswerBody);

  const std::vector<std::string> heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT " + dead + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find(authorization), std::string::npos) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET http://" + dead + "/f HTTP/1.1\r\n")) << heads[1];
  EXPECT_NE(heads[1].find(authorization), std::string::npos) << heads[1];
  EXPECT_EQ(log.StopAndRead().find(password), std::string::npos);
  ::close(refusing);
}

}  // namespace
