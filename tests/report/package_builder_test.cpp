/*
 * Tests the path from event parameters to a framed, encrypted request and back. EscapeParamValue
 * and GetEventTime prepare values, BuildRequestPackage and SerializeRequestPackage produce the
 * plain package, and EncodeEventPackage wraps it into a length-prefixed frame that the test
 * collector's DecodeFrame opens with the matching private key. The fixture stores a configuration
 * carrying the app key before each case and resets the process-wide configuration and session keys
 * afterwards, so each case makes its own keys. Replies are checked with bytes from the collector's
 * own encoder, and two cases go further: they exchange frames over loopback TCP, and they decode a
 * frame with openssl and gzip through a shell script.
 */
#include "report/package_builder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "report/hex.h"
#include "report/package_crypto.h"
#include "report/virelo_client.h"
#include "support/temp_dir.h"
#include "test_backend/collector.h"

namespace report {
namespace {

using test_hex::Hex;
using test_hex::Unhex;

// The private half of the pair the frames are encrypted for; Decode, the collector and the decode
// script all need it.
const std::string kPrivateKeyFile =
    std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem";
constexpr char kAppKey[] = "K7BR5PG6WGU0MJ2V";

class PackageBuilder : public ::testing::Test {
 protected:
  // The stored configuration supplies the app key that every package carries, which
  // FrameLayoutAndAttributes reads back after decoding.
  void SetUp() override {
    VireloConfig config;
    config.app_key = kAppKey;
    StoreVireloConfig(config);
    private_key_ = test_support::ReadFile(kPrivateKeyFile);
    // Without the key every Decode would fail, so the case stops here instead.
    ASSERT_FALSE(private_key_.empty());
  }
  // The configuration and the session keys are the process's: the next
  // case starts without them, as in a process of its own.
  void TearDown() override { EXPECT_TRUE(VireloClient::ResetForTesting()); }

  // On failure this records a non-fatal failure with the collector's error text and returns an
  // empty request, so the caller's field checks fail rather than touch a missing value.
  test_backend::CollectedRequest Decode(const std::string& frame) {
    std::string error;
    auto request = test_backend::Collector::DecodeFrame(frame, private_key_, &error);
    EXPECT_TRUE(request) << error;
    return request.value_or(test_backend::CollectedRequest{});
  }

