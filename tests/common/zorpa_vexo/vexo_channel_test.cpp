/*
 * Checks the channel registry and the process-wide channel. The registry builds a fresh channel
 * only for an identifier that matches a known name exactly, and the process-wide accessor gives
 * the same instance to every thread, even when first called concurrently.
 */
#include "common/zorpa_vexo/vexo_channel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace sdk_channel {
namespace {

TEST(ChannelRegistry, IdsMatchExactlyAndChooseTheChannel) {
  struct Case {
    const char* id;
    bool known;
    std::int32_t type;
    const char* name;
  };
  // Matching is case-sensitive and does not trim, so a different case, an empty string or a
  // trailing space all yield no channel.
  const Case cases[] = {
      {"Velmora", true, 1, "Velmora"}, {"Tarvik", true, 0, "Tarvik"}, {"velmora", false, 0, ""},
      {"TARVIK", false, 0, ""},        {"", false, 0, ""},             {"Velmora ", false, 0, ""},
  };
  for (const Case& c : cases) {
    const auto channel = VexoChannelInterface::createInterfaceFromId(c.id);
    ASSERT_EQ(channel != nullptr, c.known) << c.id;
    if (!channel) continue;
    const ChannelInfo info = channel->GetChannelInfo();
    EXPECT_EQ(info.channel_type, c.type) << c.id;
    EXPECT_EQ(info.channel_text, "") << c.id;
    EXPECT_EQ(channel->GetChannelName(), c.name);
  }
  // Every call makes an instance of its own.
  EXPECT_NE(VexoChannelInterface::createInterfaceFromId("Tarvik"),
            VexoChannelInterface::createInterfaceFromId("Tarvik"));
}

TEST(ProcessChannel, ConcurrentFirstCallsGetOneMakersInstance) {
  constexpr int kThreads = 8;
  std::vector<VexoChannelInterface*> seen(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and i is captured by value, so the threads share the
  // vector without writing the same element.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { seen[i] = &GetChannelInterface(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<VexoChannelInterface*>(seen.begin(), seen.end()).size(), 1u);
  // The process-wide channel is the one with channel type 1.
  EXPECT_EQ(seen[0]->GetChannelInfo().channel_type, 1);
  EXPECT_EQ(seen[0]->GetChannelInfo().channel_text, "");
  EXPECT_EQ(&GetChannelState(), &GetChannelState());
}

}  // namespace
}  // namespace sdk_channel
