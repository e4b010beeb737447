// One-way latency and throughput of the shared-memory channel between two
// processes, side by side with a Unix-domain stream socket in the same run.
//
// The benchmark re-runs itself as the receiving peer. Latency: every message
// carries its send time (CLOCK_MONOTONIC); the peer records arrival minus
// send time and acknowledges, so each message meets an idle receiver; the
// peer's median and p99 come back as counters. Throughput: batches of
// messages sent back to back, one acknowledgement per batch.
//
// Both links are used alike: a receiver first polls (one try, then a number
// of tries each after giving up the processor, as the channel does) and only
// then blocks, and every received byte is read (folded into a checksum), so
// neither side is charged for work the other skips.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/shm_channel.h"

extern char** environ;

namespace {

constexpr std::uint64_t kWaitMs = 10000;
constexpr int kBatch = 256;
// Tries after a yield before the socket's receiver blocks, as many as the
// shared-memory channel's receiver makes.
constexpr int kYieldTries = 32;

// Reads every byte of a received message.
std::uint64_t Fold(const std::uint8_t* data, std::size_t size) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    sum ^= word;
  }
  for (; i < size; ++i) sum ^= data[i];
  return sum;
}

// Keeps the checksums alive, so the reads cannot be left out.
volatile std::uint64_t g_fold_sink = 0;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A one-directional pair of message pipes between this process and the peer.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool Send(const std::uint8_t* data, std::size_t size) = 0;
  // Receives one message; gives its size and its first 16 bytes.
  virtual bool Receive(std::size_t* size, std::uint64_t head[2]) = 0;
};

class ShmLink : public Link {
 public:
  ShmLink(const std::string& out, const std::string& in)
      : out_(ipc::ShmChannel::Open(out, false)), in_(ipc::ShmChannel::Open(in, false)) {
    in_->Connect(true);
    out_->Connect(false);
  }
  bool Send(const std::uint8_t* data, std::size_t size) override {
    return out_->Send(data, size, kWaitMs);
  }
  bool Receive(std::size_t* size, std::uint64_t head[2]) override {
    ipc::ShmBuffer b = in_->Receive(kWaitMs);
    if (b.empty()) return false;
    *size = b.size();
    head[0] = head[1] = 0;
    std::memcpy(head, b.data(), std::min<std::size_t>(16, b.size()));
    g_fold_sink = g_fold_sink ^ Fold(b.data(), b.size());
    return true;
  }

 private:
  std::unique_ptr<ipc::ShmChannel> out_, in_;
};

class SocketLink : public Link {
 public:
  explicit SocketLink(int fd) : fd_(fd), buffer_(1 << 20) {}
  ~SocketLink() override { close(fd_); }
  bool Send(const std::uint8_t* data, std::size_t size) override {
    // Length-prefixed frames on the stream, one write each.
    const auto len = static_cast<std::uint32_t>(size);
    frame_.resize(4 + size);
    std::memcpy(frame_.data(), &len, 4);
    std::memcpy(frame_.data() + 4, data, size);
    return WriteAll(frame_.data(), frame_.size());
  }
  bool Receive(std::size_t* size, std::uint64_t head[2]) override {
    std::uint32_t len = 0;
    if (!ReadAll(&len, 4) || len > buffer_.size() || !ReadAll(buffer_.data(), len)) return false;
    *size = len;
    head[0] = head[1] = 0;
    std::memcpy(head, buffer_.data(), std::min<std::size_t>(16, len));
    g_fold_sink = g_fold_sink ^ Fold(buffer_.data(), len);
    return true;
  }

