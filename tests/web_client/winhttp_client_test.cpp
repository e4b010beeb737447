#include "web_client/winhttp_client.h"
#include "web_client/find_regex_groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/text_convert.h"
#include "support/wait_for.h"
#include "test_backend/endless_head_server.h"
#include "web_client/backend_fixture.h"

namespace fs = std::filesystem;
using test_backend::CannedAnswer;
using test_backend::Fault;
using web_client::WinHttpGet;
using web_client::WinHttpPost;

namespace {

class WinHttpTest : public BackendTest {};

std::string Generated(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = test_backend::TestBackend::GeneratedByte(i);
  return s;
}

TEST_F(WinHttpTest, RetriesAndSucceedsOnTheThirdAttempt) {
  backend_.AddGeneratedFile("/c.7z", 200000);
  backend_.SetFault("/c.7z", {Fault::Kind::kDropMidBody, 0, 2});
  HttpResult r = WinHttpGet(Url("/c.7z"), WinPath("c.7z"));
  EXPECT_EQ(backend_.RequestsTo("/c.7z").size(), 3u);
  EXPECT_EQ(r.error_code, 0);  // the broken first attempts do not count against it
  EXPECT_EQ(r.http_code, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(test_support::ReadFile(HostPath("c.7z")), Generated(200000));
}

TEST_F(WinHttpTest, ThreeBrokenBodiesAreAFailureWithoutFile) {
  backend_.AddGeneratedFile("/c.7z", 200000);
  backend_.SetFault("/c.7z", {Fault::Kind::kDropMidBody});
  HttpResult r = WinHttpGet(Url("/c.7z"), WinPath("c.7z"));
  EXPECT_EQ(backend_.RequestsTo("/c.7z").size(), 3u);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpConnectionError));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_FALSE(fs::exists(HostPath("c.7z")));
}

TEST_F(WinHttpTest, AnswerCutShortIsAFailure) {
  (void)ExpectOnlyWholeAnswersPass([](const std::string& url) { return WinHttpPost(url, "{}", ""); },
                                   [](const std::string& url, const WString& path) { return WinHttpGet(url, path); });
  // A failed POST hands back no part of the body.
  backend_.AddRoute("POST", "/cut", {200, std::string(64 * 1024, 'b')});
  backend_.SetFault("/cut", {Fault::Kind::kDropMidBody});
  EXPECT_TRUE(WinHttpPost(Url("/cut"), "{}", "").body.empty());
}

TEST_F(WinHttpTest, UntrustedPeerFails) {
  test_support::TempDir other_state("other");
  test_backend::TestBackend other;
  ASSERT_TRUE(other.Start(other_state.path()));
  other.AddFile("/f", "content");
  other.AddRoute("POST", "/p", {200, "secret"});
  HttpResult r = WinHttpGet(other.BaseUrl() + "/f", WinPath("f"));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_FALSE(fs::exists(HostPath("f")));
  r = WinHttpPost(other.BaseUrl() + "/p", "{}", "");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(WinHttpTest, UnreachableServerEndsWith404AndNoError) {
  const int port = backend_.port();
  backend_.Stop();
  HttpResult r = WinHttpGet("https://127.0.0.1:" + std::to_string(port) + "/x", WinPath("x"));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(fs::exists(HostPath("x")));
}

TEST_F(WinHttpTest, UnusableUrlsMakeNoRequest) {
  HttpResult r = WinHttpGet(std::string(), WinPath("e"));
  EXPECT_EQ(r.error_code, 3);
  EXPECT_EQ(r.http_code, 404);
  const std::string long_path = "/" + std::string(1299, 'a');
  r = WinHttpGet(Url(long_path), WinPath("e"));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 404);
  r = WinHttpGet("ftp://127.0.0.1/x", WinPath("e"));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_TRUE(backend_.Requests().empty());
  EXPECT_FALSE(fs::exists(HostPath("e")));
  // One character less fits.
  backend_.AddFile(long_path.substr(0, 1299), "ok");
  EXPECT_EQ(WinHttpGet(Url(long_path.substr(0, 1299)), WinPath("e")).http_code, 200);
}

