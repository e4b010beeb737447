/*
 * Drives the curl back end against a local TLS test backend and checks its signed posts and header
 * lists, the signature, nonce and command-text helpers, redirects, untrusted peers, downloads and
 * uploads, network limits, cancellation, size caps, protocol limits and links at the download
 * target. BackendTest provides backend_, Url, WinPath and HostPath, and most tests check what
 * actually reached the backend through RequestsTo. LimitedCurlTest shortens the connect and stall
 * limits in SetUp and sets the defaults again in TearDown. The failing download cases also check
 * that no file is left at the target path.
 */
#include "web_client/curl_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "support/wait_for.h"
#include "test_backend/endless_head_server.h"
#include "web_client/backend_fixture.h"
#include "web_client/curl_client.h"
#include "web_client/endpoints.h"
#include "web_client/network_limits.h"
#include "web_client/tls_trust.h"

namespace fs = std::filesystem;
using test_backend::CannedAnswer;
using test_backend::Fault;
namespace curl = web_client::curl;

namespace {

// Files the upload tests send are far below it.
constexpr uint64_t kUploadCap = 1 << 20;

// Walks curl's singly linked list and copies each line in list order; a null list gives an empty
// vector.
std::vector<std::string> SlistLines(const curl_slist* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next) out.emplace_back(list->data);
  return out;
}

// Text before the first colon; a line without one is returned whole.
std::string NameOf(const std::string& line) { return line.substr(0, line.find(':')); }
// Expects the "Name: value" form and returns what follows the colon and its space.
std::string ValueOf(const std::string& line) { return line.substr(line.find(": ") + 2); }

class CurlRequestTest : public BackendTest {};

TEST_F(CurlRequestTest, SignedPostIsAcceptedByTheBackend) {
  // With the trailing true, the route refuses a bad signature with 401, as the signing-key and
  // hook tests below show.
  backend_.AddRoute("POST", "/v3/pelrin_client_update", {200, R"({"code":0})"}, true);
  // The non-ASCII characters take two bytes each in UTF-8, so Content-Length must count bytes,
  // which body.size() does.
  const std::string body = R"({"channel_id":"x","ä":"ü"})";
  HttpResult r = curl::SignedPost(Url("/v3/pelrin_client_update"), body);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, R"({"code":0})");
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);

  auto reqs = backend_.RequestsTo("/v3/pelrin_client_update");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.signature_ok, true);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(req.Header("Kex-Access-Businessid"), "pelrin_client");
  EXPECT_EQ(req.Header("Kex-Access-Guid"), kTestDeviceId);
  EXPECT_FALSE(req.Header("Kex-Access-Channelid"));
  // The nonce must lie in 0..32767.
  const int nonce = std::stoi(*req.Header("Kex-Access-Nonce"));
  EXPECT_GE(nonce, 0);
  EXPECT_LE(nonce, 32767);
  const uint64_t ts = std::stoull(*req.Header("Kex-Access-Timestamp"));
  // The timestamp is in milliseconds and must be within a minute of the test's clock.
  EXPECT_LE(curl::NowMs() - ts, 60'000u);
  // The signature is the one the backend computes on its own.
  EXPECT_EQ(req.Header("Kex-Access-Signature"),
            test_backend::TestBackend::ExpectedSignature(body, *req.Header("Kex-Access-Timestamp"),
                                                         web_client::RequestSigningKey(),
                                                         *req.Header("Kex-Access-Nonce")));
}

TEST_F(CurlRequestTest, SignatureFollowsTheSigningKeySetting) {
  backend_.AddRoute("POST", "/signed", {200, "{}"}, true);
  setenv("PELRIN_BACKEND_SIGNING_KEY", "abcdefghijklmnopqrstuvwxyz012345", 1);
  // The client now signs with the key from the environment while the backend still checks against
  // its default, so the signature fails.
  EXPECT_EQ(curl::SignedPost(Url("/signed"), "{}").http_code, 401);  // backend keeps the default
  // Once both sides use the same key, the same post is accepted.
  backend_.SetSigningKey("abcdefghijklmnopqrstuvwxyz012345");
  HttpResult r = curl::SignedPost(Url("/signed"), "{}");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(backend_.RequestsTo("/signed").back().signature_ok, true);
}

// A case that installs a device-id provider leaves none installed.
class CurlHeaders : public testing::Test {
 protected:
  // Resetting the provider to empty keeps a provider installed by one case from reaching later
  // tests.
  ~CurlHeaders() override { base::SetDeviceIdProvider({}); }
};

