#pragma once
// A hostile HTTP peer on loopback (plain HTTP): every connection gets
// "HTTP/1.1 200 OK" and then header lines without end, as a broken or
// hostile server may send them, to show how much of a head a client takes
// before it gives up. Its own sending is bounded so that a run against a
// client without a bound still ends by itself: a connection is closed after
// kMaxLines lines or kMaxDuration, whichever comes first.
//
// Threading: Start() serves on a thread of its own, one connection at a
// time; every other member may be called from any thread. Stop() (or the
// destructor) ends serving and joins the thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace test_backend {

class EndlessHeadServer {
 public:
  static constexpr uint64_t kMaxLines = 200'000;
  static constexpr std::chrono::seconds kMaxDuration{60};

  EndlessHeadServer() = default;
  ~EndlessHeadServer();
  EndlessHeadServer(const EndlessHeadServer&) = delete;
  EndlessHeadServer& operator=(const EndlessHeadServer&) = delete;

  // Listens on a free loopback port; false, with a message on stderr, when
  // it cannot.
  bool Start();
  void Stop();

  // "http://127.0.0.1:<port><path>"; every path gets the same answer.
  std::string Url(const std::string& path) const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void Answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace test_backend
