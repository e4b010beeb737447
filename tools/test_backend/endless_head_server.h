#pragma once
// A hostile HTTP peer on loopback (plain HTTP) whose answer never ends as
// an answer should: by default "HTTP/1.1 200 OK" and then header lines
// without end, as a broken or hostile server may send them, to show how
// much of a head a client takes before it gives up; the other answers
// (Answer) stretch one line of a head or of a chunked body's framing
// instead, and any of them may go out one byte at a time. Its own sending
// is bounded so that a run against a client without a bound still ends by
// itself: a connection is closed after kMaxBytes, or kMaxDuration, whichever
// comes first.
//
// Threading: Start() accepts on a thread of its own and answers each
// connection on a thread of its own, so a client's other requests are not
// held up behind a trickling answer; every other member may be called from
// any thread, the setters before Start(). Stop() (or the destructor) ends
// serving and joins the threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace test_backend {

class EndlessHeadServer {
 public:
  enum class Answer {
    kHeaderLines,            // "HTTP/1.1 200 OK", then header lines without end
    kLongStatusLine,         // a long status line (kLongLineBytes), then a whole answer: "ok"
    kEndlessChunkSize,       // a chunked answer whose first chunk-size line never ends
    kEndlessChunkExtension,  // a chunked answer whose first chunk size has an extension without end
    kWholeChunked,           // a proper chunked answer ("chunked" in mixed case, an extension,
                             // several chunks, a trailer): kWholeChunkedBody
  };
  static constexpr uint64_t kMaxBytes = 64ull << 20;
  static constexpr std::chrono::seconds kMaxDuration{60};
  static constexpr size_t kLongLineBytes = 120 * 1024;
  static constexpr const char* kWholeChunkedBody = "chunked body, whole";

  explicit EndlessHeadServer(Answer answer = Answer::kHeaderLines) : answer_(answer) {}
  ~EndlessHeadServer();
  EndlessHeadServer(const EndlessHeadServer&) = delete;
  EndlessHeadServer& operator=(const EndlessHeadServer&) = delete;

  // Every byte of the answer alone, `interval` after the one before: a head
  // that trickles.
  void set_byte_interval(std::chrono::milliseconds interval) { byte_interval_ = interval; }
  // The whole length of kLongStatusLine's status line, its CRLF included.
  void set_status_line_bytes(size_t bytes) { status_line_bytes_ = bytes; }
  // A request that carries a Kex-Access-Signature header (the signed
  // requests' first back end) gets its connection closed with no answer;
  // the others still get the answer.
  void set_close_signed(bool close) { close_signed_ = close; }

  // Listens on a free loopback port; false, with a message on stderr, when
  // it cannot.
  bool Start();
  void Stop();

  // "http://127.0.0.1:<port><path>"; every path gets the same answer.
  std::string Url(const std::string& path) const;
  // The root URL, "http://127.0.0.1:<port>".
  std::string BaseUrl() const { return Url(""); }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Answers begun so far (a closed signed request is none).
  int answers() const { return answers_.load(); }
  // Bytes of answers sent so far.
  uint64_t bytes_sent() const { return bytes_sent_.load(); }
  // Answers the client broke off (it closed while the answer went on),
  // as opposed to ones that ended, or ran into this server's own bounds.
  int answers_cut_by_client() const { return cut_by_client_.load(); }

 private:
  void Serve();
  void Respond(int connection);
  // The next piece of the answer; empty once it is over.
  std::string Piece(uint64_t index) const;
  // Sends `data`; false when the client is gone (`*gone` then set) or a
  // bound or a stop was reached.
  bool Send(int connection, const std::string& data, std::chrono::steady_clock::time_point deadline, bool* gone);

  const Answer answer_;
  std::chrono::milliseconds byte_interval_{0};
  bool close_signed_ = false;
  size_t status_line_bytes_ = kLongLineBytes;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> answers_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<int> cut_by_client_{0};
  std::thread thread_;
  std::mutex answering_mutex_;
  std::vector<std::thread> answering_;  // under answering_mutex_
};

}  // namespace test_backend
