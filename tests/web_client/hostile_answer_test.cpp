// Hostile answers against the fallback HTTP client, each played by one of
// the test backend's small hostile servers: whatever the answer, a GET and
// a POST end with the answer's error within a bound that follows from the
// client's stated limits (attempts times the low-speed window and its
// second), and the memory the request takes meanwhile stays within
// kMaxMemoryGrowthBytes. An answer that the peer cuts by the connection's
// end (within the head, a chunk's framing or the body; by FIN, over TLS with
// and without close_notify, or by a reset; from the server or as the proxy's
// answer to CONNECT) fails each attempt at once, well before a long
// low-speed window, and leaves no file; a proxy whose tunnel is slower than
// the connect limit (its answer to CONNECT trickled or never sent, or the
// tunnel silent once open) fails each attempt at that limit with a timeout.
//
// Each request runs in a forked copy of this test, made before the server's
// threads exist (a fork never copies a lock another thread holds):
// - a request that would go on for as long as the server likes is ended by
//   the test (the copy is killed) once it is well past its bound, instead of
//   holding the test until the server's own bounds end it, and what it had
//   reached by then is still reported;
// - its memory is measured alone and as the kernel counts it: the copy's
//   peak resident size (VmHWM), set back to its resident size just before
//   the request, against that size. A sampler would miss a short peak, and
//   the test process's own resident size carries whatever the server and
//   earlier steps left in the allocator's caches. Freed memory that
//   AddressSanitizer holds back to catch a use after free (256 MiB by
//   default) would count as growth too, so this binary holds none back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/paths.h"
#include "platform/signal_dispositions.h"
#include "support/child_process.h"
#include "support/proc_files.h"
#include "support/scoped_setting.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/endless_head_server.h"
#include "test_backend/loopback_listener.h"
#include "test_backend/tls_hang_up_server.h"
#include "web_client/network_limits.h"
#include "web_client/user_proxy.h"
#include "web_client/winhttp_client.h"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }

