#pragma once
// A hostile HTTP peer on loopback, over plain HTTP or TLS, whose answer
// never ends as an answer should: by default "HTTP/1.1 200 OK" and then
// header lines without end, as a broken or hostile server may send them, to
// show how much of a head a client takes before it gives up; the other
// answers (Answer) stretch one line of a head or of a chunked body's
// framing instead, frame the answer so that a parser that reads line ends
// or header values loosely sees another framing than a strict one, trickle
// a body, redirect without end, are cut short by the connection's end
// (an orderly close, a TLS close without close_notify, or a reset), or go
// silent with the connection held open; any of
// them may go out one byte at a time. Its own sending is bounded so that a run against a client without a
// bound still ends by itself: the server stops sending after max_bytes()
// (kMaxBytes unless a test sets another bound), all connections together,
// and a connection is closed after kMaxDuration, whichever comes first.
//
// Threading: Start() (or StartTls()) accepts on a thread of its own and
// answers each connection on a thread of its own, so a client's other
// requests are not held up behind a trickling answer; every other member
// may be called from any thread, the setters before the start. Stop() (or
// the destructor) ends serving and joins the threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace test_backend {

class EndlessHeadServer {
 public:
  // Where a line ends in a bare "\n" below, a strict parser (CRLF only)
  // stops at it, while a loose one takes it as a line, or skips it, and
  // reads on.
  enum class Answer {
    kHeaderLines,            // "HTTP/1.1 200 OK", then header lines without end
    kLongStatusLine,         // a long status line (kLongLineBytes), then a whole answer: "ok"
    kEndlessChunkSize,       // a chunked answer whose first chunk-size line never ends
    kEndlessChunkExtension,  // a chunked answer whose first chunk size has an extension without end
    kWholeChunked,           // a proper chunked answer ("chunked" in mixed case, an extension,
                             // several chunks, a trailer): kWholeChunkedBody
    // "HTTP/1.1 200 OK\r\n", an empty bare-"\n" line, "Transfer-Encoding:
    // chunked\r\n\r\n", then a chunk-size line of "0" digits without end.
    kBareLfHeadThenEndlessChunkSize,
    // The same after the bare-"\n" empty line, with a chunk extension
    // without end ("1;name=eee...") instead.
    kBareLfHeadThenEndlessChunkExtension,
    // "Transfer-Encoding: identity\n", then "Transfer-Encoding:
    // chunked\r\n\r\n", then a chunk-size line of "0" digits without end.
    kTwoTransferEncodings,
    // "HTTP/1.1 200 OK\r\n", an empty bare-"\n" line, then header lines
    // (CRLF) without end.
    kBareLfThenHeaderLines,
    // "Transfer-Encoding: %63hunked\r\n" (no bare "\n" anywhere), then "0"
    // digits without end: a body that runs to the connection's end for a
    // parser that does not decode header values, a chunk-size line without
    // end for one that does.
    kPercentEncodedChunked,
    // A proper head with "Content-Length: kTrickledBodyBytes", then the body;
    // with a byte interval the head goes at once and only the body trickles.
    kTrickledBody,
    // "302 Found" with Location the same path (and no body), on every
    // request: a redirect loop.
    kRedirectLoop,
    // Interim answers ("HTTP/1.1 100 Continue", each a whole head of its
    // own) without end.
    kEndlessInterimAnswers,
    // Answers cut by the connection's end (set_close) at once after their
    // last byte: "HTTP/1.1 200 OK\r\nContent-Le", within the head;
    kCutHead,
    // a whole chunked head, then "1", within the first chunk-size line;
    kCutChunkSize,
    // a whole chunked head and the data of a chunk of kCutBodyBytes / 2,
    // then only the "\r" of its closing CRLF;
    kCutChunkCrlf,
    // a head announcing kCutBodyBytes, then half of them;
    kCutBody,
    // a whole chunked head and one whole chunk of kCutBodyBytes / 2, then
    // no last chunk.
    kCutChunkedBody,
    // Answers whose bytes break the framing, followed at once by the
    // connection's end (set_close): a status code that is no number,
    // "HTTP/1.1 2x0 OK", with an empty head;
    kBadStatusLine,
    // a head with a line that has no colon;
    kBadHeaderLine,
    // a whole chunked head, then a chunk-size line "zz".
    kBadChunkSize,
    // Silent peers, which hold the connection open without a further byte
    // until the client ends it (or this server's bounds do): no answer at
    // all, as a proxy that never answers CONNECT;
    kNoAnswer,
    // "HTTP/1.1 200 Connection established" and an empty head, as a proxy
    // opens a tunnel, then whatever the client sends is read and dropped: a
    // tunnel to a server that never answers.
    kTunnelThenSilence,
  };
  static constexpr uint64_t kMaxBytes = 64ull << 20;
  static constexpr std::chrono::seconds kMaxDuration{60};
  static constexpr size_t kLongLineBytes = 120 * 1024;
  static constexpr const char* kWholeChunkedBody = "chunked body, whole";
  static constexpr size_t kTrickledBodyBytes = 64;
  static constexpr const char* kRedirectLoopPath = "/loop";
  static constexpr size_t kCutBodyBytes = 64;