  std::string private_key_;
};

// Milliseconds since the epoch, the same scale as event_time; GetEventTime's clock fallback must
// fall between two of these readings.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The table shows the rules: '&', '=', '+' and '|' become percent escapes, CR and LF each become a
// space, an existing '%' and multi-byte UTF-8 pass unchanged, and an embedded NUL ends the value.
TEST(EscapeParamValue, Table) {
  struct Case {
    std::string value, sent;
  };
  const Case cases[] = {
      {"a&b=c+d|e\r\n", "a%26b%3Dc%2Bd%7Ce  "},
      {"already %26", "already %26"},
      {"caf\xC3\xA9 100%", "caf\xC3\xA9 100%"},
      {std::string("cut\0here", 8), "cut"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeParamValue(c.value), c.sent) << c.value;
}

// Leading blanks and a sign are accepted, and parsing stops at the first non-digit, so "123abc"
// gives 123.
TEST(GetEventTime, ReadsTheParameterOrTakesTheClock) {
  EXPECT_EQ(GetEventTime({{"event_time", "1700000000123"}}), 1700000000123);
  EXPECT_EQ(GetEventTime({{"event_time", "  -42xyz"}}), -42);
  EXPECT_EQ(GetEventTime({{"event_time", "123abc"}}), 123);
  // No parameter, no digits, a number beyond int64 range, or a key that only starts with
  // "event_time" each fall back to the clock.
  for (const EventParams& params : {EventParams{}, EventParams{{"event_time", "abc"}},
                                    EventParams{{"event_time", "99999999999999999999"}},
                                    EventParams{{"event_timex", "5"}}}) {
    const int64_t before = NowMs();
    const int64_t got = GetEventTime(params);
    EXPECT_GE(got, before);
    EXPECT_LE(got, NowMs());
  }
}

// The hex is checked by position only: fixed bytes plus the 16 app key bytes (8 + 32 hex digits)
// at the start, a fixed tail at the end, and the SDK version field somewhere between.
TEST_F(PackageBuilder, SerialisedRequestHasTheFixedHeaderAndTail) {
  const auto request = BuildRequestPackage("env_status", {{"state", "1"}});
  ASSERT_TRUE(request);
  const auto plain = SerializeRequestPackage(*request);
  ASSERT_TRUE(plain);
  const std::string hex = Hex(plain->view());
  EXPECT_EQ(hex.substr(0, 8 + 32), "00021610" + Hex(kAppKey));
  const std::string t = "5600680C760086009600A60377696E";
  EXPECT_EQ(hex.substr(hex.size() - t.size()), t);
  EXPECT_NE(hex.find("3607" + Hex("1.1.2.4") + "490001"), std::string::npos);
}

// The first two bytes are the big-endian length of the whole frame including themselves, and the
// frame ends in CRLF; the size check keeps the substr calls in range.
TEST_F(PackageBuilder, FrameLayoutAndAttributes) {
  std::string frame;
  ASSERT_TRUE(EncodeEventPackage("env_status", {{"state", "1"}}, frame));
  ASSERT_GE(frame.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]) << 8 | static_cast<uint8_t>(frame[1]), static_cast<int>(frame.size()));
  EXPECT_EQ(frame.substr(frame.size() - 2), "\r\n");
  EXPECT_EQ(Hex(frame.substr(2, 3)), "080007");

