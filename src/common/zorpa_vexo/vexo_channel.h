#pragma once
// The distribution channel the program belongs to: the maker's own channel
// or the partner firm's. Channel implementations are registered under text
// ids; the process uses one instance, made once from the maker's id, so in
// this program the process-wide channel is always the maker's (type 1).
//
// Threads: every function may be called from any thread. The registry and
// the process-wide instance are made under one-time initialisation and only
// read afterwards; the implementations hold no state. Nothing here fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sdk_channel {

struct ChannelInfo {
  std::int32_t channel_type = 0;  // 1: the maker's channel, 0: the partner's
  std::string channel_text;       // ChannelState's channel text ("" here)
};

class VexoChannelInterface {
 public:
  [[nodiscard]] virtual ChannelInfo GetChannelInfo() = 0;
  [[nodiscard]] virtual std::string GetChannelName() = 0;

  // A new implementation registered under `id` (exact, case-sensitive
  // match), or an empty pointer for an unknown id.
  [[nodiscard]] static std::shared_ptr<VexoChannelInterface> createInterfaceFromId(const std::string& id);

 protected:
  // Instances are owned by shared pointers made for the concrete type,
  // which destroy them; nobody deletes through the interface.
  ~VexoChannelInterface() = default;
};

// Tags of the implementations; each names the registry id, the channel type
// and the channel name of its channel.
struct VelmoraVexoChannel {
  static constexpr const char* kId = "Velmora";
  static constexpr std::int32_t kChannelType = 1;
  static constexpr const char* kName = "Velmora";
};
struct TarvikVexoChannel {
  static constexpr const char* kId = "Tarvik";
  static constexpr std::int32_t kChannelType = 0;
  static constexpr const char* kName = "Tarvik";
};

// Channel settings of the process, made at start-up with their defaults and
// never changed afterwards.
struct ChannelState {
  std::optional<std::string> channel_text = std::string();
};
// The process-wide record; valid until exit.
[[nodiscard]] const ChannelState& GetChannelState();

template <typename Tag>
class VexoChannelInterfaceImpl final : public VexoChannelInterface {
 public:
  ChannelInfo GetChannelInfo() override {
    ChannelInfo info;
    info.channel_type = Tag::kChannelType;
    const ChannelState& state = GetChannelState();
    if (state.channel_text.has_value()) info.channel_text = *state.channel_text;
    return info;
  }
  std::string GetChannelName() override { return Tag::kName; }
};

// The process-wide channel: the maker's, made on the first call (concurrent
// first callers wait for it). Valid until exit.
[[nodiscard]] VexoChannelInterface& GetChannelInterface();

}  // namespace sdk_channel