TEST_F(WinHttpTest, LargeBodyEndsUpWholeWithProgress) {
  backend_.AddGeneratedFile("/big", 3 << 20);
  std::vector<double> progress;
  HttpResult r = WinHttpGet(Url("/big"), WinPath("big"), [&](double p) { progress.push_back(p); });
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(test_support::ReadFile(HostPath("big")), Generated(3 << 20));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_NE(r.header.find("Content-Length: 3145728\r\n"), std::string::npos);
  EXPECT_EQ(r.header.rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(WinHttpTest, EmptyBodyCreatesNoFile) {
  backend_.AddRoute("GET", "/empty", {200, ""});
  HttpResult r = WinHttpGet(Url("/empty"), WinPath("empty"));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_FALSE(fs::exists(HostPath("empty")));
}

TEST_F(WinHttpTest, TargetThatCannotBeWrittenIsAFailure) {
  backend_.AddFile("/f", "data");
  HttpResult r = WinHttpGet(Url("/f"), WinPath("no\\such\\dir\\f"));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorPathNotFound));
  EXPECT_FALSE(fs::exists(HostPath("no")));
}

TEST_F(WinHttpTest, RedirectIsFollowed) {
  backend_.AddFile("/real", "real content");
  backend_.AddRedirect("/moved", Url("/real"));
  HttpResult r = WinHttpGet(Url("/moved"), WinPath("m"));
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(test_support::ReadFile(HostPath("m")), "real content");
}

// Once a hop was https, no later hop is plain http: http -> https -> http
// stops before the third request.
TEST_F(WinHttpTest, NoHopAfterAnHttpsHopIsPlainHttp) {
  ExpectNoHopBackToPlainHttp([](const std::string& url) { return WinHttpPost(url, "{}", ""); },
                             [](const std::string& url, const WString& path) { return WinHttpGet(url, path); },
                             static_cast<int32_t>(web_client::kErrorWinHttpRedirectFailed));
}

// A server that sends header lines without end, or interim answers without
// end (each head small, all of them one request's): the request ends once
// its heads pass the budget, at its first attempt (another would meet the
// same).
TEST_F(WinHttpTest, EndlessHeadEndsTheRequestAtOnce) {
  for (const auto answer : {test_backend::EndlessHeadServer::Answer::kHeaderLines,
                            test_backend::EndlessHeadServer::Answer::kEndlessInterimAnswers}) {
    SCOPED_TRACE(static_cast<int>(answer));
    test_backend::EndlessHeadServer server(answer);
    ASSERT_TRUE(server.Start());
    const int32_t overflow = static_cast<int32_t>(web_client::kErrorWinHttpHeaderSizeOverflow);
    const HttpResult post = WinHttpPost(server.Url("/p"), "{}", "");
    EXPECT_EQ(post.error_code, overflow);
    EXPECT_TRUE(post.body.empty());
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(WinHttpGet(server.Url("/d"), WinPath("d")).error_code, overflow);
    EXPECT_FALSE(fs::exists(HostPath("d")));
    EXPECT_EQ(server.connections(), 2);
  }
}

using HostileAnswer = test_backend::EndlessHeadServer::Answer;

// How long a request that meets a hostile answer may take at most: far
// more than it needs, far less than the peer's own bounds.
constexpr std::chrono::seconds kHostileAnswerLimit{60};

// Runs `request` on a thread of its own; true, with `*result` set, when it
// ended within `limit`. It is waited for to the end either way (the peer's
// own bounds end it).
bool EndsWithin(std::chrono::milliseconds limit, const std::function<HttpResult()>& request, HttpResult* result) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    *result = request();
    done = true;
  });
  const bool in_time = test_support::WaitFor([&] { return done.load(); }, limit);
  run.join();
  return in_time;
}

// The POST's receive window, shortened for one test.
class ScopedPostStall {
 public:
  explicit ScopedPostStall(int32_t ms) { web_client::SetPostStallTimeoutForTesting(ms); }
  ~ScopedPostStall() { web_client::SetPostStallTimeoutForTesting(web_client::kPostStallTimeoutMs); }
};

