#pragma once
// Reading JSON that comes from outside the process: IPC packets, the command
// line, backend answers and files that other programs can write.
//
// The JSON library copies, compares and prints values recursively, so a text
// nested a few ten thousand levels deep would exhaust the stack long after
// parsing. ParseJson refuses such texts while parsing, with the library's own
// parse error, so every caller handles them like any other text that is not
// JSON. JsonInteger reads an integer field only when the value fits the
// field's type; anything else is the library's type error, the same one a
// value of the wrong kind raises.
//
// Stateless; any thread.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <istream>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace platform {

// Containers may nest this deep; one more level is a parse error.
inline constexpr int kMaxJsonDepth = 256;

// nlohmann::json::parse with exceptions on: throws nlohmann::json::parse_error
// for a text that is not JSON or nests deeper than kMaxJsonDepth.
[[nodiscard]] nlohmann::json ParseJson(std::string_view text);
[[nodiscard]] nlohmann::json ParseJson(std::istream& in);

// The same without exceptions: a discarded value (is_discarded()) where
// ParseJson would throw.
[[nodiscard]] nlohmann::json ParseJsonOrDiscarded(std::string_view text) noexcept;
[[nodiscard]] nlohmann::json ParseJsonOrDiscarded(std::istream& in) noexcept;

// Throws nlohmann::json::type_error 302 for `value`, which is no `expected`.
[[noreturn]] void ThrowJsonTypeError(const nlohmann::json& value, const char* expected);

// The integer `value` holds, as T: an integer number within T's range, or a
// floating number without fraction within that range. Booleans, strings,
// fractions and numbers T cannot hold throw nlohmann::json::type_error 302.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] T JsonInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get_ref<const nlohmann::json::number_unsigned_t&>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get_ref<const nlohmann::json::number_integer_t&>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (value.is_number_float()) {
    const double d = value.get_ref<const nlohmann::json::number_float_t&>();
    // min() is 0 or a power of two and 2^digits is one past max(): both are
    // exact doubles, so the bounds hold for every T.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double past_high = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (std::isfinite(d) && std::trunc(d) == d && d >= low && d < past_high) return static_cast<T>(d);
  } else {
    ThrowJsonTypeError(value, "number");
  }
  ThrowJsonTypeError(value, "an integer the field can hold");
}

// As JsonInteger, except that a floating number loses its fraction (toward
// zero) first, for fields whose peers send integers as floating numbers.
template <std::integral T>
  requires(!std::same_as<T, bool>)
[[nodiscard]] T JsonIntegerTruncated(const nlohmann::json& value) {
  if (value.is_number_float()) {
    const double d = value.get_ref<const nlohmann::json::number_float_t&>();
    if (std::isfinite(d)) return JsonInteger<T>(nlohmann::json(std::trunc(d)));
  }
  return JsonInteger<T>(value);
}

}  // namespace platform
