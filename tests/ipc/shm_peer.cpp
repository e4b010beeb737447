// Helper process of the shared-memory channel tests. Commands:
//   recv <name> <count>   connect as receiver, print each message's digest
//   stall <name>          connect as receiver and never read
//   hold <name>           receive one message, keep its buffer, never read again
//   lock <name>           hold the message waiter's lock mutex of the channel
//   connect <name>        try to connect as receiver once
//   send <name> <size>... send messages of those sizes (seed = position)
// Each prints one line when it is ready, then the results.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/shm_channel.h"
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
  if (cmd == "recv") {
    const long count = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < count; ++i) {
      ipc::ShmBuffer b = channel->Receive(10000);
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