namespace {

namespace fs = std::filesystem;
using Answer = test_backend::EndlessHeadServer::Answer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The low-speed window, shortened from the client's 30 s so that a case
// ends in seconds: the GET's receive timeout, the POST's stall timeout and
// the shared network limit alike.
constexpr milliseconds kWindow{6000};
// What the client allows itself past the window: an answer slower than the
// low-speed limit ends its attempt within the window plus a second.
constexpr milliseconds kWindowAllowance{1000};
// What a loaded, sanitized machine may add to each attempt: connecting, the
// TLS handshake, the copy waiting for a processor.
constexpr milliseconds kAttemptSlack{2000};
// Every request ends within this, whatever the answer: no attempt outlasts
// the low-speed rule, and at most kMaxAttempts are made. An answer that
// breaks the framing ends far sooner; the bound is what the limits promise,
// not what a quick client takes.
constexpr milliseconds kBound = web_client::WinHttpClient::kMaxAttempts * (kWindow + kWindowAllowance + kAttemptSlack);
// A request still running then is killed: long enough to see how far past
// its bound one goes, short of the server's own bounds times the attempts.
constexpr milliseconds kGiveUp = 2 * kBound;
constexpr uint64_t kMaxMemoryGrowthBytes = 64 << 20;
// An endless answer goes on (when sent as fast as the client reads) for
// four times what a request may take: a client that keeps what it is sent
// cannot stay within the bound before the server stops.
constexpr uint64_t kEndlessAnswerBytes = 4 * kMaxMemoryGrowthBytes;
// A head that trickles: far below the low-speed limit, yet never silent
// for a read timeout.
constexpr milliseconds kHeadByteInterval{50};
// A body that trickles a byte just within each read timeout (the window): a
// pace asked only as bytes arrive, or over the body apart from its head,
// holds an attempt for up to two windows and more, against the window plus
// a second.
constexpr milliseconds kBodyByteInterval = kWindow * 11 / 12;
// The GET's cap on its download (a download to a file has none unless
// given); the POST has the client's kMaxAnswerBytes.
constexpr uint64_t kGetMaxBytes = 4 << 20;
// A POST body larger than the peer's small receive window and the
// client's socket buffers (4 MiB at most) hold: its write meets the close.
constexpr size_t kLargePostBytes = 8 << 20;

constexpr int32_t kTimeout = static_cast<int32_t>(web_client::kErrorWinHttpTimeout);
constexpr int32_t kConnectionError = static_cast<int32_t>(web_client::kErrorWinHttpConnectionError);
constexpr int32_t kInvalidResponse = static_cast<int32_t>(web_client::kErrorWinHttpInvalidServerResponse);
constexpr int32_t kRedirectFailed = static_cast<int32_t>(web_client::kErrorWinHttpRedirectFailed);
constexpr int32_t kHeadOverflow = static_cast<int32_t>(web_client::kErrorWinHttpHeaderSizeOverflow);
constexpr int32_t kTooLarge = static_cast<int32_t>(web_client::kErrorWinHttpResponseTooLarge);

enum class Peer {
  kAnswer,         // EndlessHeadServer over plain HTTP
  kAnswerOverTls,  // EndlessHeadServer over TLS
  // TlsHangUpServer: a whole handshake, then a close while the request
  // arrives (a large POST body meets it as it is written, a GET's read of
  // the answer meets it).
  kHangUpWhileTheRequestIsWritten,
};

enum class Pace {
  kFast,          // as fast as the client reads
  kTrickledHead,  // every byte alone, kHeadByteInterval apart
  kTrickledBody,  // the head at once, then a body byte every kBodyByteInterval
};

struct HostileCase {
  const char* name;
  Peer peer;
  Answer answer;  // for the EndlessHeadServer peers
  Pace pace;
  // The errors a client that parses strictly (CRLF lines only, header
  // values as sent, lines and heads bounded) ends with: the first is the
  // one expected; another is a choice such a client may make as well.
  std::vector<int32_t> errors;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

enum class Method { kGet, kPost };

void PrintTo(Method m, std::ostream* os) { *os << (m == Method::kGet ? "Get" : "Post"); }

// Over TLS as well where the installer met the answer through TLS, and
// where a TLS stream reads otherwise than a socket (in records, ended with
// or without close_notify); plain HTTP, which is quicker to read apart, for
// the rest.
const HostileCase kCases[] = {
    // Framings that a loose parser reads otherwise than a strict one; a
    // strict parser stops at the bare "\n" (or at the unknown coding).
    {"BareLfHeadThenEndlessChunkSize", Peer::kAnswer, Answer::kBareLfHeadThenEndlessChunkSize, Pace::kFast,
     {kInvalidResponse}},
    {"BareLfHeadThenEndlessChunkSizeOverTls", Peer::kAnswerOverTls, Answer::kBareLfHeadThenEndlessChunkSize,
     Pace::kFast, {kInvalidResponse}},
    {"TwoTransferEncodingsTheFirstEndingInBareLf", Peer::kAnswer, Answer::kTwoTransferEncodings, Pace::kFast,
     {kInvalidResponse}},
    {"BareLfThenEndlessHeaderLines", Peer::kAnswer, Answer::kBareLfThenHeaderLines, Pace::kFast, {kInvalidResponse}},
    {"BareLfHeadThenEndlessChunkExtension", Peer::kAnswer, Answer::kBareLfHeadThenEndlessChunkExtension, Pace::kFast,
     {kInvalidResponse}},
    // Not chunked for a parser that takes the value as sent: the body runs
    // to the connection's end, and the server sends it fast, so the body cap
    // ends it; a client may also refuse the unknown coding at once.
    {"PercentEncodedChunked", Peer::kAnswer, Answer::kPercentEncodedChunked, Pace::kFast, {kTooLarge, kInvalidResponse}},
    {"PercentEncodedChunkedOverTls", Peer::kAnswerOverTls, Answer::kPercentEncodedChunked, Pace::kFast,
     {kTooLarge, kInvalidResponse}},
    {"TrickledBody", Peer::kAnswer, Answer::kTrickledBody, Pace::kTrickledBody, {kTimeout}},
    // Lines and heads without end, slow heads, hang-ups, redirect loops.
    // A 120 KiB status line is past the line limit, and past what a
    // parser bounding each head to a few KiB takes.
    {"LongStatusLine", Peer::kAnswer, Answer::kLongStatusLine, Pace::kFast, {kInvalidResponse, kHeadOverflow}},
    {"EndlessChunkSize", Peer::kAnswer, Answer::kEndlessChunkSize, Pace::kFast, {kInvalidResponse}},
    {"EndlessChunkSizeOverTls", Peer::kAnswerOverTls, Answer::kEndlessChunkSize, Pace::kFast, {kInvalidResponse}},
    {"EndlessChunkExtension", Peer::kAnswer, Answer::kEndlessChunkExtension, Pace::kFast, {kInvalidResponse}},
    {"EndlessHeaderLines", Peer::kAnswer, Answer::kHeaderLines, Pace::kFast, {kHeadOverflow}},
    {"TrickledHead", Peer::kAnswer, Answer::kHeaderLines, Pace::kTrickledHead, {kTimeout}},
    {"HangUpAfterTheHandshakeWhileTheRequestIsWritten", Peer::kHangUpWhileTheRequestIsWritten, Answer::kHeaderLines,
     Pace::kFast, {kConnectionError}},
    {"RedirectLoop", Peer::kAnswer, Answer::kRedirectLoop, Pace::kFast, {kRedirectFailed}},
    {"RedirectLoopOverTls", Peer::kAnswerOverTls, Answer::kRedirectLoop, Pace::kFast, {kRedirectFailed}},
};

// What the copy reports, one line each, among whatever else it prints.
constexpr char kStartLine[] = "hostile-answer-request-start";
constexpr char kEndLine[] = "hostile-answer-request-end";
// The copy's exit codes besides 0.
constexpr int kNoServer = 3;
constexpr int kNoReport = 4;

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); nothing when the
// process or the field is gone.
std::optional<uint64_t> StatusKib(pid_t pid, const std::string& field) {
  const std::string value = test_support::ProcessStatusField(pid, field);
  if (value.empty()) return std::nullopt;
  return std::stoull(value);
}

// Sets this process's peak resident size back to its resident size, so
// that the peak from now on is the request's. When the kernel refuses, the
// peak so far stays the baseline, which only hides growth below it.
void ResetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The server's URL, sent by the test once the server listens; empty when
// none comes in time.
std::string ReceiveUrl(int fd) {
  std::string url;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(test_support::kDefaultWaitMs.count())) > 0 && ::read(fd, &c, 1) == 1 &&
         c != '\n') {
    url += c;
  }
  return c == '\n' ? url : std::string();
}