  const auto request = Decode(frame);
  // Compared as a vector, so the order of attributes matters as well as their values; vir_key must
  // be the process's wrapped session key.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"},
      {"vir_key", GetSessionKeys().wrapped_key}, {"kel_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  EXPECT_EQ(request.attributes, expected);
  EXPECT_EQ(request.session_key, GetSessionKeys().session_key);
  EXPECT_EQ(request.kind, 2);
  EXPECT_EQ(request.app_key, kAppKey);
  EXPECT_EQ(request.sdk_version, "1.1.2.4");
  EXPECT_EQ(request.platform, "win");
}

// The event code is cut at its NUL to "page", and the parameters arrive sorted bytewise ("Upper"
// before "a key" before "event_time"), with values escaped.
TEST_F(PackageBuilder, EventReachesTheCollectorAsSent) {
  std::string frame;
  const EventParams params = {{"zeta", "last"}, {"a key", "a&b=c+d|e\r\n"}, {"Upper", "1"},
                              {"event_time", "1099511627776"}};
  ASSERT_TRUE(EncodeEventPackage(std::string("page\0ignored", 12), params, frame));
  const auto request = Decode(frame);
  ASSERT_EQ(request.events.size(), 1u);
  const auto& event = request.events[0];
  EXPECT_EQ(event.event_code, "page");
  // 1099511627776 is 2^40: the parameter sets the event's time field and is still sent as a
  // parameter.
  EXPECT_EQ(event.event_time, int64_t{1} << 40);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Upper", "1"}, {"a key", "a%26b%3Dc%2Bd%7Ce  "}, {"event_time", "1099511627776"}, {"zeta", "last"}};
  EXPECT_EQ(event.params, sent);
}

// Four threads encode 25 events each at the same time; each thread appends only to its own vector,
// so the vectors need no lock.
TEST_F(PackageBuilder, ThreadsEncodeAtOnce) {
  constexpr int kThreads = 4, kEvents = 25;
  std::vector<std::vector<std::string>> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        std::string frame;
        if (EncodeEventPackage("e" + std::to_string(t), {{"i", std::to_string(i)}}, frame)) {
          frames[t].push_back(frame);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // All 25 encodes must have succeeded before the frames are indexed by i.
    ASSERT_EQ(frames[t].size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      const auto request = Decode(frames[t][i]);
      ASSERT_EQ(request.events.size(), 1u);
      EXPECT_EQ(request.events[0].event_code, "e" + std::to_string(t));
      EXPECT_EQ(request.events[0].params.at(0).second, std::to_string(i));
    }
  }
}

// A refused encode returns false and must leave the output string exactly as it was.
TEST_F(PackageBuilder, RefusedEventsLeaveTheOutputAlone) {
  std::string out = "before";
  EXPECT_FALSE(EncodeEventPackage("", {{"k", "v"}}, out));
  EXPECT_EQ(out, "before");

  // A value gzip cannot shrink below the 16-bit length field.
  std::mt19937 random(7);
  std::string noise;
  // Each of the 120000 characters is one of 64 symbols and carries 6 bits, so about 90000 bytes
  // survive gzip, beyond what a 16-bit frame length can hold; the fixed seed keeps the data the
  // same on every run.
  for (int i = 0; i < 120000; ++i) noise.push_back(static_cast<char>('0' + random() % 64));
  EXPECT_FALSE(EncodeEventPackage("big", {{"noise", noise}}, out));
  EXPECT_EQ(out, "before");
  // Just below the limit still goes out.
  ASSERT_TRUE(EncodeEventPackage("big", {{"noise", noise.substr(0, 40000)}}, out));
  EXPECT_LE(out.size(), kMaxFrameBytes);
}

// Replies are encrypted with this process's session key; verdict replies must decode with their
// result, including -1 and a value above 255, while no-detail and garbage replies pass the socket
// layer but give no verdict.
TEST_F(PackageBuilder, RepliesFromTheCollectorsEncoder) {
  const std::string& key = GetSessionKeys().session_key;
  struct Case {
    test_backend::ReplyMode mode;
    int32_t result;
    bool decoded;
  };
  const Case cases[] = {{test_backend::ReplyMode::kVerdict, 0, true},
                        {test_backend::ReplyMode::kVerdict, -1, true},
                        {test_backend::ReplyMode::kVerdict, 300, true},
                        {test_backend::ReplyMode::kNoDetail, 0, false},
                        {test_backend::ReplyMode::kGarbage, 0, false}};
  for (const auto& c : cases) {
    const std::string reply = test_backend::Collector::BuildReply(key, c.mode, c.result);
    const auto socket = DecodeSocketResponse(reply);
    ASSERT_TRUE(socket);
    const auto verdict = DecodeResponsePackage(socket->body);
    ASSERT_EQ(static_cast<bool>(verdict), c.decoded) << static_cast<int>(c.mode);
    if (verdict) {
      EXPECT_EQ(verdict->result, c.result);
    }
  }
  // Three bytes are too short to be a reply.
  EXPECT_FALSE(DecodeSocketResponse(std::string("\x00\x03\r", 3)));
  // The length prefix of 6 matches the bytes that follow, yet a reply without its body field is
  // refused.
  EXPECT_FALSE(DecodeSocketResponse(Unhex("0006 0C 18") + "\r\n"));  // no body
}

// A minimal uploader: one connection, frames out, replies in.
class Connection {
 public:
  // The 30-second receive timeout makes a missing reply fail recv instead of hanging the test;
  // connected_ records only whether connect succeeded.
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }

  // A short send counts as failure, and MSG_NOSIGNAL turns a closed peer into an error return
  // instead of SIGPIPE. The reply's two-byte big-endian length counts itself, so 0x0012 means 16
  // more bytes are read; anything under 4 is refused. An empty result means any failure.
  std::string Exchange(const std::string& frame) {
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return {};
    std::string reply(2, '\0');
    if (!Read(reply.data(), 2)) return {};
    const size_t length = static_cast<uint8_t>(reply[0]) << 8 | static_cast<uint8_t>(reply[1]);
    if (length < 4) return {};
    reply.resize(length);
    return Read(reply.data() + 2, length - 2) ? reply : std::string();
  }