TEST_F(CurlHeaders, AuthHeadListHasTheSignedHeadersInOrder) {
  base::SetDeviceIdProvider([] { return std::string(kTestDeviceId); });
  // An empty body still gets every signed header, with "Content-Length: 0".
  const std::string body;  // an empty body is signed as the empty text
  auto holder = curl::MakeAuthHeadList(body);
  auto lines = SlistLines(holder.get());
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(NameOf(l));
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "Kex-Access-Businessid",
                                             "Kex-Access-Nonce", "Kex-Access-Timestamp",
                                             "Kex-Access-Signature", "Kex-Access-Guid"}));
  // Checked before indexing lines[0] to lines[6].
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Content-Type: application/json");
  EXPECT_EQ(lines[1], "Content-Length: 0");
  EXPECT_EQ(lines[2], "Kex-Access-Businessid: pelrin_client");
  const std::string nonce = ValueOf(lines[3]);
  const std::string ts = ValueOf(lines[4]);
  // The expected signature is recomputed from the nonce and timestamp carried in the list itself,
  // so the test does not depend on the clock or on chance.
  EXPECT_EQ(ValueOf(lines[5]), curl::MakeSignature(body, web_client::RequestSigningKey(),
                                                   std::stoull(ts), std::stoul(nonce)));
  EXPECT_EQ(ValueOf(lines[6]), kTestDeviceId);
}

TEST_F(CurlHeaders, NoncesVaryAndStayInRange) {
  std::vector<uint32_t> seen;
  // 64 draws: each must fit in 0..32767.
  for (int i = 0; i < 64; ++i) {
    const uint32_t n = curl::NewNonce();
    EXPECT_LE(n, 32767u);
    seen.push_back(n);
  }
  std::sort(seen.begin(), seen.end());
  // After sorting, std::unique moves the distinct values to the front and returns their end, so
  // this difference counts the distinct nonces; more than 32 of 64 rules out a constant or nearly
  // constant nonce.
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 32);
}

TEST_F(CurlHeaders, SignatureIsLowerCaseMd5OfBodyTimestampKeyNonce) {
  // Worked case: body {"a":1}, key "key", timestamp 1700000000123 and nonce 4242 must give the
  // digest the backend computes from the same four values.
  const std::string sig = curl::MakeSignature("{\"a\":1}", "key", 1700000000123ULL, 4242);
  EXPECT_EQ(sig, test_backend::TestBackend::ExpectedSignature("{\"a\":1}", "1700000000123", "key",
                                                              "4242"));
  // Thirty-two lowercase hex digits are the 128-bit digest written out.
  EXPECT_EQ(sig.size(), 32u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  // MD5 of the empty message with nothing joined to it.
  EXPECT_EQ(curl::MakeSignature("", "", 0, 0), test_backend::TestBackend::ExpectedSignature("", "0", "", "0"));
}

TEST_F(CurlHeaders, CommandText) {
  // With a null header list no -H part appears, which leaves two spaces between "POST" and "-d".
  EXPECT_EQ(curl::MakeCurlCommandText("https://h/p", nullptr, "{}"), "curl -X POST  -d '{}' https://h/p");
  auto list = curl::MakeCurlSlist({{"B", "2"}, {"A", "1"}});
  // The lines come out ordered by name, not in the order they were given.
  EXPECT_EQ(SlistLines(list.get()), (std::vector<std::string>{"A: 1", "B: 2"}));
  // Each header becomes -H "Name: value", and the body is quoted with single quotes before the
  // URL.
  EXPECT_EQ(curl::MakeCurlCommandText("u", list.get(), "b"), "curl -X POST -H \"A: 1\" -H \"B: 2\"  -d 'b' u");
}

TEST_F(CurlRequestTest, PostWithGuidSendsNoContentTypeAndNoSignature) {
  backend_.AddRoute("POST", "/guid", {200, "ok"});
  HttpResult r = curl::PostWithGuid(Url("/guid"), R"({"k":1})");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "ok");
  const auto req = backend_.RequestsTo("/guid").at(0);
  EXPECT_FALSE(req.Header("Content-Type"));
  // "7" is the byte length of {"k":1}.
  EXPECT_EQ(req.Header("Content-Length"), "7");
  EXPECT_EQ(req.Header("Kex-Access-Businessid"), "pelrin_client");
  EXPECT_EQ(req.Header("Kex-Access-Guid"), kTestDeviceId);
  EXPECT_FALSE(req.Header("Kex-Access-Signature"));
  EXPECT_FALSE(req.Header("Kex-Access-Nonce"));
}

TEST_F(CurlRequestTest, PostFollowsRedirectsAndReportsHttpErrors) {
  // Both GET and POST are routed at /new because the method used after a 302 depends on the
  // client's redirect rules.
  backend_.AddRedirect("/old", Url("/new"));
  backend_.AddRoute("GET", "/new", {200, "landed"});
  backend_.AddRoute("POST", "/new", {200, "landed"});
  HttpResult r = curl::Post(Url("/old"), nullptr, "x", 0, 0, "");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.body, "landed");
  // The header text gathers the heads of every hop, so the 302 appears before the final 200.
  EXPECT_NE(r.header.find("302"), std::string::npos);  // header lines of the whole chain

  backend_.AddRoute("POST", "/broken", {500, "oops"});
  r = curl::Post(Url("/broken"), nullptr, "x", 0, 0, "");
  // An HTTP error status is not a transport error: error_code stays 0 and the status is reported.
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 500);
}

