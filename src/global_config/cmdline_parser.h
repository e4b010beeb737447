#pragma once
// The installer's long-option parser: every option has a name, one value of
// a fixed type (signed 32-bit, unsigned 64-bit or wide text) and is written
// as --name value or --name=value. Errors are collected, not thrown: an
// option that is unknown, lacks its value or has a value that does not read
// as its type is simply not set.
//
// Filled once (add, then parse) by one thread; afterwards only read, so any
// thread may call the const members.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/wide.h"

namespace cmdline {

class parser {
 public:
  using Value = std::variant<int32_t, uint64_t, WString>;

  // Registers an option. The short name and the description are accepted
  // for the kit's shape and not used; `need` only adds an error entry when
  // the option is missing.
  template <typename T>
  void add(const std::string& name, char short_name = 0, const std::string& description = {},
           bool need = false, T default_value = T()) {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, WString>);
    (void)short_name;
    (void)description;
    Option& option = options_[name];
    option.value = default_value;
    option.need = need;
    option.given = false;
    order_.push_back(name);
  }

  // Parses arguments; the first one (the program) is skipped. Returns true
  // when no error was recorded.
  bool parse(const std::vector<WString>& args);

  // True when the option is registered and was given with a valid value.
  bool exist(const std::string& name) const;

  // The option's value (its default when not given); nothing when the option
  // is not registered with type T.
  template <typename T>
  std::optional<T> get(const std::string& name) const {
    const auto it = options_.find(name);
    if (it == options_.end() || !std::holds_alternative<T>(it->second.value)) return std::nullopt;
    return std::get<T>(it->second.value);
  }

  const std::vector<std::string>& errors() const { return errors_; }
  // Arguments that are no options, in order.
  const std::vector<WString>& rest() const { return rest_; }

 private:
  struct Option {
    Value value;
    bool need = false;
    bool given = false;
  };
  void Set(const std::string& name, const WString& text);

  std::map<std::string, Option> options_;
  std::vector<std::string> order_;
  std::vector<std::string> errors_;
  std::vector<WString> rest_;
};

// Whole-text decimal readers of the parser: leading white space allowed,
// nothing left over, the value in range.
std::optional<int32_t> ReadInt32(WStringView text);
std::optional<uint64_t> ReadUint64(WStringView text);

}  // namespace cmdline