  explicit EndlessHeadServer(Answer answer = Answer::kHeaderLines) : answer_(answer) {}
  ~EndlessHeadServer();
  EndlessHeadServer(const EndlessHeadServer&) = delete;
  EndlessHeadServer& operator=(const EndlessHeadServer&) = delete;

  // Every byte of the answer alone, `interval` after the one before: a head
  // that trickles (for kTrickledBody, the body alone).
  void set_byte_interval(std::chrono::milliseconds interval) { byte_interval_ = interval; }
  // The whole length of kLongStatusLine's status line, its CRLF included.
  void set_status_line_bytes(size_t bytes) { status_line_bytes_ = bytes; }
  // A request that carries a Kex-Access-Signature header (the signed
  // requests' first back end) gets its connection closed with no answer;
  // the others still get the answer.
  void set_close_signed(bool close) { close_signed_ = close; }
  // How the connection ends after an answer that ends (a whole one, or one
  // of the cut answers).
  enum class Close {
    kOrderly,             // over TLS a close_notify first; then FIN
    kWithoutCloseNotify,  // FIN alone, as a peer that cuts TLS sessions sends it
    kReset,               // RST once the answer was sent, no close_notify
  };
  void set_close(Close close) { close_ = close; }
  // The bound of this server's own sending, all connections together, in
  // place of kMaxBytes: a test that measures what a client keeps of an
  // endless answer sends more than the client may keep.
  void set_max_bytes(uint64_t bytes) { max_bytes_ = bytes; }
  uint64_t max_bytes() const { return max_bytes_; }

  // Listens on a free loopback port, plain HTTP; false, with a message on
  // stderr, when it cannot.
  bool Start();
  // The same over TLS: makes a CA and a server certificate for the loopback
  // names, writes the CA as "ca.pem" into `state_dir` (created when
  // missing), ignores SIGPIPE in this process (a TLS write into a connection
  // the client closed raises it), and listens; every connection gets a whole
  // handshake and then the answer. False, with a message on stderr, when any
  // step fails.
  bool StartTls(const std::filesystem::path& state_dir);
  void Stop();

  // "http://127.0.0.1:<port><path>" ("https://" once StartTls()); every
  // path gets the same answer.
  std::string Url(const std::string& path) const;
  // The root URL, "http://127.0.0.1:<port>" (or "https://").
  std::string BaseUrl() const { return Url(""); }
  // The CA to trust (PELRIN_CA_FILE) once StartTls(); empty before.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Answers begun so far (a closed signed request is none, and neither is
  // a TLS connection whose handshake failed).
  int answers() const { return answers_.load(); }
  // Bytes of answers sent so far.
  uint64_t bytes_sent() const { return bytes_sent_.load(); }
  // Answers the client broke off (it closed while the answer went on),
  // as opposed to ones that ended, or ran into this server's own bounds.
  int answers_cut_by_client() const { return cut_by_client_.load(); }

 private:
  class Connection;

  bool Listen();
  void Serve();
  void Respond(Connection& connection);
  // The next piece of the answer; empty once it is over.
  std::string Piece(uint64_t index) const;
  // Whether the piece at `index` goes out a byte at a time.
  bool Trickles(uint64_t index) const;
  // Sends `data`; false when the client is gone (`*gone` then set) or a
  // bound or a stop was reached.
  bool Send(Connection& connection, const std::string& data, bool trickle,
            std::chrono::steady_clock::time_point deadline, bool* gone);

  const Answer answer_;
  std::chrono::milliseconds byte_interval_{0};
  bool close_signed_ = false;
  Close close_ = Close::kOrderly;
  size_t status_line_bytes_ = kLongLineBytes;
  uint64_t max_bytes_ = kMaxBytes;
  void* tls_context_ = nullptr;  // SSL_CTX, once StartTls()
  std::filesystem::path ca_file_;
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