 private:
  // recv may return fewer bytes than asked, so this loops; 0 (peer closed) or an error, including
  // the timeout, ends with false.
  bool Read(char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// One connection carries both frames, and SetResult chooses the verdict of the collector's next
// reply.
TEST_F(PackageBuilder, UploadToTheCollectorOverTcp) {
  test_backend::Collector collector(private_key_);
  ASSERT_TRUE(collector.Start());
  Connection connection(collector.port());
  ASSERT_TRUE(connection.connected());

  for (int32_t result : {0, -1}) {
    collector.SetResult(result);
    std::string frame;
    ASSERT_TRUE(EncodeEventPackage("installer_stage", {{"stage", std::to_string(result)}}, frame));
    const std::string reply = connection.Exchange(frame);
    ASSERT_FALSE(reply.empty());
    const auto socket = DecodeSocketResponse(reply);
    ASSERT_TRUE(socket);
    const auto verdict = DecodeResponsePackage(socket->body);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->result, result);
  }
  // The collector keeps every request it decoded, in arrival order.
  const auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].events.at(0).event_code, "installer_stage");
  EXPECT_EQ(requests[1].events.at(0).params.at(0).second, "-1");
  // One session key for the whole process.
  EXPECT_EQ(requests[0].attributes, requests[1].attributes);
  EXPECT_EQ(requests[0].session_key, GetSessionKeys().session_key);
  EXPECT_TRUE(collector.Errors().empty());
}

// The script decrypts the frame with openssl, gunzips it, prints the attributes as key=value lines
// and writes the plain package to a file; that package is then parsed with the library's own
// readers.
TEST_F(PackageBuilder, OpensslAndGzipDecodeAWholeFrame) {
  std::string frame;
  ASSERT_TRUE(EncodeEventPackage("env_status", {{"event_time", "1099511627776"}, {"vt", "1&2"}}, frame));
  test_support::TempDir dir;
  test_support::WriteFile(dir.path() / "frame", frame);
  std::string attributes;
  const int rc = test_support::RunCommand("bash '" PELRIN_SOURCE_DIR "/tests/report/decode_frame.sh' '" +
                                              (dir.path() / "frame").string() + "' '" + kPrivateKeyFile + "' '" +
                                              (dir.path() / "plain").string() + "'",
                                          &attributes);
  // On failure the captured output is printed to show where the script stopped.
  ASSERT_EQ(rc, 0) << attributes;
  EXPECT_NE(attributes.find("vir_key=" + GetSessionKeys().wrapped_key + "\n"), std::string::npos);
  EXPECT_NE(attributes.find("cmd=request_v2\n"), std::string::npos);

  // Events are kept as raw element bytes inside the request, so each needs a reader of its own.
  TagReader reader;
  ASSERT_EQ(reader.SetBuffer(test_support::ReadFile(dir.path() / "plain")), kKelOk);
  common::RequestPackage request;
  ASSERT_EQ(request.ReadFrom(reader), kKelOk) << reader.error_text();
  EXPECT_EQ(request.app_key.view(), kAppKey);
  ASSERT_EQ(request.events.count(), 1u);
  TagReader event_reader;
  ASSERT_EQ(event_reader.SetBuffer(request.events.element(0)), kKelOk);
  event::EventRecord event;
  ASSERT_EQ(ReadStruct(event_reader, event, 0, true), kKelOk);
  EXPECT_EQ(event.event_code.view(), "env_status");
  EXPECT_EQ(event.event_time, int64_t{1} << 40);
  ASSERT_EQ(event.params.size(), 2u);
  // ReadMap keeps each value as its complete field.
  EXPECT_EQ(event.params.values().element(1), Unhex("1605") + "1%262");
}

}  // namespace
}  // namespace report
