// The test backend seen through an independent client (cpp-httplib) that
// trusts only the backend's own CA.
#include "test_backend/test_backend.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/strict_backend.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using test_backend::CannedAnswer;
using test_backend::Fault;
using test_backend::TestBackend;

namespace {

// Each case gets a fresh state directory and a backend started on it. A fatal failure in SetUp
// skips the test body, so no case runs against a backend that failed to start.
class TestBackendTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Start(state_.path())); }

  // Trusts only the backend's own CA file and turns verification on, so any successful request
  // also proves the certificate chain. Each call returns a newly configured client.
  httplib::Client Client() {
    httplib::Client c(backend_.BaseUrl());
    c.set_ca_cert_path(backend_.ca_file().c_str());
    c.enable_server_certificate_verification(true);
    return c;
  }

  // state_ is declared before backend_, so it is built first and destroyed last: the directory
  // passed to Start outlives the backend that writes into it.
  test_support::TempDir state_{"backend"};
  TestBackend backend_;
};

// Asks GeneratedByte for each absolute position from `from` on. For example, Generated(1000000,
// 100) is the bytes at positions 1000000 to 1000099, which is what a range request for those
// offsets must return.
std::string Generated(uint64_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = TestBackend::GeneratedByte(from + i);
  return s;
}

TEST_F(TestBackendTest, WritesPortAndCaAndIsVerifiable) {
  // The port file holds the decimal port and a trailing newline, not the bare number.
  EXPECT_EQ(test_support::ReadFile(state_.path() / "port"), std::to_string(backend_.port()) + "\n");
  EXPECT_NE(test_support::ReadFile(backend_.ca_file()).find("BEGIN CERTIFICATE"), std::string::npos);
  backend_.AddRoute("GET", "/hello", CannedAnswer(200, "hi", "text/plain"));
  auto res = Client().Get("/hello");
  // The client's error code is printed when no response arrives, so a TLS or connection failure is
  // named in the test output.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hi");
  // The host name "localhost" is in the certificate too.
  httplib::Client by_name("https://localhost:" + std::to_string(backend_.port()));
  by_name.set_ca_cert_path(backend_.ca_file().c_str());
  by_name.enable_server_certificate_verification(true);
  EXPECT_TRUE(by_name.Get("/hello"));
  // A client without the CA is refused.
  httplib::Client untrusting(backend_.BaseUrl());
  untrusting.enable_server_certificate_verification(true);
  // No CA path is set, so the backend's certificate cannot be verified and the call yields no
  // response.
  EXPECT_FALSE(untrusting.Get("/hello"));
}

