// A write of the second HTTP back end into a connection whose peer has gone
// fails the request; with SIGPIPE ignored, as the program's start has it,
// it never kills the process. The failure is the connection error, whether
// the peer's close meets the request's write or its read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/signal_dispositions.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "test_backend/tls_hang_up_server.h"
#include "web_client/winhttp_client.h"

namespace {

// Many TLS records after the peer hung up: whichever of them meets the
// reset, the ones after it meet a closed socket.
constexpr size_t kBodyBytes = 1 << 20;
constexpr int kPosts = 5;
constexpr int kUnexpectedSuccess = 2;
constexpr int kNoServer = 3;
constexpr std::chrono::milliseconds kRunWaitMs{120000};

// The URL of the server, sent by the test once it listens; empty when none
// comes in time.
std::string ReceiveUrl(int fd) {
  std::string url;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(kRunWaitMs.count())) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') url += c;
  return c == '\n' ? url : std::string();
}

TEST(BrokenPipe, FallbackPostToAPeerThatHungUpFailsWithoutKillingTheProcess) {
  test_support::TempDir state{"hang-up"};
  setenv("PELRIN_CA_FILE", (state.path() / "ca.pem").c_str(), 1);
  int url_pipe[2];
  ASSERT_EQ(pipe2(url_pipe, O_CLOEXEC), 0);
  // A copy of this test with SIGPIPE at its default, as a user starts the
  // program, which then sets it up as the program's start does. Made before
  // the server's thread exists: a fork never copies a lock another thread
  // holds.
  test_support::ChildProcess child = test_support::ChildProcess::Fork([&url_pipe] {
    signal(SIGPIPE, SIG_DFL);
    platform::IgnoreBrokenPipeSignal();
    const std::string url = ReceiveUrl(url_pipe[0]);
    if (url.empty()) return kNoServer;
    const std::string body(kBodyBytes, 'b');
    for (int i = 0; i < kPosts; ++i) {
      // No status arrived: the back end's "404".
      if (web_client::WinHttpPost(url, body, "application/json").http_code != 404) return kUnexpectedSuccess;
    }
    return 0;
  });
  ::close(url_pipe[0]);
  test_backend::TlsHangUpServer server;
  const bool started = server.Start(state.path());
  const std::string url = started ? server.BaseUrl() + "/v3/pelrin_intelli_boot_cond\n" : std::string("\n");
  EXPECT_EQ(::write(url_pipe[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  ::close(url_pipe[1]);
  ASSERT_TRUE(started);
  EXPECT_EQ(child.Wait(kRunWaitMs), 0) << "128 + " << SIGPIPE << " is a death by SIGPIPE";
  EXPECT_GE(server.hang_ups(), kPosts);
}

struct HangUpCase {
  const char* name;
  test_backend::TlsHangUpServer::HangUp when;
  size_t body_bytes;
};

void PrintTo(const HangUpCase& c, std::ostream* os) { *os << c.name; }

// A peer that goes away after the handshake fails each attempt with the
// connection error, the same whichever of the request's write or its read
// meets the close; nothing answered, so there is no status ("404").
class HangUpMeets : public testing::TestWithParam<HangUpCase> {};

TEST_P(HangUpMeets, AFallbackPostFailsWithTheConnectionError) {
  test_support::TempDir state{"hang-up"};
  setenv("PELRIN_CA_FILE", (state.path() / "ca.pem").c_str(), 1);
  test_backend::TlsHangUpServer server;
  ASSERT_TRUE(server.Start(state.path(), GetParam().when));
  const std::string body(GetParam().body_bytes, 'b');
  const HttpResult r = web_client::WinHttpPost(server.BaseUrl() + "/v3/pelrin_intelli_boot_cond", body, "");
  EXPECT_EQ(r.error_code, static_cast<int32_t>(web_client::kErrorWinHttpConnectionError));
  EXPECT_EQ(r.http_code, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(r.header.empty());
  EXPECT_EQ(server.hang_ups(), web_client::WinHttpClient::kMaxAttempts);
}

INSTANTIATE_TEST_SUITE_P(
    Close, HangUpMeets,
    testing::Values(
        // Far more than the peer's small window and the client's socket buffers hold.
        HangUpCase{"TheWrite", test_backend::TlsHangUpServer::HangUp::kWhileTheRequestArrives, 16 << 20},
        HangUpCase{"TheRead", test_backend::TlsHangUpServer::HangUp::kAfterTheRequest, 1 << 10}),
    [](const testing::TestParamInfo<HangUpCase>& info) { return std::string(info.param.name); });

}  // namespace