// A line of a head or of the chunked framing past the line limit ends the
// request at its first attempt, before an endless one has cost more than
// the limit: the client breaks the answer off long before the peer's own
// bound.
TEST_F(WinHttpTest, OverlongFramingLinesEndTheRequest) {
  const int32_t invalid = static_cast<int32_t>(web_client::kErrorWinHttpInvalidServerResponse);
  for (const HostileAnswer answer :
       {HostileAnswer::kLongStatusLine, HostileAnswer::kEndlessChunkSize, HostileAnswer::kEndlessChunkExtension}) {
    SCOPED_TRACE(static_cast<int>(answer));
    test_backend::EndlessHeadServer server(answer);
    ASSERT_TRUE(server.Start());
    HttpResult r;
    ASSERT_TRUE(EndsWithin(kHostileAnswerLimit, [&] { return WinHttpPost(server.Url("/p"), "{}", ""); }, &r));
    EXPECT_EQ(r.error_code, invalid);
    EXPECT_TRUE(r.body.empty());
    ASSERT_TRUE(EndsWithin(kHostileAnswerLimit, [&] { return WinHttpGet(server.Url("/d"), WinPath("d")); }, &r));
    EXPECT_EQ(r.error_code, invalid);
    EXPECT_FALSE(fs::exists(HostPath("d")));
    EXPECT_EQ(server.connections(), 2) << "another attempt would meet the same answer";
    if (answer != HostileAnswer::kLongStatusLine) {
      // The peer sees the client gone once its sends fail.
      EXPECT_TRUE(test_support::WaitFor([&] { return server.answers_cut_by_client() == 2; }));
    }
  }
}

// The line limit is the longest line taken: a status line at the limit is
// still an answer.
TEST_F(WinHttpTest, StatusLineAtTheLineLimitIsTaken) {
  test_backend::EndlessHeadServer server(HostileAnswer::kLongStatusLine);
  server.set_status_line_bytes(web_client::kMaxFramingLineBytes + 1);  // its '\n' is no part of the line
  ASSERT_TRUE(server.Start());
  const HttpResult post = WinHttpPost(server.Url("/p"), "{}", "");
  EXPECT_EQ(post.error_code, 0);
  EXPECT_EQ(post.body, "ok");
}

// A proper chunked answer (extension, several chunks, the encoding's name
// in mixed case) passes the framing checks whole.
TEST_F(WinHttpTest, ChunkedAnswerPassesWhole) {
  test_backend::EndlessHeadServer server(HostileAnswer::kWholeChunked);
  ASSERT_TRUE(server.Start());
  const HttpResult post = WinHttpPost(server.Url("/p"), "{}", "");
  EXPECT_EQ(post.error_code, 0);
  EXPECT_EQ(post.body, test_backend::EndlessHeadServer::kWholeChunkedBody);
  EXPECT_EQ(WinHttpGet(server.Url("/d"), WinPath("d")).error_code, 0);
  EXPECT_EQ(test_support::ReadFile(HostPath("d")), test_backend::EndlessHeadServer::kWholeChunkedBody);
}

// A head that trickles (a byte every 50 ms, far below the low-speed limit,
// yet never silent for a whole read timeout) fails each attempt once the
// low-speed window is over, as libcurl's rule does, instead of holding the
// request for as long as the peer likes.
TEST_F(WinHttpTest, TrickledHeadFailsWithinTheLowSpeedWindow) {
  constexpr int32_t kWindowMs = 1000;
  test_backend::EndlessHeadServer server;
  server.set_byte_interval(std::chrono::milliseconds(50));
  ASSERT_TRUE(server.Start());
  const int32_t timeout = static_cast<int32_t>(web_client::kErrorWinHttpTimeout);
  web_client::WinHttpTimeouts timeouts;
  timeouts.receive_ms = kWindowMs;
  HttpResult r;
  ASSERT_TRUE(EndsWithin(kHostileAnswerLimit,
                         [&] { return WinHttpGet(server.Url("/d"), WinPath("d"), {}, timeouts); }, &r));
  EXPECT_EQ(r.error_code, timeout);
  EXPECT_FALSE(fs::exists(HostPath("d")));
  ScopedPostStall stall(kWindowMs);
  ASSERT_TRUE(EndsWithin(kHostileAnswerLimit, [&] { return WinHttpPost(server.Url("/p"), "{}", ""); }, &r));
  EXPECT_EQ(r.error_code, timeout);
  EXPECT_TRUE(r.body.empty());
}

