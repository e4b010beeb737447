#pragma once
// The environment record as the engine's backend requests put it under
// "env_info". The record is built by the inspection layer, above the engine;
// start-up hands the engine a source for it here, and the requests ask for a
// fresh copy right before they build each body.
//
// SetEnvInfoSource is called at start-up before other threads run (tests may
// call it again between cases); CurrentEnvInfo may then run on any thread,
// several at once, as the source allows.
#include <functional>

#include <nlohmann/json.hpp>

namespace data {

// Returns the record as a JSON object; its strings are passed on as they
// are, so a body that cannot be written fails where the body is written.
using EnvInfoSource = std::function<nlohmann::json()>;

void SetEnvInfoSource(EnvInfoSource source);

// A fresh record from the source; an empty object when none is set.
[[nodiscard]] nlohmann::json CurrentEnvInfo();

}  // namespace data
