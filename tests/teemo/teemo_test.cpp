// The download kit against our test backend and against nginx: whole files
// with many connections, drops, stalls, servers without Range or length,
// resume after a kill, a file changed on the server, pause and stop.
#include "teemo/teemo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <random>
#include <set>
#include <thread>

#include "platform/paths.h"
#include "platform/wide.h"
#include "support/backend_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "teemo/nginx_server.h"
#include "teemo/resume_state.h"
#include "test_backend/endless_head_server.h"
#include "test_backend/test_backend.h"

namespace {
namespace fs = std::filesystem;
using teemo::Result;
using test_backend::Fault;

constexpr int64_t kMiB = 1024 * 1024;

std::string Md5Sum(const fs::path& p) {
  std::string out;
  if (test_support::RunCommand("md5sum '" + p.string() + "'", &out) != 0) return "md5sum failed";
  return out.substr(0, 32);
}

void WriteGenerated(const fs::path& p, int64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::vector<char> buf(kMiB);
  for (int64_t off = 0; off < size; off += kMiB) {
    const int64_t n = std::min<int64_t>(kMiB, size - off);
    for (int64_t i = 0; i < n; ++i) buf[i] = test_backend::TestBackend::GeneratedByte(off + i);
    out.write(buf.data(), n);
  }
}

void WriteRandom(const fs::path& p, int64_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<uint32_t> buf(kMiB / 4);
  for (int64_t off = 0; off < size; off += kMiB) {
    for (auto& w : buf) w = gen();
    out.write(reinterpret_cast<const char*>(buf.data()), std::min<int64_t>(kMiB, size - off));
  }
}

// The stall limit of the slow-peer cases.
constexpr int64_t kSlowPeerStallLimitMs = 5000;

class TeemoTest : public test_support::StartedBackendFixture {
 protected:
  void SetUp() override {
    // Short callback periods; the kit's own stall limit, since a TLS
    // handshake of a sanitized build on a loaded machine can take seconds.
    // The slow-peer cases shorten it themselves.
    teemo::SetTimingForTesting(50, 100, 0);
    ASSERT_NO_FATAL_FAILURE(StartedBackendFixture::SetUp());
  }
  void TearDown() override { teemo::SetTimingForTesting(0, 0, 0); }

  fs::path Host(const std::string& name) const { return files_.path() / name; }
  std::string Target(const std::string& name) const {
    return platform::ToUtf8(platform::ToWindowsPath(Host(name)));
  }
  Result Fetch(const std::string& url, const std::string& name, int threads) {
    teemo::Teemo kit;
    kit.SetThreadNum(threads);
    return kit.Start(url, Target(name), {}, {}, {}).get();
  }
  std::set<std::string> RangesAsked(const std::string& path) const {
    std::set<std::string> ranges;
    for (const auto& r : backend_.RequestsTo(path)) ranges.insert(r.Header("Range").value_or("none"));
    return ranges;
  }

