/*
 * Maps channel ids to factories that each make a new implementation, and keeps the process-wide
 * channel and state as function-local statics built once.
 */
#include "common/zorpa_vexo/vexo_channel.h"

#include <functional>
#include <unordered_map>

namespace sdk_channel {
namespace {

using Factory = std::function<std::shared_ptr<VexoChannelInterface>()>;

template <typename Tag>
std::pair<const std::string, Factory> Row() {
  // Each row pairs a tag's id with a factory that makes a new instance on every call.
  return {Tag::kId, [] { return std::make_shared<VexoChannelInterfaceImpl<Tag>>(); }};
}

const std::unordered_map<std::string, Factory>& Registry() {
  static const std::unordered_map<std::string, Factory> registry = {
      Row<VelmoraVexoChannel>(),
      Row<TarvikVexoChannel>(),
  };
  return registry;
}

// The program's channel is always the maker's.
constexpr const char* kProcessChannelId = VelmoraVexoChannel::kId;

}  // namespace

std::shared_ptr<VexoChannelInterface> VexoChannelInterface::createInterfaceFromId(const std::string& id) {
  const auto& registry = Registry();
  const auto it = registry.find(id);
  // An unknown id gives an empty pointer instead of throwing.
  return it == registry.end() ? nullptr : it->second();
}

const ChannelState& GetChannelState() {
  static const ChannelState state;
  return state;
}

VexoChannelInterface& GetChannelInterface() {
  static const std::shared_ptr<VexoChannelInterface> instance = [] {
    std::shared_ptr<VexoChannelInterface> made = VexoChannelInterface::createInterfaceFromId(kProcessChannelId);
    // Falls back to the maker's implementation, so the reference returned below is never to a null
    // object.
    if (!made) made = std::make_shared<VexoChannelInterfaceImpl<VelmoraVexoChannel>>();
    return made;
  }();
  return *instance;
}

}  // namespace sdk_channel
