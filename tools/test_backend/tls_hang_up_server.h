#pragma once
// A hostile TLS peer on loopback: every connection gets a whole TLS
// handshake, and then the server closes it without a close_notify, as a
// middlebox that cuts sessions may. When it closes decides which of the
// client's steps meets the close (HangUp below).
//
// The server itself never dies of its clients: Start() makes this process
// ignore SIGPIPE, as the test backend's servers do.
//
// Threading: Start() serves on a thread of its own, one connection at a
// time; every other member may be called from any thread. Stop() (or the
// destructor) ends serving and joins the thread.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace test_backend {

class TlsHangUpServer {
 public:
  enum class HangUp {
    // At once, without reading a byte of the request. The client is left
    // writing into a connection whose peer has gone: its next bytes are
    // answered with a reset, and a write after that fails (EPIPE). Whether
    // that meets its write or, when the request went out before, its read
    // is the network's timing.
    kAfterTheHandshake,
    // Once the request's first bytes arrived, none of them read, with a
    // receive window kept small: a client that sends more than a few
    // socket buffers hold (a body of some MiB) is still writing, and its
    // write meets the close.
    kWhileTheRequestArrives,
    // Once the whole request was read (its head and the body its
    // Content-Length announces): the client's write went out whole, and
    // its read of the answer meets the close.
    kAfterTheRequest,
  };

  TlsHangUpServer() = default;
  ~TlsHangUpServer();
  TlsHangUpServer(const TlsHangUpServer&) = delete;
  TlsHangUpServer& operator=(const TlsHangUpServer&) = delete;

  // Makes a CA and a server certificate for the loopback names, writes the
  // CA as "ca.pem" into `state_dir` (created when missing) and listens on a
  // free loopback port, hanging up on every connection as `when` says;
  // false, with a message on stderr, when any step fails.
  bool Start(const std::filesystem::path& state_dir, HangUp when = HangUp::kAfterTheHandshake);
  void Stop();

  // "https://127.0.0.1:<port>"; every path gets the same treatment.
  std::string BaseUrl() const;
  // The CA to trust (PELRIN_CA_FILE).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Handshakes completed (and connections then closed) so far.
  int hang_ups() const { return hang_ups_.load(); }

 private:
  void Serve();

  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  HangUp when_ = HangUp::kAfterTheHandshake;
  std::filesystem::path ca_file_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hang_ups_{0};
  std::thread thread_;
};

}  // namespace test_backend