// A cancel while a hostile answer trickles in, in its head or in its
// chunked framing, ends the request at once (long before the low-speed
// window), with no further attempt.
TEST_F(WinHttpTest, CancelEndsAHostileAnswerAtOnce) {
  // Past "HTTP/1.1 200 OK", and past the head of the chunked answers.
  constexpr uint64_t kIntoTheAnswerBytes = 60;
  constexpr std::chrono::seconds kCancelLimit{20};  // the window is 30 s
  for (const HostileAnswer answer : {HostileAnswer::kHeaderLines, HostileAnswer::kLongStatusLine,
                                     HostileAnswer::kEndlessChunkSize, HostileAnswer::kEndlessChunkExtension}) {
    for (const bool post : {true, false}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(answer) << (post ? " post" : " get"));
      test_backend::EndlessHeadServer server(answer);
      server.set_byte_interval(std::chrono::milliseconds(10));
      ASSERT_TRUE(server.Start());
      base::CancellationSource cancel;
      HttpResult r;
      const bool in_time = EndsWithin(
          kCancelLimit,
          [&] {
            std::thread canceller([&] {
              (void)test_support::WaitFor([&] { return server.bytes_sent() >= kIntoTheAnswerBytes; });
              cancel.Cancel();
            });
            HttpResult result = post ? WinHttpPost(server.Url("/p"), "{}", "", cancel.Token())
                                     : WinHttpGet(server.Url("/d"), WinPath("d"), {}, std::nullopt, cancel.Token());
            canceller.join();
            return result;
          },
          &r);
      EXPECT_TRUE(in_time);
      EXPECT_GE(server.bytes_sent(), kIntoTheAnswerBytes);
      EXPECT_NE(r.error_code, 0);
      EXPECT_EQ(server.connections(), 1);
      EXPECT_FALSE(fs::exists(HostPath("d")));
    }
  }
}

TEST_F(WinHttpTest, PostSendsOnlyTheThreeHeaders) {
  backend_.AddRoute("POST", "/v3/pelrin_get_install_source", {200, R"({"source":"s"})"});
  HttpResult r = WinHttpPost(Url("/v3/pelrin_get_install_source"), R"({"source_id":"7"})", "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, R"({"source":"s"})");
  const auto req = backend_.RequestsTo("/v3/pelrin_get_install_source").at(0);
  EXPECT_EQ(req.body, R"({"source_id":"7"})");
  EXPECT_EQ(req.Header("Content-Length"), "17");
  EXPECT_EQ(req.Header("Kex-Access-Businessid"), "pelrin_client");
  EXPECT_EQ(req.Header("User-Agent"), "kivoral_install");
  EXPECT_FALSE(req.Header("Kex-Access-Signature"));
  EXPECT_FALSE(req.Header("Kex-Access-Guid"));
  EXPECT_FALSE(req.Header("Content-Type"));  // sent empty, so the server sees none
  for (const auto& [name, value] : req.headers) EXPECT_NE(name, "Accept-Encoding");
  // A content type that is given is sent.
  WinHttpPost(Url("/v3/pelrin_get_install_source"), "{}", "application/json");
  EXPECT_EQ(backend_.RequestsTo("/v3/pelrin_get_install_source").at(1).Header("Content-Type"),
            "application/json");
}

TEST_F(WinHttpTest, PostBodyEndsAtAZeroByte) {
  backend_.AddRoute("POST", "/z", {200, std::string("abc\0def", 7), "text/plain"});
  EXPECT_EQ(WinHttpPost(Url("/z"), "{}", "").body, "abc");
}

TEST_F(WinHttpTest, PostKeepsTheServerStatus) {
  backend_.AddRoute("POST", "/e", {503, "busy"});
  HttpResult r = WinHttpPost(Url("/e"), "{}", "");
  EXPECT_EQ(r.http_code, 503);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.body, "busy");
}

struct CharsetCase {
  const char* name;
  const char* content_type;
  std::string body;
  WString expected;
};

void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

class CharsetTest : public BackendTest, public testing::WithParamInterface<CharsetCase> {};

