/*
 * Converts the control-message records to and from JSON with strict kinds. Each from_json reads
 * its required keys through Strict, which throws the library's type error 302 when the JSON
 * value's kind differs from the field's C++ kind. It reads optional keys through StrictOptional,
 * which logs such a value and leaves the field empty instead of throwing. Each to_json writes the
 * required fields and adds an optional one only when it holds a value. The file also defines
 * EnvCheckStartTime.
 */
#include "impl/control_messages.h"

#include <type_traits>

#include "base/logger.h"

namespace impl {

std::atomic<std::int64_t> EnvCheckStartTime{0};

namespace {

using nlohmann::json;

// The JSON library converts between number kinds and from booleans on get<>;
// a control field of one kind is never filled from another.
template <typename T>
T Strict(const json& j, const char* key) {
  // at() throws out_of_range for a missing key, so a missing required key fails before any kind
  // test is made.
  const json& v = j.at(key);
  bool ok = false;
  const char* expected = "number";
  if constexpr (std::is_same_v<T, bool>) {
    ok = v.is_boolean();
    expected = "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    ok = v.is_string();
    expected = "string";
  } else if constexpr (std::is_unsigned_v<T>) {
    // A value stored as a signed integer is accepted for an unsigned field only when it is not
    // negative. For example 5 passes, while -1 fails here instead of being converted to a huge
    // unsigned number.
    ok = v.is_number_unsigned() || (v.is_number_integer() && v.template get<std::int64_t>() >= 0);
    expected = "unsigned number";
  } else {
    // A floating-point value fails this test, because is_number_integer is false for 1.5, so a
    // double is not truncated into an integer field.
    ok = v.is_number_integer();
    expected = "integer";
  }
  if (!ok) {
    // The message names the key, the kind the field needs and the kind found. For example {"code":
    // "1"} gives a message saying "code" must be an integer but is a string.
    throw json::type_error::create(302, std::string("\"") + key + "\" must be a " + expected + ", is " +
                                            v.type_name(),
                                   &v);
  }
  return v.template get<T>();
}

// A member of an optional key of another type is left absent and logged,
// as if the key were missing.
template <typename T>
void StrictOptional(const json& j, const char* key, std::optional<T>& out) {
  if (!j.is_object()) return;
  const auto it = j.find(key);
  // A missing key, a null value or a document that is not an object all return without touching
  // `out`, so whatever the field held before stays.
  if (it == j.end() || it->is_null()) return;
  try {
    out = Strict<T>(j, key);
  } catch (const json::exception& e) {
    // On a kind mismatch the field is emptied, so a value from an earlier parse does not survive a
    // bad one.
    out.reset();
    LogFormat("\"{}\" taken as absent: {}")(key, e.what());
  }
}

template <typename T>
void PutOptional(json& j, const char* key, const std::optional<T>& value) {
  // An empty optional is left out of the object rather than written as null.
  if (value) j[key] = *value;
}

}  // namespace

void from_json(const json& j, InstallCtrl& c) {
  c.code = Strict<std::int32_t>(j, "code");
  StrictOptional(j, "app_id", c.app_id);
  StrictOptional(j, "source", c.source);
}

void to_json(json& j, const InstallCtrl& c) {
  j = json{{"code", c.code}};
  PutOptional(j, "app_id", c.app_id);
  PutOptional(j, "source", c.source);
}

void from_json(const json& j, InstallerParams& p) {
  p.app_id = Strict<std::string>(j, "app_id");
  p.pseudo_protocol = Strict<std::string>(j, "pseudo_protocol");
  StrictOptional(j, "show", p.show);
}

void to_json(json& j, const InstallerParams& p) {
  j = json{{"app_id", p.app_id}, {"pseudo_protocol", p.pseudo_protocol}};
  PutOptional(j, "show", p.show);
}

void from_json(const json& j, CheckEnvironmentResultMessage& m) {
  m.result = Strict<std::int32_t>(j, "result");
  StrictOptional(j, "msg", m.msg);
}

void to_json(json& j, const CheckEnvironmentResultMessage& m) {
  j = json{{"result", m.result}};
  PutOptional(j, "msg", m.msg);
}

void from_json(const json& j, QueryStopDownload& q) {
  // StrictOptional leaves the field as it was when the key is absent or null, so the reset keeps a
  // reused record from carrying an earlier channel id.
  q.channel_id.reset();
  StrictOptional(j, "channel_id", q.channel_id);
}

void to_json(json& j, const QueryStopDownload& q) {
  // With no channel id the whole message is JSON null, not an empty object.
  j = nullptr;
  if (q.channel_id) j = json{{"channel_id", *q.channel_id}};
}

}  // namespace impl