// In the copy: the request of `method` against the URL that arrives on
// `url_fd`, with the low-speed window set to `window`, reported on standard
// output. The line after the URL names the user's proxy, when not empty: the
// copy takes it as the program does at its start. `get_connect_limit`, when
// not 0, is the GET's connect limit (the POST has its own).
int RunRequest(Method method, bool large_body, milliseconds window, int url_fd, const fs::path& target,
               milliseconds get_connect_limit = milliseconds(0)) {
  // As the program's start has it: a write into a closed connection is an
  // error, never a death.
  platform::IgnoreBrokenPipeSignal();
  const std::string url = ReceiveUrl(url_fd);
  if (url.empty()) return kNoServer;
  const std::string proxy = ReceiveUrl(url_fd);
  if (!proxy.empty()) {
    setenv("https_proxy", proxy.c_str(), 1);
    if (!web_client::UserProxy()) return kNoServer;
  }
  web_client::SetNetworkLimitsForTesting({web_client::kConnectTimeoutMs, static_cast<uint32_t>(window.count())});
  web_client::SetPostStallTimeoutForTesting(static_cast<int32_t>(window.count()));
  web_client::WinHttpTimeouts timeouts;
  timeouts.receive_ms = static_cast<int32_t>(window.count());
  if (get_connect_limit.count() > 0) timeouts.connect_ms = static_cast<int32_t>(get_connect_limit.count());
  const std::string body = large_body ? std::string(kLargePostBytes, 'b') : std::string("{}");
  const WString windows_target = platform::ToWindowsPath(target);

  ResetPeakMemory();
  const std::optional<uint64_t> start_kib = StatusKib(getpid(), "VmHWM");
  if (!start_kib) return kNoReport;
  std::printf("%s %llu\n", kStartLine, static_cast<unsigned long long>(*start_kib));
  std::fflush(stdout);
  const auto start = Clock::now();
  const HttpResult r = method == Method::kGet
                           ? web_client::WinHttpGet(url, windows_target, {}, timeouts, {}, kGetMaxBytes)
                           : web_client::WinHttpPost(url, body, "");
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  const std::optional<uint64_t> peak_kib = StatusKib(getpid(), "VmHWM");
  if (!peak_kib) return kNoReport;
  std::printf("%s %d %d %zu %lld %llu\n", kEndLine, r.error_code, r.http_code, r.body.size(),
              static_cast<long long>(elapsed.count()), static_cast<unsigned long long>(*peak_kib));
  std::fflush(stdout);
  return 0;
}

