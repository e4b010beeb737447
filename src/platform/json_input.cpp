/*
 * Parses outside JSON through nlohmann's parser with a callback that refuses nesting beyond
 * kMaxJsonDepth. The throwing forms let parse errors escape, and the discarding forms turn any
 * exception into a discarded value. ThrowJsonTypeError raises the library's type error for
 * JsonInteger.
 */
#include "platform/json_input.h"

#include <string>

namespace platform {
namespace {

// Refuses a container that would open below kMaxJsonDepth levels. `depth` is
// the number of containers already open around the new one.
bool LimitDepth(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
  // Example: a top-level array opens at depth 0, so 256 nested arrays are accepted and the 257th,
  // opening at depth 256, fails.
  if ((event == nlohmann::json::parse_event_t::object_start ||
       event == nlohmann::json::parse_event_t::array_start) &&
      depth >= kMaxJsonDepth) {
    throw nlohmann::json::parse_error::create(
        101, 0, "containers nest deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
  }
  // True keeps every value, so the callback does not change the parsed result.
  return true;
}

template <typename Input>
nlohmann::json ParseLimited(Input&& input) {
  return nlohmann::json::parse(std::forward<Input>(input), &LimitDepth);
}

template <typename Input>
nlohmann::json ParseLimitedOrDiscarded(Input&& input) noexcept {
  try {
    return ParseLimited(std::forward<Input>(input));
  } catch (...) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace

nlohmann::json ParseJson(std::string_view text) { return ParseLimited(text); }
nlohmann::json ParseJson(std::istream& in) { return ParseLimited(in); }

nlohmann::json ParseJsonOrDiscarded(std::string_view text) noexcept { return ParseLimitedOrDiscarded(text); }
nlohmann::json ParseJsonOrDiscarded(std::istream& in) noexcept { return ParseLimitedOrDiscarded(in); }

void ThrowJsonTypeError(const nlohmann::json& value, const char* expected) {
  throw nlohmann::json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

}  // namespace platform
