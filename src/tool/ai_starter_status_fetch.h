#pragma once
// The device-condition verdict: whether this device may run the product.
#include <cstdint>
#include <string>

struct AiStarterStatusResult {
  // Below 0 no verdict (treated as a network failure), 0 not allowed,
  // 1 full capability, 2 reduced capability.
  int32_t code = -1;
  std::string detail;  // the unmet requirements as JSON text, or empty
};

// Asks for the verdict; blocks while it does. Until the device-condition
// check is part of the program this gives no verdict (code -1).
AiStarterStatusResult FetchAiStarterStatus();