  test_support::TempDir files_{"files"};
};

TEST_F(TeemoTest, EightConnectionsFetchAWholeLargeFile) {
  backend_.AddGeneratedFile("/big.bin", 64 * kMiB);
  WriteGenerated(Host("expected.bin"), 64 * kMiB);
  std::atomic<int64_t> last_total{0}, last_done{0};
  teemo::Teemo kit;
  kit.SetThreadNum(8);
  Result from_callback = teemo::UNKNOWN_ERROR;
  const Result r = kit.Start(backend_.BaseUrl() + "/big.bin", Target("big.bin"),
                             [&](Result res) { from_callback = res; },
                             [&](int64_t total, int64_t done) {
                               last_total = total;
                               last_done = done;
                             },
                             {})
                       .get();
  ASSERT_EQ(r, teemo::SUCCESSED);
  EXPECT_EQ(from_callback, teemo::SUCCESSED);
  EXPECT_EQ(Md5Sum(Host("big.bin")), Md5Sum(Host("expected.bin")));
  // The probe plus at least eight segments, each asked once by its own Range.
  EXPECT_GE(RangesAsked("/big.bin").size(), 9u);
  EXPECT_EQ(last_total.load(), 64 * kMiB);
  EXPECT_FALSE(fs::exists(teemo::MetaFilePath(Host("big.bin"))));
  EXPECT_FALSE(fs::exists(teemo::IndexFilePath(Host("big.bin"))));
  EXPECT_EQ(kit.GetState(), teemo::DownloadState::kIdle);
}

// Dropped connections are asked again within the transfer; the kit must
// end with the whole file.
TEST_F(TeemoTest, SurvivesDrops) {
  backend_.AddGeneratedFile("/drop.bin", 4 * kMiB);
  backend_.SetFault("/drop.bin", Fault{Fault::Kind::kDropMidBody, 0, 3});
  ASSERT_EQ(Fetch(backend_.BaseUrl() + "/drop.bin", "drop.bin", 4), teemo::SUCCESSED);
  WriteGenerated(Host("expected.bin"), 4 * kMiB);
  EXPECT_EQ(Md5Sum(Host("drop.bin")), Md5Sum(Host("expected.bin")));
}

// A peer below the low-speed limit (silent, or trickling a few bytes) fails
// the transfer at the end of one window, without asking again within it:
// the caller paces its attempts, and the next start resumes.
TEST_F(TeemoTest, SlowPeerFailsTheTransferOnceAndTheNextStartResumes) {
  struct Case {
    const char* name;
    Fault fault;
    Result first;
  };
  const Case cases[] = {
      // The size probe meets the silence.
      {"silent", Fault{Fault::Kind::kStall, 60000, 1}, teemo::FETCH_FILE_INFO_FAILED},
      // 16 bytes every 200 ms, far below the limit.
      {"trickle", Fault{Fault::Kind::kSlowTrickle, 200, 2}, teemo::NETWORK_FAILED},
  };
  // A stall limit far below the faults' silence, and long enough for a
  // loaded machine's handshake, keeps the cases quick.
  teemo::SetTimingForTesting(50, 100, kSlowPeerStallLimitMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".bin";
    backend_.AddGeneratedFile(path, 2 * kMiB);
    backend_.SetFault(path, c.fault);
    teemo::Teemo kit;
    auto first = kit.Start(backend_.BaseUrl() + path, Target(c.name), {}, {}, {});
    // A failure limit only: a kit that keeps waiting fails here.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(first.get(), c.first);
    EXPECT_EQ(backend_.RequestsTo(path).size(), static_cast<size_t>(c.fault.times));
    ASSERT_EQ(kit.Start(backend_.BaseUrl() + path, Target(c.name), {}, {}, {}).get(), teemo::SUCCESSED);
    WriteGenerated(Host("expected.bin"), 2 * kMiB);
    EXPECT_EQ(Md5Sum(Host(c.name)), Md5Sum(Host("expected.bin")));
  }
}

// A server claiming more than the caller allows gets nothing written; the
// same file within the limit is fetched.
TEST_F(TeemoTest, FileLargerThanAllowedIsNotWritten) {
  backend_.AddGeneratedFile("/claims-more.bin", 64 * kMiB);
  teemo::Teemo kit;
  kit.SetMaxFileSize(5 * kMiB);
  EXPECT_EQ(kit.Start(backend_.BaseUrl() + "/claims-more.bin", Target("c"), {}, {}, {}).get(), teemo::FILE_TOO_LARGE);
  EXPECT_FALSE(fs::exists(Host("c")));
  EXPECT_FALSE(fs::exists(teemo::MetaFilePath(Host("c"))));
  EXPECT_EQ(backend_.RequestsTo("/claims-more.bin").size(), 1u) << "the probe only";
  kit.SetMaxFileSize(64 * kMiB);
  EXPECT_EQ(kit.Start(backend_.BaseUrl() + "/claims-more.bin", Target("c"), {}, {}, {}).get(), teemo::SUCCESSED);
  EXPECT_EQ(fs::file_size(Host("c")), static_cast<uintmax_t>(64 * kMiB));
}

// Only http and https, and never from https down to plain http.
TEST_F(TeemoTest, OnlyHttpAndHttpsAndNoDowngrade) {
  ASSERT_TRUE(backend_.StartPlainHttp());
  backend_.AddGeneratedFile("/plain.bin", kMiB);
  WriteGenerated(Host("local"), kMiB);
  backend_.AddRedirect("/to-http", backend_.PlainBaseUrl() + "/plain.bin");
  backend_.AddRedirect("/to-file", "file://" + Host("local").string());
  for (const std::string& url : {"file://" + Host("local").string(), backend_.BaseUrl() + "/to-http",
                                 backend_.BaseUrl() + "/to-file"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(Fetch(url, "d", 2), teemo::SUCCESSED);
    EXPECT_FALSE(fs::exists(Host("d")) && fs::file_size(Host("d")) > 0);
  }
  EXPECT_TRUE(backend_.RequestsTo("/plain.bin").empty()) << "nothing went over plain http";
}

// Once a hop was https no later hop is plain http (http -> https -> http),
// and a server that sends header lines without end ends the transfer at its
// first request: neither is asked again.
TEST_F(TeemoTest, DowngradeAndEndlessHeadEndTheTransfer) {
  ASSERT_TRUE(backend_.StartPlainHttp());
  backend_.AddGeneratedFile("/hop3.bin", kMiB);
  backend_.AddRedirect("/hop2", backend_.PlainBaseUrl() + "/hop3.bin");
  backend_.AddRedirect("/hop1", backend_.BaseUrl() + "/hop2");
  EXPECT_EQ(Fetch(backend_.PlainBaseUrl() + "/hop1", "d", 2), teemo::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(backend_.RequestsTo("/hop2").size(), 1u);
  EXPECT_TRUE(backend_.RequestsTo("/hop3.bin").empty()) << "nothing went back to plain http";

  test_backend::EndlessHeadServer server;
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(Fetch(server.Url("/endless.bin"), "e", 2), teemo::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(server.connections(), 1);
}

// Links planted at the target or at the resume files' temporary names are
// replaced, never written through.
TEST_F(TeemoTest, PlantedLinksAreNotFollowed) {
  backend_.AddGeneratedFile("/f.bin", 2 * kMiB);
  const fs::path elsewhere = files_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path target = Host("f.bin");
  for (const fs::path& at : {target, fs::path(teemo::MetaFilePath(target).string() + ".tmp"),
                             fs::path(teemo::IndexFilePath(target).string() + ".tmp")}) {
    fs::create_symlink(elsewhere / at.filename(), at);
  }
  ASSERT_EQ(Fetch(backend_.BaseUrl() + "/f.bin", "f.bin", 2), teemo::SUCCESSED);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::is_symlink(target));
  WriteGenerated(Host("expected.bin"), 2 * kMiB);
  EXPECT_EQ(Md5Sum(target), Md5Sum(Host("expected.bin")));
}

TEST_F(TeemoTest, WithoutRangeSupportOneStreamFetchesTheFile) {
  backend_.AddGeneratedFile("/plain.bin", 3 * kMiB);
  backend_.SetFault("/plain.bin", Fault{Fault::Kind::kNoRange, 0, -1});
  ASSERT_EQ(Fetch(backend_.BaseUrl() + "/plain.bin", "plain.bin", 8), teemo::SUCCESSED);
  WriteGenerated(Host("expected.bin"), 3 * kMiB);
  EXPECT_EQ(Md5Sum(Host("plain.bin")), Md5Sum(Host("expected.bin")));
  // The probe, then a single stream of the whole file.
  EXPECT_EQ(backend_.RequestsTo("/plain.bin").size(), 2u);
  EXPECT_FALSE(fs::exists(teemo::MetaFilePath(Host("plain.bin"))));
}

TEST_F(TeemoTest, ErrorStatusAndMissingLengthAreFileInfoFailures) {
  EXPECT_EQ(Fetch(backend_.BaseUrl() + "/missing.bin", "missing.bin", 4), teemo::FETCH_FILE_INFO_FAILED);
  backend_.AddFile("/busy.bin", "data");
  backend_.SetFault("/busy.bin", Fault{Fault::Kind::kStatus500, 0, 1});
  EXPECT_EQ(Fetch(backend_.BaseUrl() + "/busy.bin", "busy.bin", 4), teemo::FETCH_FILE_INFO_FAILED);

  // A server that neither honours Range nor announces a length.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread server([listener] {
    const int s = ::accept(listener, nullptr, nullptr);
    if (s < 0) return;
    char buf[4096];
    (void)!::read(s, buf, sizeof buf);
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsome bytes of unknown length";
    (void)!::write(s, answer.data(), answer.size());
    ::close(s);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/stream";
  EXPECT_EQ(Fetch(url, "stream.bin", 4), teemo::FETCH_FILE_INFO_FAILED);
  server.join();
  ::close(listener);
}

TEST_F(TeemoTest, EmptyRemoteFileIsAnEmptySuccess) {
  backend_.AddFile("/empty.bin", "");
  ASSERT_EQ(Fetch(backend_.BaseUrl() + "/empty.bin", "empty.bin", 4), teemo::SUCCESSED);
  EXPECT_EQ(fs::file_size(Host("empty.bin")), 0u);
}

// A callback that throws is the caller's fault: the kit logs it, still
// delivers the result and takes the next transfer.
TEST_F(TeemoTest, ThrowingCallbacksNeitherLoseTheResultNorStopTheKit) {
  backend_.AddGeneratedFile("/data.bin", 4 * kMiB);
  teemo::Teemo kit;
  const std::string url = backend_.BaseUrl() + "/data.bin";
  EXPECT_EQ(kit.Start(url, Target("first.bin"), [](Result) { throw std::runtime_error("result callback fails"); },
                      [](int64_t, int64_t) { throw std::runtime_error("progress callback fails"); }, {})
                .get(),
            teemo::SUCCESSED);
  EXPECT_EQ(kit.Start(url, Target("second.bin"), {}, {}, {}).get(), teemo::SUCCESSED);
  EXPECT_EQ(fs::file_size(Host("second.bin")), 4 * kMiB);
  EXPECT_EQ(kit.GetState(), teemo::DownloadState::kIdle);
}

// Stop, pause and resume from inside the kit's own callbacks.
TEST_F(TeemoTest, PauseResumeAndStopFromCallbacks) {
  constexpr int kProgressCallsWhilePaused = 7;
  teemo_test::NginxServer nginx("1m");
  ASSERT_TRUE(nginx.Start());
  WriteRandom(nginx.WebRoot() / "slow.bin", 32 * kMiB, 7);
  teemo::Teemo kit;
  kit.SetThreadNum(2);
  std::atomic<bool> paused_seen{false}, speed_while_paused{false};
  // Each step waits for the event it needs, not for a call number: the pause
  // once bytes have arrived; the resume after some progress calls while
  // paused (the pause spans several speed periods); the stop once bytes
  // arrive again.
  enum class Step { kRunning, kPaused, kResumed, kStopped };
  Step step = Step::kRunning;  // the notifier thread's only
  int calls_while_paused = 0;
  int64_t done_at_resume = 0;
  auto future = kit.Start(
      nginx.Url("slow.bin"), Target("slow.bin"), {},
      [&](int64_t, int64_t done) {
        switch (step) {
          case Step::kRunning:
            if (done > 0) {
              kit.Pause();
              step = Step::kPaused;
            }
            break;
          case Step::kPaused:
            if (++calls_while_paused < kProgressCallsWhilePaused) break;
            paused_seen = kit.GetState() == teemo::DownloadState::kPaused;
            done_at_resume = done;
            kit.Resume();
            step = Step::kResumed;
            break;
          case Step::kResumed:
            if (done > done_at_resume) {
              kit.Stop();
              step = Step::kStopped;
            }
            break;
          case Step::kStopped:
            break;
        }
      },
      [&](int64_t) {
        if (kit.GetState() == teemo::DownloadState::kPaused) speed_while_paused = true;
      });
  // A failure limit only: steps that never reach the stop fail here.
  const bool ended = future.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!ended) kit.Stop();
  EXPECT_TRUE(ended) << "the callbacks never stopped the transfer";
  EXPECT_EQ(future.get(), teemo::CANCELED);
  EXPECT_TRUE(paused_seen.load());
  EXPECT_FALSE(speed_while_paused.load());
  // What arrived is kept for the next start.
  const auto state = teemo::LoadResumeState(Host("slow.bin"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->validators.size, 32 * kMiB);
}

TEST_F(TeemoTest, NginxServesALargeFileToEightConnections) {
  teemo_test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start());
  WriteRandom(nginx.WebRoot() / "big.bin", 64 * kMiB, 1);
  ASSERT_EQ(Fetch(nginx.Url("big.bin"), "big.bin", 8), teemo::SUCCESSED);
  EXPECT_EQ(Md5Sum(Host("big.bin")), Md5Sum(nginx.WebRoot() / "big.bin"));
  // Every byte served once (plus the one-byte probe).
  EXPECT_EQ(nginx.BodyBytesFor(""), 64 * kMiB + 1);
}

// A process killed with SIGKILL mid-download: the next start fetches exactly
// what the saved index does not mark as done.
TEST_F(TeemoTest, KilledProcessResumesWithOnlyTheMissingBytes) {
  teemo_test::NginxServer nginx("2m");
  ASSERT_TRUE(nginx.Start());
  const int64_t size = 24 * kMiB;
  WriteRandom(nginx.WebRoot() / "resume.bin", size, 3);
  const std::string url = nginx.Url("resume.bin");
  const std::string target = Target("resume.bin");
  test_support::ChildProcess child(PELRIN_TEEMO_FETCH_CHILD, {url, target, "4"});
  ASSERT_TRUE(child.started());
  const auto done_in_index = [&]() -> int64_t {
    const auto st = teemo::LoadResumeState(Host("resume.bin"));
    int64_t done = 0;
    if (st) {
      for (const auto& s : st->segments) done += s.done;
    }
    return done;
  };
  ASSERT_TRUE(test_support::WaitFor([&] { return done_in_index() > 2 * kMiB; }, std::chrono::seconds(60)));
  child.Kill();
  const int64_t saved = done_in_index();
  ASSERT_LT(saved, size);
  // nginx logs the killed child's requests whenever it notices their
  // connections closed; the second run marks its own by a query string.
  ASSERT_EQ(Fetch(url + "?run=2", "resume.bin", 4), teemo::SUCCESSED);
  EXPECT_EQ(Md5Sum(Host("resume.bin")), Md5Sum(nginx.WebRoot() / "resume.bin"));
  EXPECT_EQ(nginx.BodyBytesFor("run=2"), size - saved + 1);
}

TEST_F(TeemoTest, FileChangedOnTheServerRestartsFromZero) {
  teemo_test::NginxServer nginx("2m");
  ASSERT_TRUE(nginx.Start());
  const int64_t size = 8 * kMiB;
  WriteRandom(nginx.WebRoot() / "changing.bin", size, 4);
  {
    teemo::Teemo kit;
    kit.SetThreadNum(2);
    auto f = kit.Start(nginx.Url("changing.bin"), Target("changing.bin"), {},
                       [&](int64_t, int64_t done) {
                         if (done > kMiB) kit.Stop();
                       },
                       {});
    ASSERT_EQ(f.get(), teemo::CANCELED);
  }
  ASSERT_TRUE(teemo::LoadResumeState(Host("changing.bin")).has_value());
  // Same size, new content and a new modification time (so a new ETag).
  WriteRandom(nginx.WebRoot() / "changing.bin", size, 5);
  const auto later = fs::last_write_time(nginx.WebRoot() / "changing.bin") + std::chrono::hours(1);
  fs::last_write_time(nginx.WebRoot() / "changing.bin", later);
  ASSERT_EQ(Fetch(nginx.Url("changing.bin?run=2"), "changing.bin", 2), teemo::SUCCESSED);
  EXPECT_EQ(Md5Sum(Host("changing.bin")), Md5Sum(nginx.WebRoot() / "changing.bin"));
  EXPECT_EQ(nginx.BodyBytesFor("run=2"), size + 1);
}

}  // namespace
