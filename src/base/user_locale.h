#pragma once
// The ISO names of the user's default locale. Stateless; any thread.
#include "platform/wide.h"

// The ISO 3166 country name ("CN"), or "DEFAULT_VALUE" when there is none.
WString GetUserCountryCode();

// The ISO 639 language name (or "DEFAULT_VALUE"), "-", and
// GetUserCountryCode: "zh-CN".
WString GetUserLocaleTag();

