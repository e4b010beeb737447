#pragma once
// The backend's recall service, which hands out small pieces of remotely
// configured content: one unsigned request that names a business id, a
// command and conditions, answered with queues of items.
//
// Stateless; any thread may call it, each call blocks its thread for one
// request (at most kRecallConnectTimeoutMs to connect, kRecallTotalTimeoutMs
// in all; a cancelled token ends it within about a second, see
// web_client::curl::Post). It reads MultiInst and the device id at its
// start, so a caller that may be cut off by the process's end cancels it
// and waits for it before those go.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"

namespace data {

inline constexpr char kRecallPath[] = "/pcqivopen/vavid_recall";
inline constexpr uint32_t kRecallConnectTimeoutMs = 10000;
inline constexpr uint32_t kRecallTotalTimeoutMs = 30000;
// Shortens the whole-request limit (0 restores kRecallTotalTimeoutMs); tests
// only, before their requests start.
void SetRecallTotalTimeoutForTesting(uint32_t total_ms);

// The request body for `cmd`, `bid` and the conditions `list_s`, with
// `request_id` as its request id and `guid` as the device id: compact JSON,
// keys in ascending order.
[[nodiscard]] std::string MakeRecallRequestBody(const std::string& cmd, const std::string& bid,
                                                const nlohmann::json& list_s, const std::string& request_id,
                                                const std::string& guid);

// Sends one recall request (a fresh request id; the analytics device id in
// the body, no device-id header, no signature) to the production host, or to
// test host 1 in the API debug mode.
// After success: the value at queue[0].items[0].fieldS of the answer; a
// missing "queue", "items" or "fieldS" gives a present null.
// After failure: no value, with one log line ("curl request fail, ..." for a
// failed exchange, "json parse fail, ..." for an answer that is not JSON or
// has a part of that path of the wrong kind; a cancelled request is a
// failed exchange). Never throws.
[[nodiscard]] std::optional<nlohmann::json> FetchQivRecall(const std::string& cmd, const std::string& bid,
                                                           const nlohmann::json& list_s,
                                                           const base::CancellationToken& cancel = {});

}  // namespace data
