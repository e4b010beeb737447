// Helper process of the shared-memory channel tests. Commands:
//   recv <name> <count> [wait ms]  connect as receiver, print each message's
//                         digest ("timeout" when none comes)
//   stall <name>          connect as receiver and never read
//   hold <name>           receive one message, keep its buffer, never read again
//   lock <name>           hold the message waiter's lock mutex of the channel
//   connect <name>        try to connect as receiver once
//   send <name> <size>... send messages of those sizes (seed = position)
//   stress-send <name>    send checksummed messages (tag = pid) until killed
//   stress-recv <name> <tag>  check every message; on the end marker print
//                         "stats <intact> <lost> <bad> <from tag>" and wait
// Each prints one line when it is ready, then the results.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "ipc/shm_channel.h"
#include "ipc/testing_settings.h"
#include "platform/sync.h"
#include "shm_test_message.h"

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  ipc::ApplyTestingSettings();
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  const std::string name = argv[2];
  if (cmd == "lock") {
    platform::KernelHandle m =
        platform::CreateMutexW(nullptr, false, platform::FromUtf8("_waiter_lock___RD_CONN__" + name));
    if (m == nullptr || platform::WaitForSingleObject(m, platform::INFINITE) != platform::WAIT_OBJECT_0) return 1;
    Say("locked");
    Forever();
  }
  auto channel = ipc::ShmChannel::Open(name, false);
  if (cmd == "connect") {
    Say(channel->Connect(true) ? "connect 1" : "connect 0");
    return 0;
  }
  if (cmd == "stress-send") {
    if (!channel->Connect(false)) return 1;
    Say("ready");
    const auto tag = static_cast<std::uint32_t>(getpid());
    std::mt19937 rng(tag);
    for (std::uint32_t seq = 0;; ++seq) {
      const unsigned pick = rng() % 10;
      std::size_t size = pick < 5    ? 24 + rng() % 41
                         : pick < 7  ? 65 + rng() % 952
                         : pick < 9  ? 1017 + rng() % 8000
                                     : 9000 + rng() % 61000;
      const auto msg = shm_test::StressMessage(tag, seq, size);
      if (!channel->Send(msg.data(), msg.size(), 500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (cmd == "send") {
    if (!channel->Connect(false)) return 1;
    Say("ready");
    for (int i = 3; i < argc; ++i) {
      auto bytes = shm_test::Pattern(std::strtoul(argv[i], nullptr, 10), i - 3);
      Say(channel->Send(bytes.data(), bytes.size(), 1000) ? "sent" : "not sent");
    }
    return 0;
  }
  if (!channel->Connect(true)) {
    Say("refused");
    return 1;
  }
  Say("connected");
  if (cmd == "stall") Forever();
  if (cmd == "hold") {
    ipc::ShmBuffer held = channel->Receive(10000);
    Say("holding " + std::to_string(held.size()));
    Forever();
  }
  if (cmd == "stress-recv" && argc == 4) {
    const auto end_tag = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    long intact = 0, lost = 0, bad = 0, from_end_tag = 0;
    std::map<std::uint32_t, std::uint32_t> last_seq;
    for (;;) {
      ipc::ShmBuffer b = channel->Receive(1000);
      if (b.empty()) continue;
      if (b.size() == 1 && b.data()[0] == 'E') break;
      std::uint32_t tag = 0, seq = 0;
      const std::string wrong = shm_test::CheckStressMessage(b.data(), b.size(), &tag, &seq);
      if (!wrong.empty()) {
        ++bad;
        Say("bad " + wrong);
        continue;
      }
      ++intact;
      if (tag == end_tag) ++from_end_tag;
      auto it = last_seq.find(tag);
      if (it != last_seq.end()) {
        const auto step = static_cast<std::int32_t>(seq - it->second);
        if (step <= 0) {
          ++bad;
          Say("bad order " + std::to_string(it->second) + " then " + std::to_string(seq));
        } else {
          lost += step - 1;
        }
      }
      last_seq[tag] = seq;
    }
    channel->Disconnect();  // lets go of every chunk hold
    Say("stats " + std::to_string(intact) + " " + std::to_string(lost) + " " +
        std::to_string(bad) + " " + std::to_string(from_end_tag));
    Forever();
  }
  if (cmd == "recv") {
    const long count = std::strtol(argv[3], nullptr, 10);
    const unsigned long wait_ms = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10000;
    for (long i = 0; i < count; ++i) {
      ipc::ShmBuffer b = channel->Receive(wait_ms);
      if (b.empty()) {
        Say("timeout");
        return 1;
      }
      Say(shm_test::Digest(b.data(), b.size()));
    }
    return 0;
  }
  return 2;
}