TEST_F(CurlRequestTest, UntrustedPeerIsRefused) {
  // A second backend has its own CA, which the client's configured CA file does not contain.
  test_support::TempDir other_state("other");
  test_backend::TestBackend other;
  ASSERT_TRUE(other.Start(other_state.path()));
  other.AddRoute("POST", "/x", {200, "secret"});
  other.AddFile("/f", "content");
  // PELRIN_CA_FILE names the first backend's CA, not this one's.
  HttpResult r = curl::Post(other.BaseUrl() + "/x", nullptr, "{}", 0, 0, "");
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(r.body.empty());
  r = curl::DownloadToFile(other.BaseUrl() + "/f", WinPath("f"), 0);
  EXPECT_EQ(r.error_code, CURLE_PEER_FAILED_VERIFICATION);
  // A refused download creates no file.
  EXPECT_FALSE(fs::exists(HostPath("f")));
  // With the CA variable unset, even the first backend is refused.
  unsetenv("PELRIN_CA_FILE");  // the system store alone does not know the test CA either
  EXPECT_NE(curl::SignedPost(Url("/x"), "{}").error_code, 0);
  // The TLS check fails before any request is sent, so the second backend recorded none.
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(CurlRequestTest, CurlClientSignsEveryPostAgain) {
  backend_.AddRoute("POST", "/client", {200, "{}"}, true);
  curl::CurlClient client;
  client.url = Url("/client");
  client.body = R"({"n":1})";
  client.total_timeout_ms = 10'000;
  // Post runs the client's pre-send hook, which fills in the signed headers for the current body.
  HttpResult r = client.Post();
  EXPECT_EQ(r.http_code, 200);
  std::vector<std::string> names;
  for (const auto& [name, value] : client.headers) names.push_back(name);
  // The header names come out in alphabetical order, unlike the order of MakeAuthHeadList.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Kex-Access-Businessid",
                                             "Kex-Access-Guid", "Kex-Access-Nonce",
                                             "Kex-Access-Signature", "Kex-Access-Timestamp"}));
  const std::string first_signature = client.headers["Kex-Access-Signature"];

  client.headers["Kex-Extra"] = "yes";
  // A new body must get a new signature and a new length: "8" is the byte length of {"n":22}.
  client.body = R"({"n":22})";
  r = client.Post();
  EXPECT_EQ(r.http_code, 200);
  auto reqs = backend_.RequestsTo("/client");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].signature_ok, true);
  EXPECT_EQ(reqs[1].Header("Kex-Extra"), "yes");
  EXPECT_EQ(reqs[1].Header("Content-Length"), "8");
  // The nonce and timestamp kept on the client are the ones sent with the second post.
  EXPECT_EQ(reqs[1].Header("Kex-Access-Nonce"), std::to_string(client.nonce));
  EXPECT_EQ(reqs[1].Header("Kex-Access-Timestamp"), std::to_string(client.timestamp));
  EXPECT_NE(client.headers["Kex-Access-Signature"], first_signature);

  // Without the hook nothing is signed.
  client.pre_send_hook = nullptr;
  client.headers.clear();
  r = client.Post();
  // With no hook and no headers the post goes out unsigned, and the signed route answers 401.
  EXPECT_EQ(r.http_code, 401);
  EXPECT_FALSE(backend_.RequestsTo("/client").back().Header("Kex-Access-Signature"));
}

TEST_F(CurlRequestTest, RedirectedDownloadLandsTheRealContent) {
  backend_.AddFile("/real.7z", std::string(300000, 'z'));
  // Two hops, a 301 and then a 302, before the 300000-byte file.
  backend_.AddRedirect("/hop1", Url("/hop2"), 301);
  backend_.AddRedirect("/hop2", Url("/real.7z"), 302);
  HttpResult r = curl::DownloadToFile(Url("/hop1"), WinPath("a.7z"), 0);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  // A download writes the body to the file, so the result's body stays empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(test_support::ReadFile(HostPath("a.7z")), std::string(300000, 'z'));
}