TEST_P(CharsetTest, BodyIsDecodedByTheNamedCharset) {
  setenv("PELRIN_ANSI_CODEPAGE", "936", 1);
  backend_.AddRoute("GET", "/t", {200, GetParam().body, GetParam().content_type});
  web_client::WinHttpClient client(platform::FromUtf8(Url("/t")), {});
  EXPECT_TRUE(client.Send(false, u"GET"));
  EXPECT_EQ(client.response_text(), GetParam().expected);
  EXPECT_EQ(client.GetStatusText(), u"200");
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, CharsetTest,
    testing::Values(CharsetCase{"utf8", "text/plain; charset=utf-8", "h\xc3\xa9", u"h\u00e9"},
                    CharsetCase{"upper_utf8", "text/plain; Charset=UTF-8", "h\xc3\xa9", u"h\u00e9"},
                    CharsetCase{"none", "application/json", "\xe2\x82\xac", u"\u20ac"},
                    CharsetCase{"gbk", "text/plain; charset=gbk", "\xc4\xe3\xba\xc3", u"\u4f60\u597d"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RegexCase {
  const char* name;
  WString pattern;
  WString text;
  bool ok;
  std::vector<WString> groups;
};

void PrintTo(const RegexCase& c, std::ostream* os) { *os << c.name; }

class RegexTest : public testing::TestWithParam<RegexCase> {};

TEST_P(RegexTest, Groups) {
  std::vector<WString> out{u"stale"};
  EXPECT_EQ(web_client::FindRegexGroups(GetParam().pattern, GetParam().text, &out), GetParam().ok);
  EXPECT_EQ(out, GetParam().groups);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexTest,
    testing::Values(
        RegexCase{"charset", u"charset={[A-Za-z0-9\\-_]+}", u"Content-Type: text/html; CHARSET=Shift_JIS-x\r\n", true, {u"Shift_JIS-x"}},
        RegexCase{"length", u"Content-Length: {[0-9]+}", u"HTTP/1.1 200 OK\r\ncontent-length: 1234\r\n", true, {u"1234"}},
        RegexCase{"repeats_folded", u"v={[a-z]+};", u"v=ab;v=AB;v=cd;", true, {u"ab", u"cd"}},
        RegexCase{"no_match", u"x={[0-9]+}", u"nothing here", true, {}},
        RegexCase{"empty_text", u"x", u"", false, {}},
        RegexCase{"empty_pattern", u"", u"text", false, {}},
        RegexCase{"bad_class", u"{[a-z}", u"abc", false, {}},
        RegexCase{"unclosed_group", u"{abc", u"abc", false, {}},
        RegexCase{"quantifiers", u"a{b?c*}d", u"xacccd abd", true, {u"ccc", u"b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnsiText, DecodesTheConfiguredCodePage) {
  unsetenv("PELRIN_ANSI_CODEPAGE");
  EXPECT_EQ(AnsiToWide("h\xc3\xa9"), u"h\u00e9");
  setenv("PELRIN_ANSI_CODEPAGE", "CP1252", 1);
  EXPECT_EQ(AnsiToWide("h\xe9\x80"), u"h\u00e9\u20ac");
  setenv("PELRIN_ANSI_CODEPAGE", "936", 1);
  EXPECT_EQ(AnsiToWide("\xc4\xe3x\xff"), u"\u4f60x\ufffd");
  EXPECT_EQ(AnsiToWide("x\xc4"), u"x\ufffd");  // a pair cut off at the end
}

TEST(WinHttpClientUnit, ProgressNeedsCallbackAndLength) {
  web_client::WinHttpClient no_callback(u"https://127.0.0.1/", {});
  EXPECT_FALSE(no_callback.ReportProgress(10));
  double seen = -1;
  web_client::WinHttpClient client(u"https://127.0.0.1/", [&](double p) { seen = p; });
  EXPECT_FALSE(client.ReportProgress(10));  // no Content-Length known
  EXPECT_EQ(seen, -1);
  EXPECT_EQ(client.GetStatusText(), u"404");
  EXPECT_EQ(client.user_agent(), u"kivoral_install");
}

}  // namespace

// A cancel breaks off a GET that is still waiting for its answer; no file,
// no further attempt.
TEST_F(WinHttpTest, CancelEndsAWaitingGet) {
  backend_.AddFile("/slow.7z", "archive");
  backend_.SetFault("/slow.7z", test_backend::Fault{test_backend::Fault::Kind::kStall, 600000, -1});
  base::CancellationSource cancel;
  HttpResult r;
  std::thread get([&] { r = WinHttpGet(Url("/slow.7z"), WinPath("slow.7z"), {}, std::nullopt, cancel.Token()); });
  test_support::WaitFor([&] { return !backend_.RequestsTo("/slow.7z").empty(); }, std::chrono::seconds(60));
  cancel.Cancel();
  get.join();
  EXPECT_NE(r.error_code, 0);
  EXPECT_EQ(backend_.RequestsTo("/slow.7z").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(HostPath("slow.7z")));
}

namespace {

// The fallback download goes to the file as it arrives and stops at the
// size it was given; a POST's answer, held in memory, at the cap.
TEST_F(WinHttpTest, BodiesStopAtTheirLimit) {
  backend_.AddGeneratedFile("/claims-more", 64 << 20);
  HttpResult r = WinHttpGet(Url("/claims-more"), WinPath("c"), {}, std::nullopt, {}, 1 << 20);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpResponseTooLarge));
  EXPECT_FALSE(fs::exists(HostPath("c")));
  EXPECT_EQ(backend_.RequestsTo("/claims-more").size(), 1u) << "another attempt would meet the same answer";
  backend_.AddRoute("GET", "/endless", {200, "x"});
  backend_.SetFault("/endless", {Fault::Kind::kEndless});
  r = WinHttpGet(Url("/endless"), WinPath("e"), {}, std::nullopt, {}, 1 << 20);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpResponseTooLarge));
  EXPECT_FALSE(fs::exists(HostPath("e")));
  // Exactly the limit is a download.
  backend_.AddGeneratedFile("/exact", 1 << 20);
  r = WinHttpGet(Url("/exact"), WinPath("x"), {}, std::nullopt, {}, 1 << 20);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(fs::file_size(HostPath("x")), 1u << 20);

  backend_.AddRoute("POST", "/large", {200, std::string(web_client::kMaxAnswerBytes + 1, 'l')});
  r = WinHttpPost(Url("/large"), "{}", "");
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpResponseTooLarge));
  EXPECT_TRUE(r.body.empty());
  backend_.AddRoute("POST", "/endless", {200, "{}"});
  backend_.SetFault("/endless", {Fault::Kind::kEndless});
  r = WinHttpPost(Url("/endless"), "{}", "");
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpResponseTooLarge));
  EXPECT_TRUE(r.body.empty());
}