 private:
  bool WriteAll(const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
      ssize_t w = write(fd_, c, n);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool ReadAll(void* p, std::size_t n) {
    auto* c = static_cast<std::uint8_t*>(p);
    while (n > 0) {
      ssize_t r = ReadPolling(c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Poll, then block: one try, kYieldTries tries after a yield, then a
  // blocking read.
  ssize_t ReadPolling(std::uint8_t* c, std::size_t n) {
    for (int i = 0; i <= kYieldTries; ++i) {
      if (i > 0) sched_yield();
      const ssize_t r = recv(fd_, c, n, MSG_DONTWAIT);
      if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    }
    return read(fd_, c, n);
  }
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> frame_;
};

// The receiving peer: "--peer <lat|tput> <shm|uds> <size> <name-or-fd>".
int RunPeer(char** argv) {
  const bool latency = std::strcmp(argv[2], "lat") == 0;
  const bool shm = std::strcmp(argv[3], "shm") == 0;
  const std::size_t size = std::strtoul(argv[4], nullptr, 10);
  std::unique_ptr<Link> link;
  if (shm) {
    link = std::make_unique<ShmLink>(std::string(argv[5]) + "_up", std::string(argv[5]) + "_down");
  } else {
    link = std::make_unique<SocketLink>(std::atoi(argv[5]));
  }
  std::uint64_t ack = 1;
  if (!link->Send(reinterpret_cast<std::uint8_t*>(&ack), 8)) return 1;  // ready
  std::vector<std::uint64_t> latencies;
  int in_batch = 0;
  for (;;) {
    std::size_t got = 0;
    std::uint64_t head[2];
    if (!link->Receive(&got, head)) return 1;
    const std::uint64_t now = NowNs();
    if (got == 1) break;
    if (got != size) return 1;
    if (latency) {
      latencies.push_back(now - head[0]);
      if (!link->Send(reinterpret_cast<std::uint8_t*>(&ack), 8)) return 1;
    } else if (++in_batch == kBatch) {
      in_batch = 0;
      if (!link->Send(reinterpret_cast<std::uint8_t*>(&ack), 8)) return 1;
    }
  }
  std::uint64_t stats[2] = {0, 0};
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    stats[0] = latencies[latencies.size() / 2];
    stats[1] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  link->Send(reinterpret_cast<std::uint8_t*>(stats), sizeof stats);
  return 0;
}

std::string g_self;

struct Peer {
  pid_t pid = -1;
  std::unique_ptr<Link> link;
};

Peer StartPeer(bool latency, bool shm, std::size_t size) {
  static int serial = 0;
  Peer p;
  std::vector<std::string> args{g_self, "--peer", latency ? "lat" : "tput", shm ? "shm" : "uds",
                                std::to_string(size)};
  int fds[2] = {-1, -1};
  if (shm) {
    const std::string name = "bench" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    // Our receiving side must exist before the peer sends its first word.
    p.link = std::make_unique<ShmLink>(name + "_down", name + "_up");
    args.push_back(name);
  } else {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    args.push_back(std::to_string(fds[1]));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn(&p.pid, g_self.c_str(), nullptr, nullptr, argv.data(), environ);
  if (!shm) {
    close(fds[1]);
    p.link = std::make_unique<SocketLink>(fds[0]);
  }
  // Wait for the peer's first word; the shm peer's receiver is connected
  // by then.
  std::size_t got;
  std::uint64_t head[2];
  if (!p.link->Receive(&got, head)) p.link.reset();
  return p;
}

bool StopPeer(Peer& p, std::uint64_t stats[2]) {
  const std::uint8_t stop = 0;
  bool ok = p.link && p.link->Send(&stop, 1);
  if (ok) {
    std::size_t got;
    ok = p.link->Receive(&got, stats);
  }
  p.link.reset();
  int status = 0;
  waitpid(p.pid, &status, 0);
  return ok;
}

void BM_OneWayLatency(benchmark::State& state) {
  const bool shm = state.range(0) == 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  Peer peer = StartPeer(true, shm, size);
  if (!peer.link) {
    state.SkipWithError("peer did not start");
    return;
  }
  std::vector<std::uint8_t> msg(size, 0x5a);
  std::size_t got;
  std::uint64_t head[2];
  for (auto _ : state) {
    const std::uint64_t t = NowNs();
    std::memcpy(msg.data(), &t, 8);
    if (!peer.link->Send(msg.data(), size) || !peer.link->Receive(&got, head)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  std::uint64_t stats[2] = {0, 0};
  StopPeer(peer, stats);
  state.counters["median_ns"] = static_cast<double>(stats[0]);
  state.counters["p99_ns"] = static_cast<double>(stats[1]);
  state.SetLabel(shm ? "shm channel" : "unix socket");
}

void BM_Throughput(benchmark::State& state) {
  const bool shm = state.range(0) == 0;
  const auto size = static_cast<std::size_t>(state.range(1));
  Peer peer = StartPeer(false, shm, size);
  if (!peer.link) {
    state.SkipWithError("peer did not start");
    return;
  }
  std::vector<std::uint8_t> msg(size, 0x5a);
  std::size_t got;
  std::uint64_t head[2];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!peer.link->Send(msg.data(), size)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    if (!peer.link->Receive(&got, head)) {
      state.SkipWithError("no acknowledgement");
      break;
    }
  }
  std::uint64_t stats[2];
  StopPeer(peer, stats);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch *
                          static_cast<std::int64_t>(size));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  state.SetLabel(shm ? "shm channel" : "unix socket");
}

BENCHMARK(BM_OneWayLatency)
    ->ArgNames({"socket", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 65536}})
    ->Iterations(20000)
    ->UseRealTime();
BENCHMARK(BM_Throughput)
    ->ArgNames({"socket", "bytes"})
    ->ArgsProduct({{0, 1}, {64, 65536}})
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--peer") == 0) return RunPeer(argv);
  g_self = std::filesystem::canonical("/proc/self/exe").string();
  // Never the real environment: a private root unless one is given.
  std::string root;
  if (std::getenv("PELRIN_WINROOT") == nullptr) {
    char tmpl[] = "/tmp/pelrin-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    root = tmpl;
    setenv("PELRIN_WINROOT", root.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!root.empty()) std::filesystem::remove_all(root);
  return 0;
}