// The copy's report line that starts with `kind`, its fields after it;
// nothing when none comes by `deadline` (other lines are passed over).
std::optional<std::istringstream> ReadReport(test_support::ChildProcess& child, const std::string& kind,
                                             Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = child.ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(kind + " ", 0) == 0) return std::istringstream(line->substr(kind.size() + 1));
  }
}

// A hostile server, started for one case; stopped when it goes.
class HostilePeer {
 public:
  // The URL to request; empty when the server cannot start.
  std::string Start(const HostileCase& c, const fs::path& state_dir) {
    if (c.peer == Peer::kHangUpWhileTheRequestIsWritten) {
      hang_up_ = std::make_unique<test_backend::TlsHangUpServer>();
      if (!hang_up_->Start(state_dir, test_backend::TlsHangUpServer::HangUp::kWhileTheRequestArrives)) return {};
      return hang_up_->BaseUrl() + "/v3/pelrin_intelli_boot_cond";
    }
    answer_ = std::make_unique<test_backend::EndlessHeadServer>(c.answer);
    answer_->set_max_bytes(kEndlessAnswerBytes);
    if (c.pace == Pace::kTrickledHead) answer_->set_byte_interval(kHeadByteInterval);
    if (c.pace == Pace::kTrickledBody) answer_->set_byte_interval(kBodyByteInterval);
    const bool started = c.peer == Peer::kAnswerOverTls ? answer_->StartTls(state_dir) : answer_->Start();
    return started ? answer_->Url(test_backend::EndlessHeadServer::kRedirectLoopPath) : std::string();
  }

  // Connections the answering server accepted; -1 for the hang-up peer.
  int connections() const { return answer_ ? answer_->connections() : -1; }

  // What the server saw, for a failure's message.
  std::string Describe() const {
    std::ostringstream out;
    if (hang_up_) out << hang_up_->hang_ups() << " hang-ups";
    if (answer_) {
      out << answer_->connections() << " connections, " << answer_->bytes_sent() << " bytes sent, "
          << answer_->answers_cut_by_client() << " answers cut by the client";
    }
    return out.str();
  }

 private:
  std::unique_ptr<test_backend::TlsHangUpServer> hang_up_;
  std::unique_ptr<test_backend::EndlessHeadServer> answer_;
};

class HostileAnswer : public testing::TestWithParam<std::tuple<HostileCase, Method>> {};

