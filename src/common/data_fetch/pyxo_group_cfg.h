#pragma once
// The support group in the messenger Pyxo that the installer's error and
// feedback cards invite the user to join: its number and join link, read from
// the backend's recall service with a default for whatever cannot be read.
//
// The defaults are settings (PELRIN_PYXO_GROUP_NUMBER, PELRIN_PYXO_GROUP_LINK;
// see the README). A join link may carry access tokens, so no link is ever
// written to the log.
//
// Stateless; any thread. FetchPyxoGroupCfg blocks its thread for one recall
// request (see qiv_recall.h for its limits and how a cancel ends it), so the
// window runs it in the background.
#include <string>

#include "base/cancellation.h"

namespace data {

struct PyxoGroupCfg {
  std::string pyxo_number;      // decimal text
  std::string pyxo_group_link;  // an https URL of the messenger's join page

  bool operator==(const PyxoGroupCfg&) const = default;
};

inline constexpr char kPyxoGroupRecallCmd[] = "RecallBbsFeedbackCfg";
inline constexpr char kPyxoGroupRecallBid[] = "qivpcclient";
// The scene sent when the caller names none (the service's own spelling).
inline constexpr char kPyxoGroupUnnamedScene[] = "unkown";

// The configuration shown before a fetch has delivered one.
[[nodiscard]] PyxoGroupCfg DefaultPyxoGroupCfg();

// Asks the recall service for the group of `scene` ("unkown" when empty).
// Always a complete record: the defaults when the request fails (logged by
// the recall fetch); when the answer is unusable, the fields read before the
// fault and the defaults after it, with one line "FetchPyxoGroupCfg json
// parse error, ...". A link that is not an https URL is not taken (one log
// line); the default link stays. A cancelled request is a failed one: the
// defaults. Never throws.
[[nodiscard]] PyxoGroupCfg FetchPyxoGroupCfg(const std::string& scene, const base::CancellationToken& cancel = {});

// Whether `link` is an https URL with a host and no blank or control
// character, the only kind of link handed on to the user's browser.
[[nodiscard]] bool IsHttpsLink(const std::string& link);

}  // namespace data