TEST_F(TestBackendTest, FilesServeRangesAndHead) {
  // Three million bytes, so the ranges below reach well into the file and up to its last byte at
  // position 2999999.
  const uint64_t size = 3 * 1000 * 1000;
  backend_.AddGeneratedFile("/gen.7z", size);
  backend_.AddFile("/mem.txt", "0123456789");
  auto c = Client();

  // Both ends of a byte range are inclusive, so 1000000-1000099 is 100 bytes. Content-Range
  // reports first-last/total.
  auto res = c.Get("/gen.7z", {{"Range", "bytes=1000000-1000099"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, Generated(1000000, 100));
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 1000000-1000099/3000000");

  // An open-ended range runs to the last byte: 2999990 to 2999999, which is 10 bytes.
  res = c.Get("/gen.7z", {{"Range", "bytes=2999990-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Generated(2999990, 10));

  // Positions 2 to 4 of "0123456789" are "234", so in-memory files honour ranges too.
  res = c.Get("/mem.txt", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "234");

  // HEAD reports the full length and range support but sends no body. The last recorded request to
  // the path confirms the method was logged as HEAD.
  res = c.Head("/gen.7z");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), "3000000");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(backend_.RequestsTo("/gen.7z").back().method, "HEAD");
}

TEST_F(TestBackendTest, HostDirectoryIsServed) {
  // A file in a subdirectory checks that nested request paths map onto the served folder. The
  // range 69998- then yields its last two bytes.
  test_support::TempDir dir("static");
  test_support::WriteFile(dir.path() / "sub" / "a.bin", std::string(70000, 'a'));
  backend_.AddHostDirectory(dir.path());
  auto c = Client();
  auto res = c.Get("/sub/a.bin");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string(70000, 'a'));
  res = c.Get("/sub/a.bin", {{"Range", "bytes=69998-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "aa");
  // A path with no file under the directory answers 404 rather than failing the connection.
  EXPECT_EQ(c.Get("/sub/missing")->status, 404);
}

// A fault is given as kind, a number and a count. Here a count of 1 means only the next request to
// the path is hit.
TEST_F(TestBackendTest, FaultsHitTheirPathForTheGivenCount) {
  backend_.AddFile("/f", std::string(100000, 'f'));
  auto c = Client();

  backend_.SetFault("/f", {Fault::Kind::kStatus500, 0, 1});
  EXPECT_EQ(c.Get("/f")->status, 500);
  // The single 500 is used up, so this request gets the whole file.
  EXPECT_EQ(c.Get("/f")->body.size(), 100000u);  // used up

  backend_.SetFault("/f", {Fault::Kind::kEmpty200, 0, 1});
  auto res = c.Get("/f");
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());

  // Given without a count and removed with ClearFault before the next fault. While set, the Range
  // header is ignored, so the answer is 200 with the full body and no Accept-Ranges.
  backend_.SetFault("/f", {Fault::Kind::kNoRange});
  res = c.Get("/f", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.size(), 100000u);
  EXPECT_FALSE(res->has_header("Accept-Ranges"));
  backend_.ClearFault("/f");

  backend_.SetFault("/f", {Fault::Kind::kDropMidBody, 0, 1});
  // The connection closes partway through the body, so the client returns no response at all.
  EXPECT_FALSE(c.Get("/f"));  // the body broke off

  // Faults also hit canned routes and POST requests. The first POST breaks off and the second gets
  // all 5000 bytes, because the fault's count of 1 is spent.
  backend_.AddRoute("POST", "/api", CannedAnswer(200, std::string(5000, 'j')));
  backend_.SetFault("/api", {Fault::Kind::kDropMidBody, 0, 1});
  EXPECT_FALSE(c.Post("/api", "{}", "application/json"));
  EXPECT_EQ(c.Post("/api", "{}", "application/json")->body.size(), 5000u);

  // With kStall the number is a delay: the answer still comes as 200, but only after at least 300
  // ms.
  backend_.SetFault("/api", {Fault::Kind::kStall, 300, 1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Post("/api", "{}", "application/json")->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(TestBackendTest, SignatureIsChecked) {
  // The last argument of AddRoute marks the route as signed, so requests to it are checked against
  // key "k". A wrong or missing signature gets 401.
  backend_.SetSigningKey("k");
  backend_.AddRoute("POST", "/v3/x", CannedAnswer(200, "{}"), true);
  auto c = Client();
  const std::string body = R"({"a":1})";
  httplib::Headers good{{"Kex-Access-Timestamp", "17"},
                        {"Kex-Access-Nonce", "5"},
                        {"Kex-Access-Signature", TestBackend::ExpectedSignature(body, "17", "k", "5")}};
  EXPECT_EQ(c.Post("/v3/x", good, body, "application/json")->status, 200);
  httplib::Headers bad = good;
  // Changing only the nonce breaks the signature, so the nonce is part of what is signed.
  bad.find("Kex-Access-Nonce")->second = "6";
  EXPECT_EQ(c.Post("/v3/x", bad, body, "application/json")->status, 401);
  // A request without any signature headers is also refused.
  EXPECT_EQ(c.Post("/v3/x", body, "application/json")->status, 401);
  // All three requests are logged, whether accepted or not. signature_ok records each check's
  // outcome.
  const auto reqs = backend_.RequestsTo("/v3/x");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].signature_ok, true);
  EXPECT_EQ(reqs[1].signature_ok, false);
  EXPECT_EQ(reqs[0].body, body);
  // Header looks names up regardless of case: the nonce was sent as "Kex-Access-Nonce".
  EXPECT_EQ(reqs[0].Header("kex-access-nonce"), "5");
  // MD5("") is the well-known digest.
  EXPECT_EQ(TestBackend::ExpectedSignature("", "", "", ""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(TestBackendTest, RedirectsAndUnknownPaths) {
  // By default the client does not follow redirects, so it first sees the 301 and its Location.
  // With follow_location on, it ends at /b.
  backend_.AddRedirect("/a", "/b", 301);
  backend_.AddRoute("GET", "/b", CannedAnswer(200, "b"));
  auto c = Client();
  auto res = c.Get("/a");
  EXPECT_EQ(res->status, 301);
  EXPECT_EQ(res->get_header_value("Location"), "/b");
  c.set_follow_location(true);
  EXPECT_EQ(c.Get("/a")->body, "b");
  // An unknown path gets 404. The request is still logged under its path without the query, and
  // the query is kept separately as "x=1".
  EXPECT_EQ(c.Get("/nowhere?x=1")->status, 404);
  EXPECT_EQ(backend_.RequestsTo("/nowhere").at(0).query, "x=1");
  backend_.ClearRequests();
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(TestBackendTest, StrictModeNamesUnexpectedAndMissingRequests) {
  // Until SetStrict, requests are not compared with expectations, so no problems are reported.
  backend_.AddRoute("POST", "/v3/a", {200, "{}"});
  EXPECT_TRUE(backend_.StrictProblems().empty());  // not strict: anything goes
  backend_.SetStrict(true);
  backend_.Expect("POST", "/v3/a");
  backend_.Expect("GET", "/never");
  auto c = Client();
  ASSERT_TRUE(c.Post("/v3/a", "{}", "application/json"));
  ASSERT_TRUE(c.Post("/v3/a", "{}", "application/json"));
  auto unknown = c.Get("/nowhere");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Each Expect allows one request, so the second POST is "number 2". The unknown GET is still
  // answered 404 but is also listed. Unexpected requests come first, in arrival order, and missing
  // ones after them.
  EXPECT_EQ(backend_.StrictProblems(), (std::vector<std::string>{
                                           "unexpected request POST /v3/a (number 2)",
                                           "unexpected request GET /nowhere (number 1)",
                                           "missing request GET /never: expected 1, got 0",
                                       }));
}

// What a test sees: the scope's end turns each problem into a failure.
TEST_F(TestBackendTest, StrictScopeFailsTheTest) {
  // The fake reporter collects failures from this thread instead of failing this test. The
  // StrictBackend is declared after the reporter, so it is destroyed first and its failures land
  // in `failures`.
  backend_.AddRoute("POST", "/v3/a", {200, "{}"});
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                       &failures);
    test_support::StrictBackend strict(backend_);
    strict.Expect("POST", "/v3/b");
    ASSERT_TRUE(Client().Post("/v3/a", "{}", "application/json"));
  }
  // Exactly two failures: the POST to /v3/a that was not expected, and the expected POST to /v3/b
  // that never came.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("unexpected request POST /v3/a"),
            std::string::npos);
  EXPECT_NE(std::string(failures.GetTestPartResult(1).message()).find("missing request POST /v3/b"),
            std::string::npos);

  // Met expectations leave nothing.
  {
    // No reporter here: any failure this scope raised would fail the test itself.
    test_support::StrictBackend strict(backend_);
    strict.Expect("POST", "/v3/a");
    ASSERT_TRUE(Client().Post("/v3/a", "{}", "application/json"));
  }
}

// Runs the backend as its own program, configured only through --state-dir and --static.
TEST(TestBackendProgram, ServesUntilTerminated) {
  test_support::TempDir state("program");
  test_support::TempDir files("static");
  test_support::WriteFile(files.path() / "hello.txt", "hello");
  test_support::ChildProcess server(PELRIN_TEST_BACKEND_PROGRAM, {"--state-dir", state.path().string(), "--static",
                                                                  files.path().string()});
  ASSERT_TRUE(server.started());
  const fs::path port_file = state.path() / "port";
  // The port file appears only once the server is listening, so waiting for it orders the requests
  // after startup.
  ASSERT_TRUE(test_support::WaitForFile(port_file));
  const std::string port = test_support::ReadFile(port_file);
  ASSERT_FALSE(port.empty());
  // stoi stops at the trailing newline of the port file.
  httplib::Client c("https://127.0.0.1:" + std::to_string(std::stoi(port)));
  c.set_ca_cert_path((state.path() / "ca.pem").c_str());
  c.enable_server_certificate_verification(true);
  auto res = c.Get("/hello.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  // SIGTERM must end the server with exit status 0.
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
