#pragma once
// The device-condition verdict: whether this device may run the product.
#include "global_config/startup_records.h"

// Asks for the verdict; blocks while it does. Until the device-condition
// check is part of the program this gives no verdict (code -1).
AiStarterStatusResult FetchAiStarterStatus();