// 16 bytes every 200 ms is far below the low-speed limit: the attempt fails
// within the receive window instead of lasting for most of a minute.
TEST_F(WinHttpTest, TricklingPeerFailsTheRequest) {
  backend_.AddGeneratedFile("/trickle", 4096);
  backend_.SetFault("/trickle", {Fault::Kind::kSlowTrickle, 200});
  web_client::WinHttpTimeouts timeouts;
  timeouts.receive_ms = 1000;
  HttpResult r = WinHttpGet(Url("/trickle"), WinPath("t"), {}, timeouts);
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpTimeout));
  EXPECT_FALSE(fs::exists(HostPath("t")));
}

// Redirects only to http or https, and never from https down to http.
TEST_F(WinHttpTest, RedirectsLeaveNeitherTlsNorHttp) {
  ASSERT_TRUE(backend_.StartPlainHttp());
  test_support::WriteFile(HostPath("local"), "a local file");
  backend_.AddFile("/plain", "over plain http");
  backend_.AddRedirect("/to-http", backend_.PlainBaseUrl() + "/plain");
  backend_.AddRedirect("/to-file", "file://" + HostPath("local").string());
  for (const char* path : {"/to-http", "/to-file"}) {
    SCOPED_TRACE(path);
    HttpResult r = WinHttpGet(Url(path), WinPath("d"));
    EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpRedirectFailed));
    EXPECT_FALSE(fs::exists(HostPath("d")));
    EXPECT_EQ(WinHttpPost(Url(path), "{}", "").error_code,
              static_cast<int32_t>(web_client::kErrorWinHttpRedirectFailed));
  }
  EXPECT_TRUE(backend_.RequestsTo("/plain").empty()) << "nothing went over plain http";
  // From plain http up to https is fine.
  backend_.AddRedirect("/up", Url("/plain"));
  HttpResult r = WinHttpGet(backend_.PlainBaseUrl() + "/up", WinPath("u"));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(test_support::ReadFile(HostPath("u")), "over plain http");
}

TEST_F(WinHttpTest, DownloadReplacesALinkAtTheTarget) {
  backend_.AddFile("/f", "content");
  const fs::path elsewhere = files_.path() / "elsewhere";
  fs::create_symlink(elsewhere, HostPath("d"));
  EXPECT_EQ(WinHttpGet(Url("/f"), WinPath("d")).error_code, 0);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::is_symlink(HostPath("d")));
  EXPECT_EQ(test_support::ReadFile(HostPath("d")), "content");
}

}  // namespace