TEST_F(CurlRequestTest, TooManyRedirectsLeaveNoFile) {
  // /loop0 to /loop6 each redirect to the next, so reaching /loop7 takes seven redirects, which is
  // more than the client follows.
  for (int i = 0; i < 7; ++i) {
    backend_.AddRedirect("/loop" + std::to_string(i), Url("/loop" + std::to_string(i + 1)));
  }
  backend_.AddFile("/loop7", "never");
  HttpResult r = curl::DownloadToFile(Url("/loop0"), WinPath("b"), 0);
  EXPECT_EQ(r.error_code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_FALSE(fs::exists(HostPath("b")));
}

struct FailedDownloadCase {
  const char* name;
  Fault fault;
  // The status the result must report: a drop in the middle of the body still leaves the 200 that
  // already arrived.
  int expected_http;
};

void PrintTo(const FailedDownloadCase& c, std::ostream* os) { *os << c.name; }

class FailedDownloadTest : public BackendTest,
                           public testing::WithParamInterface<FailedDownloadCase> {};

TEST_P(FailedDownloadTest, LeavesNoFileBehind) {
  // 4 MiB (4 << 20 bytes), so the drop falls well inside the body.
  backend_.AddGeneratedFile("/big", 4 << 20);
  backend_.SetFault("/big", GetParam().fault);
  // An existing file at the target must be removed as well, not merely left unwritten.
  test_support::WriteFile(HostPath("c"), "old content");
  HttpResult r = curl::DownloadToFile(Url("/big"), WinPath("c"), 0);
  // A failure is either a transport error or a status of 400 or more.
  EXPECT_TRUE(r.error_code != 0 || r.http_code >= 400);
  EXPECT_EQ(r.http_code, GetParam().expected_http);
  EXPECT_FALSE(fs::exists(HostPath("c")));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedDownloadTest,
    testing::Values(FailedDownloadCase{"dropped", {Fault::Kind::kDropMidBody}, 200},
                    FailedDownloadCase{"server_error", {Fault::Kind::kStatus500}, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CurlRequestTest, DownloadTimeoutLeavesNoFile) {
  backend_.AddFile("/slow", "x");
  backend_.SetFault("/slow", {Fault::Kind::kStall, 3000});
  // The third argument is the time limit in milliseconds: 300 ms against a 3000 ms stall.
  HttpResult r = curl::DownloadToFile(Url("/slow"), WinPath("d"), 300);
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(fs::exists(HostPath("d")));
}

TEST_F(CurlRequestTest, AnswerCutShortIsAFailure) {
  const HttpResult whole = ExpectOnlyWholeAnswersPass(
      [](const std::string& url) { return curl::SignedPost(url, "{}"); },
      [](const std::string& url, const WString& path) { return curl::DownloadToFile(url, path, 0); });
  // The whole answer that passed carries no Content-Length, so its end was not announced by a
  // length header.
  EXPECT_EQ(whole.header.find("Content-Length"), std::string::npos) << whole.header;
}

TEST(BodyEnd, OnlyUnframedHttp1BodiesEndWithTheConnection) {
  // Only the last head in the text counts, and a body ends with the connection only when nothing
  // else frames it.
  struct Case {
    const char* headers;
    bool ends_with_connection;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true},
      {"HTTP/1.1 302 Found\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_client::BodyEndsWithConnection(c.headers), c.ends_with_connection) << c.headers;
  }
}

// With the limits shortened, so that a stalled peer is given up at once.
class LimitedCurlTest : public BackendTest {
 protected:
  // Connect limit of 500 ms and stall limit of 1000 ms, so a stalled peer fails each request
  // within about a second.
  static constexpr uint32_t kShortConnectMs = 500;
  static constexpr uint32_t kShortStallMs = 1000;
  // Far beyond every limit: a request still waiting for it has none.
  static constexpr int kEndlessStallMs = 100000;

  void SetUp() override {
    BackendTest::SetUp();
    web_client::SetNetworkLimitsForTesting({kShortConnectMs, kShortStallMs});
  }
  // Empty limits put the defaults back, so later fixtures do not inherit the short ones.
  void TearDown() override { web_client::SetNetworkLimitsForTesting({}); }
};

TEST_F(LimitedCurlTest, StalledPeerIsGivenUp) {
  const std::string body(64 * 1024, 's');
  backend_.AddRoute("POST", "/before", {200, body});
  backend_.AddRoute("POST", "/midway", {200, body});
  backend_.AddRoute("GET", "/file", {200, body, "application/octet-stream"});
  backend_.AddRoute("POST", "/upload", {200, "{}"});
  backend_.SetFault("/before", {Fault::Kind::kStall, kEndlessStallMs});
  backend_.SetFault("/midway", {Fault::Kind::kStallMidBody, kEndlessStallMs});
  backend_.SetFault("/file", {Fault::Kind::kStallMidBody, kEndlessStallMs});
  backend_.SetFault("/upload", {Fault::Kind::kStall, kEndlessStallMs});

  // A stall before the head and a stall in the middle of the body must both time out.
  EXPECT_EQ(curl::SignedPost(Url("/before"), "{}").error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(curl::SignedPost(Url("/midway"), "{}").error_code, CURLE_OPERATION_TIMEDOUT);
  curl::CurlClient client;
  client.url = Url("/midway");
  // CurlClient must obey the same limits as the free functions.
  EXPECT_EQ(client.Post().error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(curl::DownloadToFile(Url("/file"), WinPath("f"), 0).error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(fs::exists(HostPath("f")));
  test_support::WriteFile(HostPath("up"), "data");
  // An upload whose answer never comes also times out.
  EXPECT_EQ(curl::UploadFile(Url("/upload"), WinPath("up"), kUploadCap).error_code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(LimitedCurlTest, TransferGoesOnWhileBytesArrive) {
  // Pauses far shorter than the stall limit, adding up to more than it; the
  // limits stay generous enough for a loaded machine to answer at all.
  constexpr uint32_t kStallMs = 3000;
  constexpr int kPauseMs = 150;
  // 150 ms times kTricklePieces must exceed 3000 ms; otherwise the transfer would finish before
  // the stall limit mattered and the test would prove nothing.
  static_assert(kPauseMs * static_cast<int>(Fault::kTricklePieces) > static_cast<int>(kStallMs));
  // Only the stall limit is shortened; the connect limit stays at its default.
  web_client::SetNetworkLimitsForTesting({web_client::kConnectTimeoutMs, kStallMs});
  std::string body(64 * 1024, '\0');
  // A repeating a-to-z pattern makes any lost or reordered bytes show up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  backend_.AddRoute("GET", "/slow", {200, body, "application/octet-stream"});
  backend_.SetFault("/slow", {Fault::Kind::kTrickle, kPauseMs});
  HttpResult r = curl::DownloadToFile(Url("/slow"), WinPath("slow"), 0);
  EXPECT_EQ(r.error_code, CURLE_OK);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(test_support::ReadFile(HostPath("slow")), body);
}

// A loopback listener the kernel completes connections on, where nobody ever
// speaks TLS: a request to it waits in its handshake.
static void ListenWithoutTls(int& listener, std::uint16_t& port) {
  // Binding to port 0, left by the zeroed address, lets the kernel pick a free port, which
  // getsockname then reads back.
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections into a backlog of 4 without any accept, so the client
  // connects and then waits for TLS.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port = ntohs(address.sin_port);
}

TEST_F(LimitedCurlTest, ListenerThatNeverAnswersTlsIsGivenUp) {
  // The kernel completes the connection; nobody ever speaks TLS on it.
  int listener = -1;
  std::uint16_t port = 0;
  // ASSERTs inside the void helper return only from the helper, so this wrapper stops the test
  // when one of them failed.
  ASSERT_NO_FATAL_FAILURE(ListenWithoutTls(listener, port));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/v3/x";
  HttpResult r = curl::SignedPost(url, "{}");
  // The wait in the handshake must end as a timeout with no status.
  EXPECT_EQ(r.error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.http_code, 0);
  close(listener);
}

// A cancel ends a request wherever it waits (for the TLS handshake, for the
// answer, for the rest of the body) long before any network limit would,
// as a failure; a cancelled download leaves no file. The limits stay the
// default ones, so only the cancel can end these requests soon.
TEST_F(CurlRequestTest, CancelEndsARequestWhereverItWaits) {
  // Ten minutes, well beyond the default limits, so only the cancel can end these requests in
  // time.
  constexpr int kEndlessStallMs = 600000;
  const std::string body(64 * 1024, 'c');
  backend_.AddRoute("POST", "/held", {200, body});
  backend_.AddRoute("POST", "/midway", {200, body});
  backend_.AddRoute("GET", "/file", {200, body, "application/octet-stream"});
  backend_.SetFault("/held", {Fault::Kind::kStall, kEndlessStallMs});
  backend_.SetFault("/midway", {Fault::Kind::kStallMidBody, kEndlessStallMs});
  backend_.SetFault("/file", {Fault::Kind::kStallMidBody, kEndlessStallMs});
  backend_.AddRoute("POST", "/upload", {200, "{}"});
  backend_.SetFault("/upload", {Fault::Kind::kStall, kEndlessStallMs});
  test_support::WriteFile(HostPath("up"), "data");
  // A listener that never speaks TLS: the request waits in its handshake.
  int listener = -1;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(ListenWithoutTls(listener, port));
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  // A readable listener means a connection sits unaccepted in its queue, so the client is past
  // connecting and waiting in its handshake.
  auto connection_waits = [listener] {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };

  struct Case {
    const char* name;
    std::function<HttpResult(const base::CancellationToken&)> request;
    std::function<bool()> waiting;  // the request is where it waits
  };
  // Builds a check that becomes true once the backend has recorded a request to the path, meaning
  // the request is now waiting on the stall.
  auto seen = [this](const char* path) { return [this, path] { return !backend_.RequestsTo(path).empty(); }; };
  const Case cases[] = {
      {"handshake", [&](const base::CancellationToken& c) { return curl::Post(silent_url, nullptr, "{}", 0, 0, "", c); },
       connection_waits},
      {"answer", [&](const base::CancellationToken& c) { return curl::Post(Url("/held"), nullptr, "{}", 0, 0, "", c); },
       seen("/held")},
      {"rest of the body",
       [&](const base::CancellationToken& c) { return curl::Post(Url("/midway"), nullptr, "{}", 0, 0, "", c); },
       seen("/midway")},
      {"download", [&](const base::CancellationToken& c) { return curl::DownloadToFile(Url("/file"), WinPath("f"), 0, c); },
       seen("/file")},
      {"upload's answer",
       [&](const base::CancellationToken& c) { return curl::UploadFile(Url("/upload"), WinPath("up"), kUploadCap, c); },
       seen("/upload")},
  };
  for (const Case& c : cases) {
    base::CancellationSource cancel;
    std::atomic<bool> done{false};
    HttpResult r;
    // The request runs on its own thread while this thread waits until it is at its waiting point,
    // confirms it has not ended, cancels it, and times how long it takes to end.
    std::thread request([&] {
      r = c.request(cancel.Token());
      done = true;
    });
    EXPECT_TRUE(test_support::WaitFor(c.waiting)) << c.name;
    EXPECT_FALSE(done.load()) << c.name;
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.Cancel();
    // Both r and done are written by the request thread; done is read only through its atomic
    // load, and r only after the join.
    EXPECT_TRUE(test_support::WaitFor([&] { return done.load(); })) << c.name;
    const auto ended_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
    request.join();
    std::printf("%s: ended %lld ms after the cancel\n", c.name, static_cast<long long>(ended_ms.count()));
    // A cancel is reported as CURLE_ABORTED_BY_CALLBACK, not as a timeout.
    EXPECT_EQ(r.error_code, CURLE_ABORTED_BY_CALLBACK) << c.name;
    // A cancelled post may keep part of the body but never all of it.
    EXPECT_TRUE(r.body.empty() || r.body.size() < body.size()) << c.name;
  }
  EXPECT_FALSE(fs::exists(HostPath("f")));
  close(listener);
}

TEST_F(CurlRequestTest, DownloadTargetThatCannotOpenMakesNoRequest) {
  backend_.AddFile("/f", "data");
  HttpResult r = curl::DownloadToFile(Url("/f"), WinPath("missing\\dir\\f"), 0);
  // The target cannot be opened, so error_code carries the errno value rather than a curl code,
  // and no request goes out.
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(r.header.empty());
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(CurlRequestTest, UploadSendsTheWholeFileAndKeepsTheAnswerOffStdout) {
  backend_.AddRoute("POST", "/upload/callback_log", {200, "UPLOAD-ANSWER"});
  // Twelve bytes with an embedded NUL, followed by 70000 more, so the upload must be sent
  // byte-exact and not as C text.
  std::string content("diag\0archive", 12);
  const std::string more(70000, 'q');
  content += more;
  test_support::WriteFile(HostPath("diag.zip"), content);
  testing::internal::CaptureStdout();
  HttpResult r = curl::UploadFile(Url("/upload/callback_log"), WinPath("diag.zip"), kUploadCap);
  const std::string out = testing::internal::GetCapturedStdout();
  // The server's answer must not be printed to stdout.
  EXPECT_EQ(out.find("UPLOAD-ANSWER"), std::string::npos);
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(r.http_code, 200);
  EXPECT_TRUE(r.body.empty());
  const auto req = backend_.RequestsTo("/upload/callback_log").at(0);
  EXPECT_NE(req.Header("Content-Type")->find("multipart/form-data; boundary="), std::string::npos);
  // Three form parts: the cache-control and content-type fields, then the file under the name
  // "data".
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "cache-control:");
  EXPECT_EQ(req.parts[0].content, "no-cache");
  EXPECT_EQ(req.parts[1].name, "content-type:");
  EXPECT_EQ(req.parts[1].content, "multipart/form-data");
  EXPECT_EQ(req.parts[2].name, "file");
  EXPECT_EQ(req.parts[2].filename, "data");
  EXPECT_EQ(req.parts[2].content, content);
}

// What lies at the upload's path is refused before any request, and at
// once: nothing is followed, waited on or read past the cap.
TEST_F(CurlRequestTest, UploadOfAnUnreadableFileSendsNothing) {
  backend_.AddRoute("POST", "/up", {200, "ok"});
  test_support::WriteFile(HostPath("secret"), "not for upload");
  // A symlink to another file, a FIFO that would block on open, and a file one byte over the cap.
  fs::create_symlink(HostPath("secret"), HostPath("link.zip"));
  ASSERT_EQ(mkfifo(HostPath("fifo.zip").c_str(), 0600), 0);
  test_support::WriteFile(HostPath("large.zip"), std::string(kUploadCap + 1, 'z'));
  struct Case {
    const char* name;
    int error;
  };
  // Expected errno per path: missing gives ENOENT, the link is not followed and gives ELOOP, the
  // FIFO gives EINVAL, and the oversized file gives EFBIG.
  for (const Case& c : {Case{"nope.zip", ENOENT}, Case{"link.zip", ELOOP}, Case{"fifo.zip", EINVAL},
                        Case{"large.zip", EFBIG}}) {
    SCOPED_TRACE(c.name);
    HttpResult r = curl::UploadFile(Url("/up"), WinPath(c.name), kUploadCap);
    EXPECT_EQ(r.error_code, c.error);
    EXPECT_EQ(r.http_code, 0);
  }
  // Every one of these was refused before any request reached the backend.
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST(HttpResultJson, KeysInOrderAndTextKept) {
  HttpResult r;
  r.body = "é\"x";
  r.header = "H: v\r\n";
  r.http_code = 200;
  r.error_code = 7;
  // Keys come in alphabetical order; the é stays as UTF-8, while the quote and \r\n are escaped.
  EXPECT_EQ(HttpResultToJson(r),
            "{\"body\":\"é\\\"x\",\"error_code\":7,\"header\":\"H: v\\r\\n\",\"http_code\":200}");
  r.body = std::string("\xff\xfe", 2);
  // A body that is not UTF-8 makes the whole JSON empty rather than a partial text.
  EXPECT_EQ(HttpResultToJson(r), "");
  r.body.clear();
  // A lone lead byte in the header has the same effect.
  r.header = "\xc3";
  EXPECT_EQ(HttpResultToJson(r), "");
}

}  // namespace

namespace {

// A peer that trickles a few bytes now and then keeps a transfer alive only
// while it stays above the low-speed limit: 16 bytes every 200 ms is far
// below it (and would take most of a minute for this body).
TEST_F(LimitedCurlTest, TricklingPeerIsGivenUp) {
  const std::string body(4096, 't');
  backend_.AddRoute("POST", "/trickle", {200, body});
  backend_.AddRoute("GET", "/trickle", {200, body, "application/octet-stream"});
  // 4096 bytes at 16 bytes per 200 ms is 256 pieces, about 51 s, far longer than the shortened
  // stall limit lets a request last.
  backend_.SetFault("/trickle", {Fault::Kind::kSlowTrickle, 200});
  EXPECT_EQ(curl::SignedPost(Url("/trickle"), "{}").error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(curl::DownloadToFile(Url("/trickle"), WinPath("t"), 0).error_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(fs::exists(HostPath("t")));
}

// API answers are held in memory: one past the cap is a network error, not
// an allocation that grows with whatever the server sends.
TEST_F(CurlRequestTest, AnswerLargerThanTheCapIsANetworkError) {
  backend_.AddRoute("POST", "/large", {200, std::string(web_client::kMaxAnswerBytes + 1, 'l')});
  HttpResult r = curl::SignedPost(Url("/large"), "{}");
  // The oversized answer is dropped whole, not cut down to the cap.
  EXPECT_EQ(r.error_code, CURLE_FILESIZE_EXCEEDED);
  EXPECT_TRUE(r.body.empty());
  backend_.AddRoute("POST", "/endless", {200, "{}"});
  // A body that never ends hits the same cap.
  backend_.SetFault("/endless", {Fault::Kind::kEndless});
  r = curl::SignedPost(Url("/endless"), "{}");
  EXPECT_EQ(r.error_code, CURLE_FILESIZE_EXCEEDED);
  EXPECT_TRUE(r.body.empty());
  // At the cap it is still an answer.
  backend_.AddRoute("POST", "/full", {200, std::string(web_client::kMaxAnswerBytes, 'f')});
  r = curl::SignedPost(Url("/full"), "{}");
  EXPECT_EQ(r.error_code, CURLE_OK);
  EXPECT_EQ(r.body.size(), web_client::kMaxAnswerBytes);
}

// Only http and https, for the request and every redirect, and never from
// https down to plain http: a file: URL would copy a local file as the
// "download", a redirect to http would hand the answer to anyone on the way.
TEST_F(CurlRequestTest, OnlyHttpAndHttpsAndNoDowngrade) {
  ASSERT_TRUE(backend_.StartPlainHttp());
  test_support::WriteFile(HostPath("local"), "a local file");
  // A file: URL, tried both directly and as the target of a redirect.
  const std::string local_url = "file://" + HostPath("local").string();
  backend_.AddFile("/plain", "over plain http");
  backend_.AddRedirect("/to-file", local_url);
  // An https request redirected to plain http.
  backend_.AddRedirect("/to-http", backend_.PlainBaseUrl() + "/plain");
  for (const std::string& url : {local_url, Url("/to-file"), Url("/to-http")}) {
    SCOPED_TRACE(url);
    const HttpResult r = curl::DownloadToFile(url, WinPath("d"), 0);
    EXPECT_NE(r.error_code, CURLE_OK);
    EXPECT_FALSE(fs::exists(HostPath("d")));
    EXPECT_NE(curl::SignedPost(url, "{}").error_code, CURLE_OK);
  }
  // An upload follows no redirect; to a file: URL it would write there.
  test_support::WriteFile(HostPath("up"), "data");
  // The upload is refused by scheme, so the local file keeps its content.
  EXPECT_EQ(curl::UploadFile(local_url, WinPath("up"), kUploadCap).error_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(test_support::ReadFile(HostPath("local")), "a local file");
  EXPECT_TRUE(backend_.RequestsTo("/plain").empty()) << "nothing went over plain http";
  // Plain http itself, and a redirect from it to https, still work.
  backend_.AddRedirect("/up-to-https", Url("/plain"));
  // A plain http request that is redirected up to https is still allowed.
  EXPECT_EQ(curl::DownloadToFile(backend_.PlainBaseUrl() + "/up-to-https", WinPath("d"), 0).error_code, CURLE_OK);
  EXPECT_EQ(test_support::ReadFile(HostPath("d")), "over plain http");
}

// Once a hop of a request was https, no later hop may be plain http: the
// chain http -> https -> http stops before its third request goes out.
TEST_F(CurlRequestTest, NoHopAfterAnHttpsHopIsPlainHttp) {
  // The last argument is the error code each request must end with when the chain would step back
  // down to plain http.
  ExpectNoHopBackToPlainHttp([](const std::string& url) { return curl::SignedPost(url, "{}"); },
                             [](const std::string& url, const WString& path) {
                               return curl::DownloadToFile(url, path, 0);
                             },
                             CURLE_UNSUPPORTED_PROTOCOL);
}

// A server that sends header lines without end: every request ends as a
// failure once its heads pass the budget, having kept no more than that.
TEST_F(CurlRequestTest, EndlessHeadEndsTheRequestWithinTheBudget) {
  test_backend::EndlessHeadServer server;
  ASSERT_TRUE(server.Start());
  test_support::WriteFile(HostPath("up"), "data");
  const std::vector<std::pair<const char*, std::function<HttpResult()>>> requests = {
      {"post", [&] { return curl::SignedPost(server.Url("/p"), "{}"); }},
      {"download", [&] { return curl::DownloadToFile(server.Url("/d"), WinPath("d"), 0); }},
      {"upload", [&] { return curl::UploadFile(server.Url("/u"), WinPath("up"), kUploadCap); }},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    const HttpResult r = request();
    // Each request ends with a receive error once its head passes the budget.
    EXPECT_EQ(r.error_code, CURLE_RECV_ERROR);
    // The kept header text stays within kMaxResponseHeadBytes, however much the server sent.
    EXPECT_LE(r.header.size(), web_client::kMaxResponseHeadBytes);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_FALSE(fs::exists(HostPath("d")));
  // One connection per request, three in all.
  EXPECT_EQ(server.connections(), 3);
}

// A download with a cap refuses an answer past it, whether announced or
// only sent, and leaves no file; one at the cap is whole.
TEST_F(CurlRequestTest, DownloadPastItsCapIsRefused) {
  // A cap of 256 KiB; /announced is one byte over it, /at-cap exactly at it.
  constexpr uint64_t kCap = 256 * 1024;
  backend_.AddRoute("GET", "/endless", {200, "x", "application/octet-stream"});
  backend_.SetFault("/endless", {Fault::Kind::kEndless});
  backend_.AddGeneratedFile("/announced", kCap + 1);
  backend_.AddGeneratedFile("/at-cap", kCap);
  for (const char* path : {"/endless", "/announced"}) {
    SCOPED_TRACE(path);
    // The fourth argument is an empty cancellation token; the fifth is the size cap.
    const HttpResult r = curl::DownloadToFile(Url(path), WinPath("d"), 0, {}, kCap);
    EXPECT_EQ(r.error_code, CURLE_FILESIZE_EXCEEDED);
    // RefusedForSize tells a size refusal apart from other failures.
    EXPECT_TRUE(curl::RefusedForSize(r));
    EXPECT_FALSE(fs::exists(HostPath("d")));
  }
  const HttpResult whole = curl::DownloadToFile(Url("/at-cap"), WinPath("d"), 0, {}, kCap);
  EXPECT_EQ(whole.error_code, CURLE_OK);
  EXPECT_EQ(fs::file_size(HostPath("d")), kCap);
}

// A link another user planted at the target is replaced, never written
// through: the file it points to is not created.
TEST_F(CurlRequestTest, DownloadReplacesALinkAtTheTarget) {
  backend_.AddFile("/f", "content");
  // files_ is the fixture's temporary directory; the link at "d" points to a path that does not
  // exist yet.
  const fs::path elsewhere = files_.path() / "elsewhere";
  fs::create_symlink(elsewhere, HostPath("d"));
  EXPECT_EQ(curl::DownloadToFile(Url("/f"), WinPath("d"), 0).error_code, CURLE_OK);
  // Writing through the link would have created "elsewhere"; its absence shows the link was
  // replaced instead.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::is_symlink(HostPath("d")));
  EXPECT_EQ(test_support::ReadFile(HostPath("d")), "content");
}

}  // namespace