TEST_P(HostileAnswer, EndsWithItsErrorWithinItsBound) {
  const HostileCase& c = std::get<0>(GetParam());
  const Method method = std::get<1>(GetParam());
  test_support::TempDir state("hostile-peer");
  test_support::TempDir files("files");
  const fs::path target = files.path() / "download";
  // The TLS peers write their CA there as they start.
  test_support::ScopedSetting trust("PELRIN_CA_FILE", (state.path() / "ca.pem").string());
  int url_pipe[2];
  ASSERT_EQ(::pipe2(url_pipe, O_CLOEXEC), 0);
  const bool large_body = method == Method::kPost && c.peer == Peer::kHangUpWhileTheRequestIsWritten;
  test_support::ChildProcess child = test_support::ChildProcess::Fork(
      [&] {
        ::close(url_pipe[1]);
        return RunRequest(method, large_body, kWindow, url_pipe[0], target);
      },
      test_support::ChildProcess::Output::kCapture);
  ::close(url_pipe[0]);
  HostilePeer peer;
  const std::string url = child.started() ? peer.Start(c, state.path()) : std::string();
  const std::string sent = url + "\n\n";  // no proxy
  EXPECT_EQ(::write(url_pipe[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(url_pipe[1]);
  ASSERT_TRUE(child.started());
  ASSERT_FALSE(url.empty());

  std::optional<std::istringstream> start = ReadReport(child, kStartLine, Clock::now() + test_support::kDefaultWaitMs);
  ASSERT_TRUE(start) << "the request did not start; exit " << child.Wait(milliseconds(0));
  const auto started = Clock::now();
  uint64_t start_kib = 0;
  *start >> start_kib;

  int32_t error = -1;
  int http_code = -1;
  size_t body_bytes = 0;
  long long elapsed_ms = 0;
  uint64_t peak_kib = 0;
  std::optional<std::istringstream> end = ReadReport(child, kEndLine, started + kGiveUp);
  if (end) {
    *end >> error >> http_code >> body_bytes >> elapsed_ms >> peak_kib;
    EXPECT_EQ(child.Wait(), 0);
  } else {
    elapsed_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    peak_kib = StatusKib(child.pid(), "VmHWM").value_or(0);
    child.Kill();
  }
  const uint64_t growth_kib = peak_kib > start_kib ? peak_kib - start_kib : 0;
  const std::string measured = (testing::Message() << "error " << error << ", status " << http_code << ", "
                                                    << elapsed_ms << " ms, memory +" << growth_kib
                                                    << " KiB; server: " << peer.Describe())
                                   .GetString();
  std::printf("%s: %s\n", c.name, measured.c_str());
  SCOPED_TRACE(measured);

  EXPECT_LE(elapsed_ms, kBound.count()) << "the bound: " << web_client::WinHttpClient::kMaxAttempts
                                        << " attempts of a " << kWindow.count() << " ms window";
  EXPECT_LE(growth_kib * 1024, kMaxMemoryGrowthBytes) << "from " << start_kib << " KiB to " << peak_kib << " KiB";
  ASSERT_TRUE(end) << "the request still ran after " << elapsed_ms << " ms and was killed";
  EXPECT_THAT(c.errors, testing::Contains(error)) << "expected " << c.errors.front();
  if (error != c.errors.front() && std::find(c.errors.begin(), c.errors.end(), error) != c.errors.end()) {
    std::printf("%s ended with %d, another strict client's choice than the expected %d\n", c.name, error,
                c.errors.front());
  }
  if (c.peer == Peer::kHangUpWhileTheRequestIsWritten) {
    EXPECT_EQ(http_code, 404) << "no status arrived";
  }
  // An answer that breaks the framing or a limit would do so again: the
  // request ends with the first attempt.
  if (error == kInvalidResponse || error == kHeadOverflow || error == kTooLarge) {
    EXPECT_EQ(peer.connections(), 1);
  }
  EXPECT_EQ(body_bytes, 0u) << "a failed request hands back no body";
  EXPECT_FALSE(fs::exists(target)) << "a failed download leaves no file";
}

INSTANTIATE_TEST_SUITE_P(
    Fallback, HostileAnswer, testing::Combine(testing::ValuesIn(kCases), testing::Values(Method::kGet, Method::kPost)),
    [](const testing::TestParamInfo<std::tuple<HostileCase, Method>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Method::kGet ? "_Get" : "_Post");
    });

// Answers that the peer cuts by the connection's end. The low-speed window
// is long here, so that a request the close does not end shows by running
// into it.
constexpr milliseconds kLongWindow{60000};
// A request still running then is killed.
constexpr milliseconds kCutGiveUp = kLongWindow + kBound;
// What one attempt that meets the close may take at most on a loaded,
// sanitized machine (connecting, a TLS handshake, the copy waiting for a
// processor): far under the window, so an attempt that waits for the
// low-speed rule instead of ending at the close cannot pass.
constexpr milliseconds kCutAttemptBound{5000};

// How the cut answer reaches the client, and how its connection ends.
enum class Route {
  kPlain,             // plain HTTP: the close is a FIN
  kPlainReset,        // plain HTTP: a reset
  kTlsCloseNotify,    // TLS: close_notify, then FIN
  kTlsNoCloseNotify,  // TLS: FIN alone, as a peer that cuts sessions sends it
  kTlsReset,          // TLS: a reset, no close_notify
  // The answer of the user's proxy to CONNECT, after the direct connection
  // was refused; closed by a FIN, or by a reset.
  kProxyConnect,
  kProxyConnectReset,
};

bool OverTls(Route r) { return r == Route::kTlsCloseNotify || r == Route::kTlsNoCloseNotify || r == Route::kTlsReset; }
bool ThroughTheProxy(Route r) { return r == Route::kProxyConnect || r == Route::kProxyConnectReset; }

test_backend::EndlessHeadServer::Close CloseOf(Route r) {
  using Close = test_backend::EndlessHeadServer::Close;
  switch (r) {
    case Route::kPlainReset:
    case Route::kTlsReset:
    case Route::kProxyConnectReset:
      return Close::kReset;
    case Route::kTlsNoCloseNotify:
      return Close::kWithoutCloseNotify;
    default:
      return Close::kOrderly;
  }
}

constexpr int kAttempts = web_client::WinHttpClient::kMaxAttempts;

struct CutCase {
  std::string name;
  Answer answer;
  Route route;
  int32_t error;
  // Connections the peer saw: kMaxAttempts when each attempt failed and
  // another was made; one less through the proxy, which the first attempt
  // (made directly) never reached.
  int connections;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

struct Cut {
  const char* name;
  Answer answer;
};

// A close within the head, within a piece of a chunked body's framing, or
// within the body's bytes leaves an answer not received, whatever the kind
// of close: each attempt fails at once, and the next is made.
const Cut kFramingCuts[] = {
    {"CutHead", Answer::kCutHead},
    {"CutChunkSize", Answer::kCutChunkSize},
    {"CutChunkCrlf", Answer::kCutChunkCrlf},
};
const Cut kBodyCuts[] = {
    {"CutBody", Answer::kCutBody},
    {"CutChunkedBody", Answer::kCutChunkedBody},
};
// Bytes that break the framing, and then the close: the bytes decide, and
// the request ends with the first answer.
const Cut kMalformedAnswers[] = {
    {"BadStatusLine", Answer::kBadStatusLine},
    {"BadHeaderLine", Answer::kBadHeaderLine},
    {"BadChunkSize", Answer::kBadChunkSize},
};

struct Ending {
  const char* suffix;
  Route route;
};

const Ending kDirectEndings[] = {
    {"", Route::kPlain},
    {"WithReset", Route::kPlainReset},
    {"OverTls", Route::kTlsCloseNotify},
    {"OverTlsWithoutCloseNotify", Route::kTlsNoCloseNotify},
    {"OverTlsWithReset", Route::kTlsReset},
};

// Every answer of `cuts` with every kind of close, straight from the
// server, ending with `error` after `connections`.
std::vector<CutCase> EveryEnding(const std::vector<Cut>& cuts, int32_t error = kConnectionError,
                                 int connections = kAttempts) {
  std::vector<CutCase> cases;
  for (const Cut& cut : cuts) {
    for (const Ending& ending : kDirectEndings) {
      cases.push_back({std::string(cut.name) + ending.suffix, cut.answer, ending.route, error, connections});
    }
  }
  return cases;
}

std::vector<CutCase> FramingCases() {
  std::vector<CutCase> cases = EveryEnding({std::begin(kFramingCuts), std::end(kFramingCuts)});
  // The proxy's answer to CONNECT cut within its head, by a FIN or a reset.
  // A 2xx answer to CONNECT has no body whatever its head says: after a
  // whole one the tunnel opens, and the TLS handshake in it meets the
  // close, a failed send, which records no error.
  cases.push_back({"CutHeadFromTheProxy", Answer::kCutHead, Route::kProxyConnect, kConnectionError, kAttempts - 1});
  cases.push_back(
      {"CutHeadFromTheProxyWithReset", Answer::kCutHead, Route::kProxyConnectReset, kConnectionError, kAttempts - 1});
  cases.push_back({"CutChunkSizeFromTheProxy", Answer::kCutChunkSize, Route::kProxyConnect, 0, kAttempts - 1});
  return cases;
}

std::vector<CutCase> BodyCases() { return EveryEnding({std::begin(kBodyCuts), std::end(kBodyCuts)}); }

std::vector<CutCase> MalformedCases() {
  std::vector<CutCase> cases =
      EveryEnding({std::begin(kMalformedAnswers), std::end(kMalformedAnswers)}, kInvalidResponse, 1);
  // The proxy's answer to CONNECT as well; the direct attempt never reached it.
  cases.push_back({"BadStatusLineFromTheProxy", Answer::kBadStatusLine, Route::kProxyConnect, kInvalidResponse, 1});
  cases.push_back(
      {"BadStatusLineFromTheProxyWithReset", Answer::kBadStatusLine, Route::kProxyConnectReset, kInvalidResponse, 1});
  return cases;
}

// The outcome of one request that a forked copy ran.
struct CopyReport {
  int32_t error = -1;
  int http_code = -1;
  size_t body_bytes = 0;
  long long elapsed_ms = 0;
};

// Forks a copy that runs `method` against `peer` (started there: over TLS
// when `tls`), directly or through it as the user's proxy; the report, or
// nothing (with a failure recorded) when the copy did not report by
// kCutGiveUp.
std::optional<CopyReport> RunAgainst(test_backend::EndlessHeadServer& peer, bool tls, bool through_proxy,
                                     Method method, milliseconds get_connect_limit, const fs::path& state,
                                     const fs::path& target) {
  int url_pipe[2];
  if (::pipe2(url_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return std::nullopt;
  }
  test_support::ChildProcess child = test_support::ChildProcess::Fork(
      [&] {
        ::close(url_pipe[1]);
        return RunRequest(method, false, kLongWindow, url_pipe[0], target, get_connect_limit);
      },
      test_support::ChildProcess::Output::kCapture);
  ::close(url_pipe[0]);

  const bool started = child.started() && (tls ? peer.StartTls(state) : peer.Start());
  // Through the proxy, the server the URL names refuses every connection.
  int refused_port = 0;
  const int refusing = test_backend::RefusingLoopbackPort(&refused_port);
  const std::string url =
      through_proxy ? "https://127.0.0.1:" + std::to_string(refused_port) + "/cut" : peer.Url("/cut");
  const std::string proxy = through_proxy ? peer.BaseUrl() : std::string();
  const std::string sent = url + "\n" + proxy + "\n";
  EXPECT_EQ(::write(url_pipe[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(url_pipe[1]);
  const auto give_up = [&](const std::string& why) {
    if (refusing >= 0) ::close(refusing);
    if (child.started()) child.Kill();
    ADD_FAILURE() << why;
    return std::nullopt;
  };
  if (!started || refusing < 0) return give_up("the peer did not start");

  if (!ReadReport(child, kStartLine, Clock::now() + test_support::kDefaultWaitMs)) {
    return give_up("the request did not start");
  }
  const auto begun = Clock::now();
  std::optional<std::istringstream> end = ReadReport(child, kEndLine, begun + kCutGiveUp);
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
  if (!end) {
    return give_up("the request still ran after " + std::to_string(waited.count()) + " ms and was killed; server: " +
                   std::to_string(peer.connections()) + " connections");
  }
  ::close(refusing);
  CopyReport report;
  *end >> report.error >> report.http_code >> report.body_bytes >> report.elapsed_ms;
  EXPECT_EQ(child.Wait(), 0);
  return report;
}

class CutAnswer : public testing::TestWithParam<std::tuple<CutCase, Method>> {};

TEST_P(CutAnswer, EachAttemptEndsAtOnce) {
  const CutCase& c = std::get<0>(GetParam());
  const Method method = std::get<1>(GetParam());
  test_support::TempDir state("cut-peer");
  test_support::TempDir files("files");
  const fs::path target = files.path() / "download";
  test_support::ScopedSetting trust("PELRIN_CA_FILE", (state.path() / "ca.pem").string());
  test_backend::EndlessHeadServer peer(c.answer);
  peer.set_close(CloseOf(c.route));
  const std::optional<CopyReport> r =
      RunAgainst(peer, OverTls(c.route), ThroughTheProxy(c.route), method, milliseconds(0), state.path(), target);
  ASSERT_TRUE(r);
  std::printf("%s: error %d, status %d, %lld ms, %d connections\n", c.name.c_str(), r->error, r->http_code,
              r->elapsed_ms, peer.connections());

  // The close (or the broken framing) ends each attempt, not the
  // low-speed rule.
  EXPECT_LE(r->elapsed_ms, (kAttempts * kCutAttemptBound).count());
  EXPECT_EQ(r->error, c.error);
  // A broken framing ends the request with the status its head gave, when
  // it gave one; a failed attempt keeps none.
  const bool status_known = c.error == kInvalidResponse && !ThroughTheProxy(c.route) &&
                            c.answer != Answer::kBadStatusLine && c.answer != Answer::kBadHeaderLine;
  EXPECT_EQ(r->http_code, status_known ? 200 : 404);
  EXPECT_EQ(peer.connections(), c.connections);
  EXPECT_EQ(r->body_bytes, 0u) << "a failed request hands back no body";
  EXPECT_FALSE(fs::exists(target)) << "a cut answer leaves no file";
}

std::string CutCaseName(const testing::TestParamInfo<std::tuple<CutCase, Method>>& info) {
  return std::get<0>(info.param).name + (std::get<1>(info.param) == Method::kGet ? "_Get" : "_Post");
}

INSTANTIATE_TEST_SUITE_P(Framing, CutAnswer,
                         testing::Combine(testing::ValuesIn(FramingCases()),
                                          testing::Values(Method::kGet, Method::kPost)),
                         CutCaseName);
// For the download, a file that is no whole answer must not stay.
INSTANTIATE_TEST_SUITE_P(Body, CutAnswer,
                         testing::Combine(testing::ValuesIn(BodyCases()), testing::Values(Method::kGet, Method::kPost)),
                         CutCaseName);
INSTANTIATE_TEST_SUITE_P(Malformed, CutAnswer,
                         testing::Combine(testing::ValuesIn(MalformedCases()),
                                          testing::Values(Method::kGet, Method::kPost)),
                         CutCaseName);

// A proxy slower than the connect limit, whose tunnel is never done: one
// that answers CONNECT a byte at a time (slow enough for the low-speed rule
// over kLongWindow, and never done, as the server's own bound is longer
// than the window), one that never answers it, and one that opens the
// tunnel and then says nothing (the TLS handshake through it gets no
// answer). The connect limit ends each attempt through it with a timeout:
// the GET's is set short, the POST has its own.
constexpr milliseconds kTunnelByteInterval{100};
constexpr milliseconds kGetConnectLimit{1500};

struct SlowTunnelCase {
  const char* name;
  Answer answer;
  milliseconds byte_interval;  // 0: the answer goes at once
};

void PrintTo(const SlowTunnelCase& c, std::ostream* os) { *os << c.name; }

const SlowTunnelCase kSlowTunnels[] = {
    {"Trickled", Answer::kHeaderLines, kTunnelByteInterval},
    {"NeverAnswered", Answer::kNoAnswer, milliseconds(0)},
    {"SilentOnceOpen", Answer::kTunnelThenSilence, milliseconds(0)},
};

class SlowTunnel : public testing::TestWithParam<std::tuple<SlowTunnelCase, Method>> {};

TEST_P(SlowTunnel, EachAttemptEndsAtTheConnectLimit) {
  const SlowTunnelCase& c = std::get<0>(GetParam());
  const Method method = std::get<1>(GetParam());
  const milliseconds limit =
      method == Method::kGet ? kGetConnectLimit : milliseconds(web_client::kPostConnectTimeoutMs);
  test_support::TempDir state("slow-proxy");
  test_support::TempDir files("files");
  const fs::path target = files.path() / "download";
  test_backend::EndlessHeadServer proxy(c.answer);
  proxy.set_byte_interval(c.byte_interval);
  const std::optional<CopyReport> r = RunAgainst(proxy, false, true, method, kGetConnectLimit, state.path(), target);
  ASSERT_TRUE(r);
  std::printf("%s: error %d, status %d, %lld ms, %d connections\n", c.name, r->error, r->http_code, r->elapsed_ms,
              proxy.connections());

  // The direct attempt is refused at once; each attempt through the proxy
  // lasts its connect limit, and ends well before the low-speed window.
  const int through_proxy = kAttempts - 1;
  EXPECT_EQ(proxy.connections(), through_proxy);
  EXPECT_GE(r->elapsed_ms, (through_proxy * limit).count());
  EXPECT_LE(r->elapsed_ms, (through_proxy * (limit + kAttemptSlack)).count());
  EXPECT_LT(limit + kAttemptSlack, kLongWindow);
  EXPECT_EQ(r->error, kTimeout);
  EXPECT_EQ(r->http_code, 404);
  EXPECT_FALSE(fs::exists(target));
}

INSTANTIATE_TEST_SUITE_P(Proxy, SlowTunnel,
                         testing::Combine(testing::ValuesIn(kSlowTunnels),
                                          testing::Values(Method::kGet, Method::kPost)),
                         [](const testing::TestParamInfo<std::tuple<SlowTunnelCase, Method>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Method::kGet ? "_Get" : "_Post");
                         });

}  // namespace
